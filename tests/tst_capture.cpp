// End to end: the real window, the real serial component on a
// pseudo-terminal, the real output file.

#include "capturefixture.h"

#include <QDir>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QStringDecoder>

#include <atomic>
#include <memory>
#include <thread>

#include <langinfo.h>
#include <sys/stat.h>

namespace {

// The bytes as the locale's code page reads them, by Qt's own decoder,
// with each byte it cannot decode as U+FFFD.
QString inLocale(const QByteArray &bytes)
{
    QStringDecoder decoder(nl_langinfo(CODESET));
    return decoder.isValid() ? decoder.decode(bytes) : QString("<no decoder for %1>").arg(nl_langinfo(CODESET));
}

// Descriptors of this process open on the terminal that `fd` is open on,
// also once its node is gone.
int openDescriptorsLike(int fd)
{
    struct stat terminal {};
    if (::fstat(fd, &terminal) != 0)
        return -1;
    int n = 0;
    for (int other = 0; other < 1024; ++other) {
        struct stat st {};
        n += ::fstat(other, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == terminal.st_rdev;
    }
    return n;
}

QStringList listItems(QListWidget *list)
{
    QStringList out;
    for (int i = 0; i < list->count(); ++i)
        out << list->item(i)->text();
    return out;
}

} // namespace

class TestCapture : public QObject, CaptureFixture {
    Q_OBJECT

    QString file;

    void start(const QString &speed = "115200")
    {
        chooseAndStart(*form, QString::fromStdString(pty->path()), speed, file);
        QVERIFY(T);
    }

    // Stopp, then one more line so the worker sees it.
    void stopAndFinish(const std::string &lastLine = "last\r\n")
    {
        form->Button3Click(nullptr);
        pty->write(lastLine);
        QTRY_VERIFY(T->harEndt());
    }

    // Closes the window while a device streams: every byte the port had
    // taken is in the file, in order, the unfinished line made a line; the
    // rest is still unread in the port.
    void closeMidStream()
    {
        start();
        const auto line = [](int i) { return "$GPGGA," + QByteArray::number(i) + ",4807.038,N,01131.000,E*47\r\n"; };
        std::atomic<bool> stop{false}, done{false};
        std::atomic<int> sentLines{0};
        std::thread device([&] {
            for (int i = 0; !stop; ++i) {
                pty->write(line(i).toStdString());
                sentLines = i + 1;
            }
            done = true;
        });
        QTRY_VERIFY(form->ListBox1->count() > 5);
        form->close();
        QVERIFY(!T);
        // Once the port is closed nobody reads: what is left is the test's.
        stop = true;
        ::fcntl(pty->slaveFd(), F_SETFL, O_NONBLOCK);
        QByteArray unread;
        char sink[4096];
        for (;;) {
            const ssize_t n = ::read(pty->slaveFd(), sink, sizeof sink);
            if (n > 0)
                unread.append(sink, n);
            else if (done)
                break;
            else
                QTest::qWait(1);
        }
        device.join();
        QByteArray sent;
        for (int i = 0; i < sentLines; ++i)
            sent += line(i);
        QVERIFY(sent.endsWith(unread));
        const QByteArray taken = sent.left(sent.size() - unread.size());
        QByteArray expected = taken;
        if (taken.endsWith('\r'))
            expected += '\n'; // its LF still unread
        else if (!taken.endsWith('\n'))
            expected += "\r\n"; // the part of a line that had arrived
        const QByteArray bytes = fileBytes(file);
        QCOMPARE(bytes.size(), expected.size());
        QVERIFY(bytes == expected);
    }

private slots:
    void initTestCase() { prepareSuite(); }
    void init()
    {
        openTest();
        file = dir->filePath("out.csv");
        QTRY_COMPARE(form->ant_linjer, 13);
    }
    void cleanup() { closeTest(); }

    void linesReachFileAndList()
    {
        start();
        QCOMPARE(form->panelText(),
                 "Data lagret i " + file + " fra " + QString::fromStdString(pty->path()) + " med hastighet 115200");
        QCOMPARE(form->ListBox1->count(), 0);
        pty->write("$GPGGA,1*00\r\n$GPRMC,2*00\n3\r\r\n");
        pty->write("æøå €\r");
        pty->write("\n");
        QTRY_COMPARE(listItems(form->ListBox1),
                     QStringList({"$GPGGA,1*00", "$GPRMC,2*00", "3", "", inLocale("æøå €")}));
        stopAndFinish();
        QCOMPARE(fileBytes(file), QByteArray("$GPGGA,1*00\r\n$GPRMC,2*00\r\n3\r\n\r\næøå €\r\nlast\r\n"));
    }

