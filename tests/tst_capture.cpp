// End to end: the real window, the real serial component on a
// pseudo-terminal, the real output file.

#include "capturefixture.h"

#include <QListWidget>
#include <QPushButton>

#include <atomic>
#include <memory>
#include <thread>

namespace {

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
        QCOMPARE(form->panelText(), "Data lagret i " + file + " fra " + QString::fromStdString(pty->path()) +
                                        " med hastighet 115200");
        QCOMPARE(form->ListBox1->count(), 0);
        pty->write("$GPGGA,1*00\r\n$GPRMC,2*00\n3\r\r\n");
        pty->write("æøå €\r");
        pty->write("\n");
        QTRY_COMPARE(listItems(form->ListBox1), QStringList({"$GPGGA,1*00", "$GPRMC,2*00", "3", "", "æøå €"}));
        stopAndFinish();
        QCOMPARE(fileBytes(file), QByteArray("$GPGGA,1*00\r\n$GPRMC,2*00\r\n3\r\n\r\næøå €\r\nlast\r\n"));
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

    void deviceHangsUp()
    {
        start();
        pty->write("complete\r\nhalf");
        QTRY_COMPARE(form->ListBox1->count(), 1);
        pty->closeMaster();
        QTRY_VERIFY2(form->panelText().startsWith("Opptaket stoppet: "), qPrintable(form->panelText()));
        QVERIFY(T->harEndt());
        const QByteArray bytes = fileBytes(file);
        QVERIFY2(bytes == "complete\r\n" || bytes == "complete\r\nhalf\r\n", bytes.constData());
        QVERIFY(form->Button3->isEnabled());
        form->Button3Click(nullptr); // harmless on a worker that has ended
    }

    void portThatWillNotOpen()
    {
        pty->closeMaster();
        chooseAndStart(*form, dir->filePath("no-such-tty"), "9600", file);
        QCOMPARE(form->ListBox1->count(), 1);
        QVERIFY2(form->ListBox1->item(0)->text().contains("no-such-tty"), qPrintable(form->ListBox1->item(0)->text()));
        QTRY_VERIFY2(form->panelText().startsWith("Opptaket stoppet: "), qPrintable(form->panelText()));
        QVERIFY(T->harEndt());
        QCOMPARE(fileBytes(file), QByteArray());
    }

    // Closing the window during a fast stream: every line read is in the
    // file, in order, each once; closing during silence does not hang.
    void closingTheWindowMidCapture()
    {
        start();
        constexpr int kLines = 20000;
        std::atomic<bool> stop{false}, done{false};
        std::thread device([&] {
            for (int i = 0; i < kLines && !stop; ++i)
                pty->write("$GPGGA," + std::to_string(i) + ",4807.038,N,01131.000,E*47\r\n");
            done = true;
        });
        QTRY_VERIFY(form->ListBox1->count() > 5);
        form->close();
        QVERIFY(!T);
        // Once the port is closed nobody reads: drain it so the device ends.
        stop = true;
        ::fcntl(pty->slaveFd(), F_SETFL, O_NONBLOCK);
        char sink[4096];
        while (!done) {
            if (::read(pty->slaveFd(), sink, sizeof sink) <= 0)
                QTest::qWait(1);
        }
        device.join();
        const QList<QByteArray> lines = fileBytes(file).split('\n');
        QVERIFY(lines.size() > 6);
        QCOMPARE(lines.last(), QByteArray()); // the file ends with a line break
        for (int i = 0; i + 1 < lines.size(); ++i) {
            const QByteArray &l = lines[i];
            QVERIFY2(l.endsWith('\r'), l.constData());
            if (i + 2 == lines.size() && !l.endsWith("*47\r"))
                break; // the last may be the part of a line that had arrived
            QCOMPARE(l, "$GPGGA," + QByteArray::number(i) + ",4807.038,N,01131.000,E*47\r");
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
