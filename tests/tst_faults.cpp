// Faults met during a capture, with the real window, component and file:
// the file is checked line by line against what the device sent.
#include "capturefixture.h"
#include "errorbox.h"

#include <QDir>
#include <QFileInfo>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>

#include <atomic>
#include <csignal>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string sentence(long seq)
{
    return "$GPGGA," + std::to_string(seq) + ",123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M*47";
}

// A device that sends numbered sentences (or what `send` makes of the
// numbers) as fast as the port takes them, up to `count`, until stopped.
// Once nobody reads the port any more, stop() drains it so the writer can end.
class Device {
public:
    Device(
        Pty &pty, long count, std::function<std::string(long)> send = [](long i) { return sentence(i) + "\r\n"; })
        : m_pty(pty)
    {
        m_thread = std::thread([this, count, send = std::move(send)] {
            for (long i = 0; i < count && !m_stop; ++i)
                m_pty.write(send(i));
            m_done = true;
        });
    }
    ~Device() { stop(); }
    bool done() const { return m_done; }
    void stop()
    {
        m_stop = true;
        if (!m_thread.joinable())
            return;
        ::fcntl(m_pty.slaveFd(), F_SETFL, O_NONBLOCK);
        char sink[65536];
        while (!m_done)
            if (::read(m_pty.slaveFd(), sink, sizeof sink) <= 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        m_thread.join();
    }

private:
    Pty &m_pty;
    std::atomic<bool> m_stop{false}, m_done{false};
    std::thread m_thread;
};

// Lines 0..n-1 in order, each whole and ended by CR LF; returns n, or -1.
// `cutLast`: the last may be the part of a line that had arrived when the
// port was closed.
long checkLines(const QByteArray &bytes, QString *why, bool cutLast = false)
{
    long n = 0;
    qsizetype pos = 0;
    while (pos < bytes.size()) {
        const qsizetype end = bytes.indexOf("\r\n", pos);
        const QByteArray expected = QByteArray::fromStdString(sentence(n));
        const bool last = end + 2 == bytes.size();
        if (cutLast && last && expected.startsWith(bytes.mid(pos, end - pos)))
            return n + 1;
        if (end < 0 || bytes.mid(pos, end - pos) != expected) {
            *why = QString("line %1 is [%2]").arg(n).arg(QString::fromLatin1(bytes.mid(pos, 80)));
            return -1;
        }
        pos = end + 2;
        ++n;
    }
    return n;
}

qint64 residentKiB()
{
    QFile status("/proc/self/status");
    status.open(QIODevice::ReadOnly);
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    return 0;
}

} // namespace

class TestFaults : public QObject, CaptureFixture {
    Q_OBJECT

    void start(Pty &port, const QString &file)
    {
        chooseAndStart(*form, QString::fromStdString(port.path()), "115200", file);
        QVERIFY(T);
        QVERIFY(form->panelText().startsWith("Data lagret i "));
    }

private slots:
    void initTestCase() { prepareSuite(); }
    void init() { openTest(); }
    void cleanup() { closeTest(); }