    // The file gets each line whole and byte for byte; the list shows no
    // more of a line than a row could, and a byte the code page cannot
    // decode as U+FFFD.
    void whatTheListShowsOfALine()
    {
        start();
        QByteArray huge(1 << 20, 'x');
        for (int i = 0; i < huge.size(); i += 1000)
            huge[i] = 'y';
        const QByteArray degrees = "pH 7.2\xf8"
                                   "C";
        const QByteArray pair = "\xf0\x9f\x82\xa1 ace"; // U+1F0A1: its low half, U+DCA1, is no byte
        QVERIFY(pty->write((huge + "\r\n" + degrees + "\r\n" + pair + "\r\n").toStdString()));
        QTRY_COMPARE(form->ListBox1->count(), 3);
        const QString shown = form->ListBox1->item(0)->text();
        QCOMPARE(shown.size(), qsizetype(TLinjekoe::kMaksTegn + 1));
        QCOMPARE(shown, QString::fromLatin1(huge.left(TLinjekoe::kMaksTegn)) + QChar(0x2026));
        QCOMPARE(form->ListBox1->item(1)->text(), inLocale(degrees));
        QCOMPARE(form->ListBox1->item(2)->text(), inLocale(pair));
        stopAndFinish();
        QVERIFY(fileBytes(file) == huge + "\r\n" + degrees + "\r\n" + pair + "\r\nlast\r\n");
    }

    // Lines beyond the limit leave the list: the first line stays on top.
    void listKeepsFirstAndLatest()
    {
        start();
        std::string lines;
        for (int i = 0; i < 100; ++i)
            lines += "line " + std::to_string(i) + "\r\n";
        pty->write(lines);
        QTRY_COMPARE(form->ListBox1->count(), 13);
        QTRY_COMPARE(form->ListBox1->item(12)->text(), QString("line 99"));
        QCOMPARE(form->ListBox1->item(0)->text(), QString("line 0"));
        QCOMPARE(form->ListBox1->item(1)->text(), QString("line 88"));
    }

    void speedWithoutAConstant()
    {
        start("14400");
        QVERIFY(form->panelText().startsWith("Data lagret i "));
        pty->write("ok\n");
        QTRY_COMPARE(listItems(form->ListBox1), QStringList{"ok"});
        stopAndFinish();
    }

    // During a capture the file grows in whole 128-byte blocks.
    void fileGrowsInBlocks()
    {
        start();
        const std::string line(49, 'x'); // 51 bytes with CR LF
        for (int i = 0; i < 6; ++i)
            pty->write(line + "\n");
        QTRY_COMPARE(form->ListBox1->count(), 6);
        QCOMPARE(QFileInfo(file).size(), 256); // 306 bytes in hand, two blocks written
        stopAndFinish("\n");
        QCOMPARE(QFileInfo(file).size(), 6 * 51 + 2);
    }

