// Odd choices, each with the exact outcome, and every file left as it was.

#include "capturefixture.h"

#include <QDir>
#include <QFileInfo>
#include <QListWidget>
#include <QPushButton>

#include <memory>
#include <optional>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What one Start gave: the error's message, or the list's first item, or
// "recording" when the port opened.
QString outcomeOfStart(TForm8 &form, const QString &port, const QString &speed, const QString &file)
{
    try {
        chooseAndStart(form, port, speed, file);
    } catch (const std::exception &e) {
        return "error: " + QString::fromUtf8(e.what());
    }
    if (form.ListBox1->count() > 0)
        return "list: " + form.ListBox1->item(0)->text();
    return "recording";
}

} // namespace

class TestBadInput : public QObject, CaptureFixture {
    Q_OBJECT

    QString path(const QString &name) const { return dir->filePath(name); }

private slots:
    void initTestCase() { prepareSuite(); }
    void init()
    {
        openTest(false);
        QDir::setCurrent(dir->path());
    }
    void cleanup()
    {
        closeTest();
        QDir::setCurrent(QDir::tempPath());
    }

    void speedTexts_data()
    {
        QTest::addColumn<QString>("speed");
        QTest::addColumn<QString>("outcome"); // a prefix of the outcome
        const auto invalid = [](const QString &s) { return "error: '" + s + "' is not a valid integer value"; };
        for (const QString &s : {QString(""), QString(" 9600"), QString("9600 "), QString("0x2580"), QString("$2580"),
                                 QString("9 600"), QString("9600.0"), QString("1e4"), QString("2147483648"),
                                 QString("-2147483649"), QString::fromUtf8("٩٦٠٠"), QString(1000, '7')})
            QTest::newRow(qPrintable("not an integer: [" + s.left(12) + "]")) << s << invalid(s);
        QTest::newRow("plus sign") << "+9600"
                                   << "recording";
        QTest::newRow("largest 32-bit value") << "2147483647"
                                              << "recording";
        QTest::newRow("zero") << "0"
                              << "list: Cannot open serial port ";
        QTest::newRow("negative") << "-9600"
                                  << "list: Cannot open serial port ";
    }
    void speedTexts()
    {
        QFETCH(QString, speed);
        QFETCH(QString, outcome);
        const QString actual = outcomeOfStart(*form, QString::fromStdString(pty->path()), speed, path("out.csv"));
        QVERIFY2(actual.startsWith(outcome), qPrintable(actual));
        QCOMPARE(fileBytes(path("out.csv")), QByteArray());
    }