    // Stopp at many moments of a fast stream: every line read is in the file,
    // in order, whole, once; the list ends on the file's last line.
    void stopAtAnyMoment()
    {
        std::mt19937 rng(15122026);
        for (int round = 0; round < 12; ++round) {
            Pty port;
            const QString file = dir->filePath(QString("stop%1.csv").arg(round));
            start(port, file);
            Device device(port, 1'000'000'000);
            QTest::qWait(std::uniform_int_distribution(0, 40)(rng));
            form->Button3Click(nullptr);
            QTRY_VERIFY(T->harEndt());
            device.stop();
            QString why;
            const long n = checkLines(fileBytes(file), &why);
            QVERIFY2(n >= 1, qPrintable(QString("round %1: %2").arg(round).arg(why)));
            QTRY_COMPARE(lastRow(form->ListBox1), QString::fromStdString(sentence(n - 1)));
        }
    }

    // A write that fails (a file-size limit here, a full disk in life),
    // during the capture or in its last writes after Stopp: the capture ends
    // and says how much the file kept; the file is cut back to whole lines,
    // with no gap, so that once there is room again a new capture into the
    // same file starts a line of its own.
    void writeThatFails_data()
    {
        QTest::addColumn<bool>("afterStopp");
        QTest::newRow("during the capture") << false;
        QTest::newRow("the last line, after Stopp") << true;
    }
    void writeThatFails()
    {
        QFETCH(bool, afterStopp);
        const QString file = dir->filePath("limited.csv");
        rlimit old{};
        QVERIFY(::getrlimit(RLIMIT_FSIZE, &old) == 0);
        const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = old;
        small.rlim_cur = 1000;
        QVERIFY(::setrlimit(RLIMIT_FSIZE, &small) == 0);
        start(*pty, file);
        const QRegularExpression stopped("^Opptaket stoppet: I/O error 112 – " + QRegularExpression::escape(file) +
                                         " har (\\d+) av (\\d+) linjer fra dette opptaket$");
        if (afterStopp) {
            // Seven blocks written, the rest of the lines buffered; the last
            // line then goes past the limit.
            QByteArray lines;
            int i = 0;
            while (lines.size() < 960)
                lines += QByteArray::fromStdString(sentence(i++)) + "\r\n";
            QVERIFY(lines.size() < 1000);
            QVERIFY(pty->write(lines.toStdString()));
            QTRY_COMPARE(QFileInfo(file).size(), 896);
            form->Button3Click(nullptr);
            QVERIFY(pty->write(sentence(i) + "\r\n"));
            QTRY_VERIFY2(stopped.match(form->panelText()).hasMatch(), qPrintable(form->panelText()));
            QVERIFY(T->harEndt());
        } else {
            Device device(*pty, 100);
            QTRY_VERIFY2(stopped.match(form->panelText()).hasMatch(), qPrintable(form->panelText()));
            QVERIFY(T->harEndt());
            device.stop();
        }
        ::setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, oldHandler);

        // Whole lines only, as many as the status bar says.
        QString why;
        const long kept = checkLines(fileBytes(file), &why);
        QVERIFY2(kept > 0, qPrintable(why));
        QCOMPARE(stopped.match(form->panelText()).captured(1).toLong(), kept);
        QVERIFY(fileBytes(file).size() <= 1000);

        // Room again: Start into the same file, as a person would after
        // freeing space.
        Pty other;
        form->ComboBox1->setTextQuietly(QString::fromStdString(other.path()));
        form->Button2Click(nullptr);
        QVERIFY(form->panelText().startsWith("Data lagret i "));
        other.write(sentence(kept) + "\n" + sentence(kept + 1) + "\n");
        QTRY_COMPARE(other.queuedInput(), 0);
        form->close(); // Lukk: all that was read is written
        QCOMPARE(checkLines(fileBytes(file), &why), kept + 2);
    }