    // The device goes away under a recording (a cable knocked loose, an
    // adapter reset): the line it cut off is ended, the recording waits and
    // says since when, and goes on into the same file once the name the
    // person typed opens again, followed afresh (udev re-points its links).
    // Back but held by another program for a while (a modem manager's
    // probe), it is waited for until that program lets it go.
    void deviceComesBack_data()
    {
        QTest::addColumn<bool>("heldElsewhere");
        QTest::newRow("back under the same name") << false;
        QTest::newRow("back, but another program holds it for a while") << true;
    }
    void deviceComesBack()
    {
        QFETCH(bool, heldElsewhere);
        const QString link = dir->filePath("usb-GPS_receiver-if00");
        QVERIFY(QFile::link(QString::fromStdString(pty->path()), link));
        chooseAndStart(*form, link, "115200", file);
        QVERIFY(T);
        QVERIFY(pty->write("A1\r\nA2\r\nhal"));
        QTRY_COMPARE(form->ListBox1->count(), 2);
        QCOMPARE(openDescriptorsLike(pty->slaveFd()), 2); // the pair's own, the recording's
        pty->closeMaster();
        QTRY_VERIFY2(
            QRegularExpression("^Venter på " + QRegularExpression::escape(link) + R"( \(borte siden \d\d:\d\d:\d\d\)$)")
                .match(form->panelText())
                .hasMatch(),
            qPrintable(form->panelText()));
        // Let go at once, or the kernel names the device anew when it is back.
        QCOMPARE(openDescriptorsLike(pty->slaveFd()), 1);
        QVERIFY(!T->harEndt());
        QVERIFY(form->Button3->isEnabled());
        // What came before it reaches the file at once, whole.
        QCOMPARE(fileBytes(file), QByteArray("A1\r\nA2\r\nhal\r\n"));

        Pty back;
        QProcess other;
        if (heldElsewhere) {
            // Its standard input is the device, as a terminal program's is.
            other.setStandardInputFile(QString::fromStdString(back.path()));
            other.start("sleep", {"60"});
            QVERIFY(other.waitForStarted());
        }
        QVERIFY(QFile::remove(link) && QFile::link(QString::fromStdString(back.path()), link));
        if (heldElsewhere) {
            QTRY_COMPARE(form->panelText(), "Venter på " + link + " (brukes av sleep, prosess " +
                                                QString::number(other.processId()) + ")");
            QTest::qWait(600);
            QVERIFY(!T->harEndt());
            QCOMPARE(openDescriptorsLike(back.slaveFd()), 1); // the pair's own: the recording does not hold it
            other.kill();
            other.waitForFinished();
        }
        QTRY_COMPARE(form->panelText(), "Data lagret i " + file + " fra " + link + " med hastighet 115200");
        QVERIFY(back.write("B1\r\nB2\r\n"));
        QTRY_COMPARE(listItems(form->ListBox1).mid(1), (QStringList{"A2", "hal", "B1", "B2"}));
        form->Button3Click(nullptr);
        QVERIFY(back.write("B3\r\n"));
        QTRY_VERIFY(T->harEndt());
        QCOMPARE(fileBytes(file), QByteArray("A1\r\nA2\r\nhal\r\nB1\r\nB2\r\nB3\r\n"));
    }

    // Waiting for a device that never comes back costs nothing and lasts
    // until Stopp or Lukk, which end it at once: no line is coming.
    void waitEndsAtStoppOrLukk_data()
    {
        QTest::addColumn<bool>("lukk");
        QTest::newRow("Stopp") << false;
        QTest::newRow("Lukk") << true;
    }
    void waitEndsAtStoppOrLukk()
    {
        QFETCH(bool, lukk);
        start();
        QVERIFY(pty->write("one\r\n"));
        QTRY_COMPARE(form->ListBox1->count(), 1);
        pty->closeMaster();
        QTRY_VERIFY(form->panelText().startsWith("Venter på "));
        QTest::qWait(1500);
        QVERIFY(!T->harEndt());
        if (lukk) {
            std::shared_ptr<TGPS_thread> worker = T;
            form->close();
            QVERIFY(worker->harEndt());
        } else {
            form->Button3Click(nullptr);
            QTRY_VERIFY(T->harEndt());
            QTRY_COMPARE(form->panelText(), "Data lagret i " + file + " fra " + QString::fromStdString(pty->path()) +
                                                " med hastighet 115200");
        }
        QCOMPARE(fileBytes(file), QByteArray("one\r\n"));
    }

    void portThatWillNotOpen()
    {
        pty->closeMaster();
        chooseAndStart(*form, dir->filePath("no-such-tty"), "9600", file);
        QCOMPARE(form->ListBox1->count(), 1);
        QVERIFY2(form->ListBox1->item(0)->text().contains("no-such-tty"), qPrintable(form->ListBox1->item(0)->text()));
        // Nothing was recorded, so nothing stopped.
        QVERIFY(!T);
        QVERIFY(!form->Button3->isEnabled());
        QTest::qWait(200);
        QCOMPARE(form->panelText(), QString("Velg port, hastighet og fil"));
        QCOMPARE(fileBytes(file), QByteArray());
    }

    // Closing the window during a fast stream loses nothing; closing
    // during silence does not hang.
    void closingTheWindowMidCapture()
    {
        // A close finds lines the component has taken but not yet handed
        // over only most of the time: five closes make it near certain.
        for (int round = 0; round < 5; ++round) {
            if (round > 0) {
                closeTest();
                init();
            }
            closeMidStream();
            if (QTest::currentTestFailed())
                return;
        }
    }

    void closingTheWindowDuringSilence()
    {
        start();
        pty->write("only\n");
        QTRY_COMPARE(form->ListBox1->count(), 1);
        form->close();
        QVERIFY(!T);
        QCOMPARE(fileBytes(file), QByteArray("only\r\n"));
    }
};

QTEST_MAIN(TestCapture)
#include "tst_capture.moc"