    void portNames_data()
    {
        QTest::addColumn<QString>("port"); // "@x" names a fixture made by the test
        QTest::addColumn<QString>("outcome");
        QTest::newRow("missing") << "@missing"
                                 << "list: Cannot open serial port %1: No such file or directory.";
        QTest::newRow("a regular file") << "@file"
                                        << "list: Cannot open serial port %1: it is a regular file";
        QTest::newRow("a directory") << "@dir"
                                     << "list: Cannot open serial port %1: it is a directory";
        QTest::newRow("a FIFO") << "@fifo"
                                << "list: Cannot open serial port %1: it is a FIFO";
        QTest::newRow("/dev/null") << "/dev/null"
                                   << "list: Cannot open serial port /dev/null: it is not a serial port";
        QTest::newRow("empty") << ""
                               << "list: Cannot open the serial port: no device is set.";
        QTest::newRow("the placeholder") << "-- Velg serieport"
                                         << "error: The specified file was not found"; // no file was prepared
        QTest::newRow("thousands of characters") << "@long"
                                                 << "list: Cannot open serial port %1: File name too long.";
        QTest::newRow("a newline in the name") << "@newline"
                                               << "list: Cannot open serial port %1: No such file";
        QTest::newRow("a recording of this program reads it") << "@capture"
                                                              << "list: Cannot open serial port %1: a recording in "
                                                                 "this program is reading from it.";
        QTest::newRow("a stopped recording waits for its last line")
            << "@stopped"
            << "list: Cannot open serial port %1: an earlier recording in this program still holds it, until the "
               "port's next line arrives.";
        QTest::newRow("a recording of this program reads it, under another name")
            << "@link"
            << "list: Cannot open serial port %1: a recording in this program is reading from it.";
        QTest::newRow("a recording of this program waits for it, unplugged")
            << "@gone"
            << "list: Cannot open serial port %1: No such file";
        QTest::newRow("locked by another program") << "@locked"
                                                   << "list: Cannot open serial port %1: it is in use";
    }
    void portNames()
    {
        QFETCH(QString, port);
        QFETCH(QString, outcome);
        const QString file = path("file.txt");
        QVERIFY(writeFile(file, "unchanged"));
        QVERIFY(QDir().mkdir(path("dir")));
        QVERIFY(::mkfifo(path("fifo").toLocal8Bit(), 0600) == 0);
        QProcess locker;
        const QString pts = QString::fromStdString(pty->path());
        if (port == "@missing")
            port = path("ttyNONE");
        else if (port == "@file")
            port = file;
        else if (port == "@dir")
            port = path("dir");
        else if (port == "@fifo")
            port = path("fifo");
        else if (port == "@long")
            port = "/dev/" + QString(5000, 'x');
        else if (port == "@newline")
            port = pts + "\n";
        else if (port == "@capture" || port == "@stopped" || port == "@link" || port == "@gone") {
            QCOMPARE(outcomeOfStart(*form, pts, "9600", path("first.csv")), QString("recording"));
            if (port == "@stopped")
                form->Button3Click(nullptr);
            if (port == "@gone") {
                pty->closeMaster();
                QTRY_VERIFY2(form->panelText().startsWith("Venter på " + pts), qPrintable(form->panelText()));
            }
            if (port == "@link") {
                port = path("usb-GPS-if00");
                QVERIFY(QFile::link(pts, port));
            } else {
                port = pts;
            }
        } else if (port == "@locked") {
            port = pts;
            // Without a fork, so that the kill below ends the lock's holder.
            locker.start("flock", {"--exclusive", "--no-fork", pts, "sleep", "60"});
            QVERIFY(locker.waitForStarted());
            // Each try with a descriptor of its own: one that got the lock keeps it.
            QTRY_VERIFY([&] {
                const int probe = ::open(pty->path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
                const bool held = ::flock(probe, LOCK_EX | LOCK_NB) == -1 && errno == EWOULDBLOCK;
                ::close(probe);
                return held;
            }());
        }
        const QString actual = outcomeOfStart(*form, port, "9600", path("out.csv"));
        if (locker.state() != QProcess::NotRunning) {
            locker.kill();
            locker.waitForFinished();
        }
        QVERIFY2(actual.startsWith(outcome.arg(port)), qPrintable(actual));
        QCOMPARE(fileBytes(file), QByteArray("unchanged"));
        QVERIFY(QFileInfo(path("fifo")).isFile() == false && QFileInfo::exists(path("fifo")));
    }

    void fileNames_data()
    {
        QTest::addColumn<QString>("file"); // relative to the test folder
        QTest::addColumn<QString>("outcome");
        // The folder's path is part of the length: the rows pad the name.
        QTest::newRow("259 characters") << "@259"
                                        << "recording";
        QTest::newRow("260 characters") << "@260"
                                        << "error: I/O error 206";
        QTest::newRow("a missing folder") << "nowhere/out.csv"
                                          << "error: I/O error 3";
        QTest::newRow("a folder") << "dir"
                                  << "error: File access denied";
        QTest::newRow("held by a running capture") << "@capture"
                                                   << "error: I/O error 32";
        QTest::newRow("held by another program's lock") << "@locked"
                                                        << "error: I/O error 32";
    }
    void fileNames()
    {
        QFETCH(QString, file);
        QFETCH(QString, outcome);
        QVERIFY(QDir().mkdir(path("dir")));
        int lockFd = -1;
        std::optional<Pty> other; // outlives the capture that holds the file
        QString full = path(file);
        if (file.startsWith("@2")) {
            const int want = file.mid(1).toInt();
            full = dir->path() + "/"; // inside the test's folder, so nothing is left behind
            full += QString(want - full.size(), 'n');
        } else if (file == "@capture") {
            full = path("held.csv");
            other.emplace();
            QCOMPARE(outcomeOfStart(*form, QString::fromStdString(other->path()), "9600", full), QString("recording"));
        } else if (file == "@locked") {
            full = path("held.csv");
            QVERIFY(writeFile(full, "theirs\r\n"));
            lockFd = ::open(full.toLocal8Bit(), O_WRONLY);
            QVERIFY(lockFd >= 0 && ::flock(lockFd, LOCK_EX) == 0);
        }
        const QByteArray before = fileBytes(full);
        const QString actual = outcomeOfStart(*form, QString::fromStdString(pty->path()), "9600", full);
        if (lockFd >= 0)
            ::close(lockFd);
        QVERIFY2(actual.startsWith(outcome), qPrintable(actual));
        if (actual != "recording")
            QCOMPARE(fileBytes(full), before);
    }

    void filesWithoutWritePermission()
    {
        RERUN_AS_NOBODY("filesWithoutWritePermission");
        QVERIFY(writeFile(path("ro.csv"), "kept\r\n"));
        QVERIFY(QFile::setPermissions(path("ro.csv"), QFile::ReadOwner));
        QCOMPARE(outcomeOfStart(*form, QString::fromStdString(pty->path()), "9600", path("ro.csv")),
                 QString("error: File access denied"));
        QCOMPARE(fileBytes(path("ro.csv")), QByteArray("kept\r\n"));
        QVERIFY(QDir().mkdir(path("locked-dir")));
        QVERIFY(QFile::setPermissions(path("locked-dir"), QFile::ReadOwner | QFile::ExeOwner));
        QCOMPARE(outcomeOfStart(*form, QString::fromStdString(pty->path()), "9600", path("locked-dir/x.csv")),
                 QString("error: File access denied"));
    }
};

QTEST_MAIN(TestBadInput)
#include "tst_badinput.moc"