    // Closing while a file takes no more (a FIFO whose reader stopped
    // reading): the window closes after the deadline and names the file;
    // once the file takes bytes again, the capture finishes its writes.
    void closingWhileAFileBlocks()
    {
        const QString fifo = dir->filePath("out.fifo");
        QVERIFY(::mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0);
        const int reader = ::open(QFile::encodeName(fifo).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        QVERIFY(reader >= 0);
        start(*pty, fifo);
        constexpr long kLines = 5000; // far more than a pipe holds
        Device device(*pty, kLines);
        QTRY_VERIFY(form->ListBox1->count() > 1);
        QTest::qWait(100);
        ModalWatcher watcher;
        form->close();
        QCOMPARE(watcher.boxTexts, QStringList{fifo + " could not be written completely."});
        QVERIFY(!form->isVisible());
        QVERIFY(form->dataTapt()); // the program's exit status says so too

        // Reading again releases the capture, which then writes what it has.
        QByteArray got;
        char buffer[65536];
        bool closed = false; // by the capture, once it has written everything
        for (int i = 0; i < 4000 && !closed; ++i) {
            const ssize_t n = ::read(reader, buffer, sizeof buffer);
            if (n > 0)
                got.append(buffer, n);
            else if (n == 0)
                closed = true;
            else
                QTest::qWait(5);
        }
        ::close(reader);
        QVERIFY(closed);
        device.stop();
        QString why;
        QVERIFY2(checkLines(got, &why, true) > 0, qPrintable(why));
    }

    // An error box left open while a million lines arrive: none is lost,
    // memory stays bounded, and the list is right once the box closes.
    void modalDialogDuringAFlood()
    {
        constexpr long kLines = 1'000'000;
        const QString file = dir->filePath("flood.csv");
        start(*pty, file);
        QTRY_COMPARE(form->ant_linjer, 13);
        const qint64 before = residentKiB();
        std::unique_ptr<Device> device;
        const qint64 total = [] {
            qint64 t = 0;
            for (long i = 0; i < kLines; ++i)
                t += qint64(sentence(i).size()) + 2;
            return t;
        }();
        qint64 peak = 0;
        QTimer watch;
        connect(&watch, &QTimer::timeout, this, [&] {
            if (!device)
                device = std::make_unique<Device>(*pty, kLines);
            peak = std::max(peak, residentKiB());
            // Everything read: only the last partial block may wait in the buffer.
            if (device->done() && QFileInfo(file).size() > total - 128)
                if (auto *box = QApplication::activeModalWidget())
                    static_cast<QDialog *>(box)->accept();
        });
        watch.start(20);
        platform::showErrorBox(form.get(), "Vent litt");
        watch.stop();
#if defined(__SANITIZE_ADDRESS__)
        // The address checker keeps freed memory in quarantine: no measure here.
        Q_UNUSED(before);
#else
        QVERIFY2(peak - before < 64 * 1024, qPrintable(QString("grew by %1 KiB").arg(peak - before)));
#endif

        QTRY_COMPARE(lastRow(form->ListBox1), QString::fromStdString(sentence(kLines - 1)));
        QCOMPARE(form->ListBox1->count(), form->ant_linjer);
        QCOMPARE(form->ListBox1->item(0)->text(), QString::fromStdString(sentence(0)));
        form->Button3Click(nullptr);
        pty->write(sentence(kLines) + "\r\n");
        QTRY_VERIFY(T->harEndt());
        QString why;
        QCOMPARE(checkLines(fileBytes(file), &why), kLines + 1);
    }

    // Two captures side by side on two ports into two files: each file holds
    // exactly its own device's lines; Stopp reaches the newer; closing the
    // window ends both with everything on disk.
    void twoCapturesSideBySide()
    {
        constexpr long kLines = 3000;
        Pty other;
        const QString fileA = dir->filePath("a.csv"), fileB = dir->filePath("b.csv");
        start(*pty, fileA);
        std::shared_ptr<TGPS_thread> first = T;
        Device deviceA(*pty, kLines);
        start(other, fileB);
        Device deviceB(other, kLines);
        const qint64 bytes = [] {
            qint64 t = 0;
            for (long i = 0; i < kLines; ++i)
                t += qint64(sentence(i).size()) + 2;
            return t;
        }();
        QTRY_VERIFY(deviceA.done() && deviceB.done());
        QTRY_VERIFY(QFileInfo(fileA).size() > bytes - 128 && QFileInfo(fileB).size() > bytes - 128);
        form->Button3Click(nullptr);
        other.write(sentence(kLines) + "\r\n");
        QTRY_VERIFY(T->harEndt());
        QVERIFY(!first->harEndt());
        form->close();
        QVERIFY(first->harEndt());
        QString why;
        QCOMPARE(checkLines(fileBytes(fileA), &why), kLines);
        QCOMPARE(checkLines(fileBytes(fileB), &why), kLines + 1);
    }

    // A device that never ends its line (a binary instrument, the wrong
    // speed, noise): its bytes reach the file while they arrive, the list
    // holds no more of the line than a row shows, and Stopp or Lukk end
    // the recording within about a second, the line ended by CR LF after
    // everything received.
    void lineThatNeverEnds_data()
    {
        QTest::addColumn<bool>("lukk");
        QTest::newRow("Stopp") << false;
        QTest::newRow("Lukk") << true;
    }
    void lineThatNeverEnds()
    {
        QFETCH(bool, lukk);
        const QString file = dir->filePath("endless.csv");
        start(*pty, file);
        const std::string block(4096, 'x');
        Device device(*pty, std::numeric_limits<long>::max(), [&](long) { return block; });
        QTRY_VERIFY(QFileInfo(file).size() > 4 * 1024 * 1024);
        std::shared_ptr<TGPS_thread> worker = T;
        if (lukk) {
            form->close();
            QVERIFY(worker->harEndt());
        } else {
            form->Button3Click(nullptr);
            QTRY_VERIFY(worker->harEndt());
            QTRY_COMPARE(form->ListBox1->count(), 1); // shown once it has ended
            QCOMPARE(form->ListBox1->item(0)->text(), QString(int(TLinjekoe::kMaksTegn), 'x') + QChar(0x2026));
        }
        const QByteArray bytes = fileBytes(file);
        QVERIFY(bytes.endsWith("x\r\n"));
        QCOMPARE(bytes.count('x'), bytes.size() - 2);
    }

    // The disk refuses to sync what was written (an I/O error on its way
    // there) while a line that never ends streams in: the capture ends as
    // after a failed write, the file cut back to its last whole line so the
    // next capture starts a line of its own, and the status bar says that
    // lines may be missing rather than how many were kept. The test runs
    // itself again under strace, which makes the first sync fail; that is
    // the sync the capture waits for itself, where the kernel cannot sync
    // in the background (its asynchronous I/O refused too).
    void syncRefused()
    {
        if (qEnvironmentVariableIsEmpty("SERIELLOGG_SYNC_FAILS")) {
            const QString strace = QStandardPaths::findExecutable("strace");
            if (strace.isEmpty())
                QSKIP("strace is needed to make a sync fail (Debian package strace)");
            QProcess child;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert("SERIELLOGG_SYNC_FAILS", "1");
            // LeakSanitizer cannot work under ptrace; the other tests check
            // for leaks.
            const QString asan = env.value("ASAN_OPTIONS");
            env.insert("ASAN_OPTIONS", asan + (asan.isEmpty() ? "" : ":") + "detect_leaks=0");
            child.setProcessEnvironment(env);
            child.setProcessChannelMode(QProcess::MergedChannels);
            child.start(strace, {"-f", "-qq", "-o", "/dev/null", "-e", "trace=fdatasync,io_setup", "-e",
                                 "inject=io_setup:error=ENOSYS", "-e", "inject=fdatasync:error=EIO:when=1",
                                 QCoreApplication::applicationFilePath(), "syncRefused"});
            QVERIFY(child.waitForFinished(60000));
            QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, child.readAll().constData());
            return;
        }
        const QString file = dir->filePath("refused.csv");
        start(*pty, file);
        const QByteArray whole = QByteArray::fromStdString(sentence(0) + "\r\n" + sentence(1) + "\r\n");
        QVERIFY(pty->write(whole.toStdString()));
        const std::string block(4096, 'x');
        Device device(*pty, std::numeric_limits<long>::max(), [&](long) { return block; });
        QTRY_COMPARE_WITH_TIMEOUT(form->panelText(),
                                  "Opptaket stoppet: I/O error 31 – disken nektet å lagre det som ble skrevet til " +
                                      file + ", så linjer fra dette opptaket kan mangle der",
                                  5000);
        QVERIFY(T->harEndt());
        device.stop();
        QCOMPARE(fileBytes(file), whole);

        Pty other;
        form->ComboBox1->setTextQuietly(QString::fromStdString(other.path()));
        form->Button2Click(nullptr);
        QVERIFY2(form->panelText().startsWith("Data lagret i "), qPrintable(form->panelText()));
        QVERIFY(other.write("next\n"));
        QTRY_COMPARE(lastRow(form->ListBox1), QString("next"));
        // Stopp, not Lukk: the tracer fails the first sync of every thread.
        form->Button3Click(nullptr);
        QVERIFY(other.write("last\n"));
        QTRY_VERIFY(T->harEndt());
        QCOMPARE(fileBytes(file), whole + "next\r\nlast\r\n");
    }

    // The file taken away under a running capture (renamed, removed, its
    // folder removed): within about a second the capture stops and says so,
    // naming the file, instead of writing on where no one will find it.
    void fileGoneUnderACapture_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("renamed") << "rename";
        QTest::newRow("removed") << "remove";
        QTest::newRow("its folder removed") << "rmdir";
    }
    void fileGoneUnderACapture()
    {
        QFETCH(QString, how);
        const QString folder = dir->filePath("logs");
        QVERIFY(QDir().mkpath(folder));
        const QString file = folder + "/moving.csv", moved = dir->filePath("moved.csv");
        start(*pty, file);
        pty->write(sentence(0) + "\n");
        QTRY_COMPARE(form->ListBox1->count(), 1);
        if (how == "rename")
            QVERIFY(QFile::rename(file, moved));
        else if (how == "remove")
            QVERIFY(QFile::remove(file));
        else
            QVERIFY(QDir(folder).removeRecursively());
        pty->write(sentence(1) + "\n");
        QTRY_COMPARE(form->panelText(), "Opptaket stoppet: " + file + " er borte (slettet, flyttet eller avmontert)");
        QVERIFY(T->harEndt());
        QVERIFY(form->Button2->isEnabled() && !form->Button3->isEnabled());
        QString why;
        if (how == "rename")
            QCOMPARE(checkLines(fileBytes(moved), &why), 2L);
    }
};

QTEST_MAIN(TestFaults)
#include "tst_faults.moc"
