// The shipped program, started as a person starts it, on a virtual X display
// driven by xdotool: what main() sets up (signals, the locale's code page,
// no command line, file-size limits, no bus of D-Bus's own), how a recording
// ends when the desktop ends, there and under a headless Wayland compositor,
// and how it holds off suspend, against logind and the portal as
// python3-dbusmock makes them on buses of the test's own.
#include "busmocks.h"
#include "leftovers.h"
#include "pseudoterminal.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <memory>

#include <sys/ioctl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

// A helper's failed check ends the test, not only the helper.
#define STEP(call)                                                                                                     \
    do {                                                                                                               \
        call;                                                                                                          \
        if (QTest::currentTestFailed())                                                                                \
            return;                                                                                                    \
    } while (false)

namespace {

QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// The device's lines with each ending made CR LF: what the file must hold.
QByteArray asRecorded(const QByteArrayList &lines)
{
    QByteArray out;
    for (const QByteArray &l : lines)
        out += l + "\r\n";
    return out;
}

// The program built here, or an installed one (as a fresh root checks a
// package built elsewhere).
QString programPath()
{
    return qEnvironmentVariable("SERIELLOGG_PROGRAM", QStringLiteral(SERIELLOGG_PATH));
}

// In the compositor's own XDG_RUNTIME_DIR.
const QString kWaylandSocket = QStringLiteral("wayland-tst_program");

// Real rows: a pH meter's degree sign in Latin-1, a weighing indicator's
// status bytes, UTF-8 text, part of a binary receiver's frame, NUL bytes.
const QByteArrayList kDeviceRows{
    "pH 7.2\xf8"
    "C 25.1",
    "ST,GS,\x81+0012.34kg",
    "US,NT,\x83-0000.10kg",
    "$PSIM,Troms\xc3\xb8,\xc3\xa6\xc3\xb8\xc3\xa5",
    QByteArray("\xb5\x62\x01\x07\x5c\x00\xa0\x0f\x00\x00", 10),
    QByteArray("a\0b\0\0c", 6),
};

// The pipes a process holds ("pipe:[123]").
QSet<QString> pipes(qint64 pid)
{
    QSet<QString> out;
    const QString dir = QStringLiteral("/proc/%1/fd").arg(pid);
    for (const QString &fd : QDir(dir).entryList(QDir::System | QDir::NoDotAndDotDot)) {
        char target[256];
        const ssize_t n = ::readlink(QFile::encodeName(dir + '/' + fd).constData(), target, sizeof target);
        if (n > 0 && QByteArray(target, n).startsWith("pipe:["))
            out << QString::fromUtf8(target, n);
    }
    return out;
}

QList<LogindInhibitor> byWhat(QList<LogindInhibitor> list)
{
    std::sort(list.begin(), list.end(), [](const auto &a, const auto &b) { return a.what < b.what; });
    return list;
}

// Whether `data` went to `file` and was synced (fdatasync) there before the
// last close of `pipe` ("pipe:[123]"), in a log of strace -f -y.
bool syncedBeforeClose(const QByteArray &log, const QString &file, const QByteArray &data, const QString &pipe)
{
    const QByteArray onFile = '<' + QFile::encodeName(file) + '>';
    const QByteArray onPipe = '<' + pipe.toLatin1() + '>';
    bool written = false, synced = false, syncedAtClose = false;
    QSet<QByteArray> syncing; // threads inside an fdatasync of the file
    for (const QByteArray &line : log.split('\n')) {
        const QByteArray thread = line.left(line.indexOf(' '));
        if (line.contains("write(") && line.contains(onFile) && line.contains(data)) {
            written = true;
        } else if (line.contains("fdatasync(") && line.contains(onFile) && written) {
            if (line.endsWith("<unfinished ...>"))
                syncing << thread;
            else
                synced = synced || line.endsWith(" = 0");
        } else if (line.contains("<... fdatasync resumed>") && syncing.remove(thread)) {
            synced = synced || line.endsWith(" = 0");
        } else if (line.contains("close(") && line.contains(onPipe)) {
            syncedAtClose = synced;
        }
    }
    return syncedAtClose;
}

// The lines of an strace log that name one of `targets`.
QString callsOn(const QString &log, const QStringList &targets)
{
    QStringList out;
    for (const QByteArray &line : fileBytes(log).split('\n'))
        for (const QString &target : targets)
            if (line.contains('<' + target.toUtf8() + '>')) {
                out << QString::fromUtf8(line);
                break;
            }
    return out.join('\n');
}

} // namespace

class TestProgram : public QObject {
    Q_OBJECT

    QString m_xdotool;
    QString m_locales; // LOCPATH holding nb_NO.ISO-8859-1, or empty
    QTemporaryDir m_localeDir;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<QProcess> m_xvfb;
    QString m_display;
    std::unique_ptr<QProcess> m_app;
    QString m_window;
    QString m_pid; // the program's, also when a tracer started it
    bool m_waylandReady = false;
    std::unique_ptr<QProcess> m_compositor; // when the program runs under Wayland
    QString m_drive;                        // the driver library's choices there
    bool m_dbusmock = false;
    std::unique_ptr<SleepServices> m_services; // the only buses the program finds, if any
    bool m_sessionBusNamed = true;             // else found only in XDG_RUNTIME_DIR
    // In the program's environment, and so in that of any process it starts.
    QByteArray m_mark;
    int m_runs = 0;

    QString xdo(const QStringList &args, int timeoutMs = 20000)
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", m_display);
        p.setProcessEnvironment(env);
        p.start(m_xdotool, args);
        if (!p.waitForFinished(timeoutMs))
            p.kill();
        return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    }

    bool startDisplay()
    {
        m_xvfb = std::make_unique<QProcess>();
        m_xvfb->setProcessChannelMode(QProcess::SeparateChannels);
        m_xvfb->setStandardErrorFile(QProcess::nullDevice());
        // -displayfd: the server picks a free display and says which.
        m_xvfb->start("Xvfb", {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1024x768x24", "-dpi", "96"});
        if (!m_xvfb->waitForStarted(10000))
            return false;
        for (int i = 0; i < 200 && !m_xvfb->canReadLine(); ++i)
            m_xvfb->waitForReadyRead(50);
        m_display = ":" + QString::fromLatin1(m_xvfb->readLine()).trimmed();
        return m_display.size() > 1;
    }

    // Headless: no screen and no input devices.
    void startCompositor()
    {
        m_compositor = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_RUNTIME_DIR", m_dir->path());
        env.remove("WAYLAND_DISPLAY");
        m_compositor->setProcessEnvironment(env);
        m_compositor->setStandardOutputFile(QProcess::nullDevice());
        m_compositor->setStandardErrorFile(QProcess::nullDevice());
        const QString log = m_dir->filePath("weston.log");
        m_compositor->start(
            "weston", {"--backend=headless-backend.so", "--socket=" + kWaylandSocket, "--no-config", "--log=" + log});
        QVERIFY(m_compositor->waitForStarted());
        QTRY_VERIFY2_WITH_TIMEOUT(QFileInfo::exists(m_dir->filePath(kWaylandSocket)), fileBytes(log).constData(),
                                  10000);
    }

    // Starts the program; `limitBytes` > 0 sets a file-size limit on it;
    // `wrapper` is a command line that starts it (a tracer).
    void startProgram(const QStringList &args = {}, const QString &locale = "C.UTF-8", rlim_t limitBytes = 0,
                      QStringList wrapper = {})
    {
        m_app = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        if (m_compositor) {
            env.insert("QT_QPA_PLATFORM", "wayland");
            env.insert("WAYLAND_DISPLAY", kWaylandSocket);
            env.remove("DISPLAY");
            env.insert("LD_PRELOAD", DRIVEWINDOW_PATH);
            env.insert("SERIELLOGG_TEST_DRIVE", m_drive);
            // AddressSanitizer wants its runtime first of all libraries; the
            // preloaded driver comes before it, and replaces none of its calls.
            env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":verify_asan_link_order=0");
        } else {
            env.insert("DISPLAY", m_display);
            env.insert("QT_QPA_PLATFORM", "xcb");
            env.remove("WAYLAND_DISPLAY");
        }
        env.insert("XDG_RUNTIME_DIR", m_dir->path());
        // The test's own buses, or none: never the machine's logind.
        if (m_services)
            env = m_services->environment(env);
        if (m_services && !m_sessionBusNamed)
            env.remove("DBUS_SESSION_BUS_ADDRESS");
        else if (!m_services)
            env.insert("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + m_dir->filePath("no-system-bus"));
        const QByteArray run =
            QByteArray::number(QCoreApplication::applicationPid()) + '-' + QByteArray::number(++m_runs);
        m_mark = "SERIELLOGG_PROGRAM_RUN=" + run;
        env.insert("SERIELLOGG_PROGRAM_RUN", QString::fromLatin1(run));
        env.insert("LC_ALL", locale);
        if (locale.contains("ISO-8859"))
            env.insert("LOCPATH", m_locales);
        if (!wrapper.isEmpty()) // the leak checker cannot work under a tracer
            env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":detect_leaks=0");
        m_app->setProcessEnvironment(env);
        m_app->setWorkingDirectory(m_dir->path());
        m_app->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        if (limitBytes > 0)
            m_app->setChildProcessModifier([limitBytes] {
                const rlimit limit{limitBytes, limitBytes};
                ::setrlimit(RLIMIT_FSIZE, &limit);
            });
        wrapper << programPath() << args;
        m_app->start(wrapper.takeFirst(), wrapper);
        QVERIFY(m_app->waitForStarted());
        if (m_compositor) {
            m_pid = QString::number(m_app->processId());
            return;
        }
        m_window = xdo({"search", "--sync", "--name", "^Nedlasting av csv-fil$"});
        QVERIFY2(!m_window.isEmpty(), "the window did not appear");
        m_window = m_window.section('\n', 0, 0);
        m_pid = xdo({"getwindowpid", m_window});
    }

    // Designed positions in the client area.
    void click(int x, int y)
    {
        xdo({"mousemove", "--window", m_window, QString::number(x), QString::number(y), "click", "1"});
        QTest::qWait(200);
    }
    void retype(const QString &text)
    {
        xdo({"key", "ctrl+a"});
        xdo({"type", "--delay", "5", text});
        xdo({"key", "Delete"}); // whatever the completion added
        QTest::qWait(200);
    }

    // The three choices and Start, with the mouse and the keyboard.
    // `port`: the name typed for it, if not its own.
    void startRecording(const Pty &pty, const QString &file, const QString &port = {})
    {
        click(170, 36);
        retype(port.isEmpty() ? QString::fromStdString(pty.path()) : port);
        click(170, 56);
        retype("9600");
        click(176, 85);
        QTRY_VERIFY_WITH_TIMEOUT(xdo({"getwindowfocus", "getwindowname"}) != "Nedlasting av csv-fil", 10000);
        xdo({"key", "ctrl+a"});
        xdo({"type", "--delay", "5", file});
        xdo({"key", "Return"});
        // The check prepares the file once all three are chosen.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(file), 10000);
        click(389, 38);
        QVERIFY2(isOpenByProgram(pty), "the program did not open the port");
    }

    // Without input devices the preloaded driver makes the same choices
    // through the widgets, and presses Start.
    void startRecordingByDriver(const Pty &pty, const QString &file)
    {
        m_drive = QString::fromStdString(pty.path()) + "|9600|" + file;
        STEP(startProgram());
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(file), 10000);
        QVERIFY2(isOpenByProgram(pty), "the program did not open the port");
    }

    // Waits up to `tries` looks, 50 ms apart, for the program to have it open.
    bool isOpenByProgram(const Pty &pty, int tries = 200)
    {
        const QString target = QString::fromStdString(pty.path());
        for (int i = 0; i < tries; ++i) {
            const QDir fds(QString("/proc/%1/fd").arg(m_pid));
            for (const QFileInfo &fd : fds.entryInfoList(QDir::System | QDir::Files))
                if (fd.symLinkTarget() == target)
                    return true;
            QTest::qWait(50);
        }
        return false;
    }

    // Sends the lines and waits until the program has read them all.
    void send(Pty &pty, const QByteArrayList &lines)
    {
        QVERIFY(pty.write(asRecorded(lines).toStdString()));
        int queued = 1;
        for (int i = 0; i < 400 && queued > 0; ++i) {
            QVERIFY(::ioctl(pty.slaveFd(), TIOCINQ, &queued) == 0);
            if (queued > 0)
                QTest::qWait(10);
        }
        QCOMPARE(queued, 0);
        QTest::qWait(100);
    }

    void startServices(SleepServices::Services which)
    {
        m_services = std::make_unique<SleepServices>(m_dir->path());
        QVERIFY2(m_services->start(which), "python3-dbusmock could not start its services");
    }

    void waitForExit(int expectedStatus)
    {
        // False at once for a process that has already ended.
        if (m_app->state() != QProcess::NotRunning)
            QVERIFY(m_app->waitForFinished(15000));
        QCOMPARE(m_app->exitStatus(), QProcess::NormalExit);
        QCOMPARE(m_app->exitCode(), expectedStatus);
    }

    // How the program ends on a signal once it has written everything: by
    // that signal, as its parent (a shell, a session's manager) expects.
    void waitForSignalEnding(int signal)
    {
        if (m_app->state() != QProcess::NotRunning)
            QVERIFY(m_app->waitForFinished(15000));
        QCOMPARE(m_app->exitStatus(), QProcess::CrashExit);
        QCOMPARE(m_app->exitCode(), signal);
    }

private slots:
    void initTestCase()
    {
        m_xdotool = QStandardPaths::findExecutable("xdotool");
        if (m_xdotool.isEmpty() || QStandardPaths::findExecutable("Xvfb").isEmpty())
            QSKIP("Xvfb and xdotool are needed to drive the program on a virtual display "
                  "(Debian packages xvfb and xdotool; tools/bootstrap.sh installs them)");
        // A single-byte locale of our own, so no system set-up is needed.
        QProcess localedef;
        localedef.start("localedef", {"-i", "nb_NO", "-f", "ISO-8859-1", m_localeDir.filePath("nb_NO.ISO-8859-1")});
        if (localedef.waitForFinished(60000) && localedef.exitCode() == 0)
            m_locales = m_localeDir.path();
        m_waylandReady =
            !QStandardPaths::findExecutable("weston").isEmpty() &&
            QFileInfo::exists(QLibraryInfo::path(QLibraryInfo::PluginsPath) + "/platforms/libqwayland-generic.so");
        QProcess probe;
        probe.start("/usr/bin/python3", {"-c", "import dbusmock"});
        m_dbusmock = !QStandardPaths::findExecutable("dbus-daemon").isEmpty() && probe.waitForFinished() &&
                     probe.exitCode() == 0;
    }
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY2(startDisplay(), "Xvfb did not start");
    }
    void cleanup()
    {
        if (m_app && m_app->state() != QProcess::NotRunning) {
            m_app->kill();
            m_app->waitForFinished();
        }
        m_app.reset();
        if (m_compositor) {
            m_compositor->terminate();
            m_compositor->waitForFinished();
            m_compositor.reset();
        }
        if (m_xvfb) {
            m_xvfb->terminate();
            m_xvfb->waitForFinished();
            m_xvfb.reset();
        }
        m_services.reset();
        m_sessionBusNamed = true;
        // What the program started and left (a bus D-Bus started for it)
        // is the test's to end.
        if (!m_mark.isEmpty())
            for (const QString &left : leftovers(m_mark))
                ::kill(static_cast<pid_t>(left.section(' ', 0, 0).toLongLong()), SIGTERM);
        m_mark.clear();
    }

    // The ways a desktop ends a program: each ends every capture as Lukk
    // does, with every line received in the file, and the conventional
    // status. A slow device's first lines fill less than one block.
    void endedByTheDesktop_data()
    {
        QTest::addColumn<int>("signal");      // 0: the display goes away
        QTest::addColumn<bool>("wayland");    // else X11
        QTest::addColumn<bool>("dialogOpen"); // the save dialog, over the recording
        QTest::newRow("SIGTERM: logout, shutdown, kill") << SIGTERM << false << false;
        QTest::newRow("SIGHUP: the terminal closed") << SIGHUP << false << false;
        QTest::newRow("SIGINT: Ctrl-C in the terminal") << SIGINT << false << false;
        QTest::newRow("the display is lost") << 0 << false << false;
        QTest::newRow("SIGTERM with the save dialog open") << SIGTERM << false << true;
        QTest::newRow("Wayland: SIGTERM") << SIGTERM << true << false;
        QTest::newRow("Wayland: the compositor is lost") << 0 << true << false;
    }
    void endedByTheDesktop()
    {
        QFETCH(int, signal);
        QFETCH(bool, wayland);
        QFETCH(bool, dialogOpen);
        if (wayland && !m_waylandReady)
            QSKIP("weston and Qt's Wayland plugin are needed to run the program under a headless compositor "
                  "(Debian packages weston and qt6-wayland; tools/bootstrap.sh installs them)");
        Pty pty;
        const QString file = m_dir->filePath("gps.csv");
        if (wayland) {
            STEP(startCompositor());
            STEP(startRecordingByDriver(pty, file));
        } else {
            STEP(startProgram());
            STEP(startRecording(pty, file));
        }
        const QByteArrayList lines{"$GPGGA,123519,4807.038,N", "$GPRMC,123519,A,4807.038,N", "$GPGGA,123520"};
        STEP(send(pty, lines));
        QCOMPARE(fileBytes(file), QByteArray()); // still in the block being filled
        if (dialogOpen) {
            click(176, 85);
            QTRY_VERIFY_WITH_TIMEOUT(xdo({"getwindowfocus", "getwindowname"}) != "Nedlasting av csv-fil", 10000);
        }
        if (signal)
            ::kill(static_cast<pid_t>(m_app->processId()), signal);
        else if (wayland)
            m_compositor->kill();
        else
            m_xvfb->kill();
        if (signal)
            waitForSignalEnding(signal);
        else
            waitForExit(2); // the program's own, whatever the toolkit's would be
        QCOMPARE(fileBytes(file), asRecorded(lines));
    }

    // The file holds the device's bytes exactly, whatever the locale; only
    // the line ends become CR LF.
    void deviceBytesInEveryLocale_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::newRow("UTF-8") << "C.UTF-8";
        QTest::newRow("Latin-1") << "nb_NO.ISO-8859-1";
        QTest::newRow("C") << "C";
    }
    void deviceBytesInEveryLocale()
    {
        QFETCH(QString, locale);
        if (locale.contains("ISO-8859") && m_locales.isEmpty())
            QSKIP("localedef could not make nb_NO.ISO-8859-1 (Debian package locales)");
        Pty pty;
        const QString file = m_dir->filePath("device.csv");
        STEP(startProgram({}, locale));
        STEP(startRecording(pty, file));
        STEP(send(pty, kDeviceRows));
        click(525, 38); // Lukk
        waitForExit(0);
        QCOMPARE(fileBytes(file), asRecorded(kDeviceRows));
    }

    // What the file holds reaches the disk within about a second of being
    // written, also when the device then falls silent; never a sync per
    // block; and once more when the file is closed.
    void durableWithinASecond()
    {
        const QString strace = QStandardPaths::findExecutable("strace");
        if (strace.isEmpty())
            QSKIP("strace is needed to see the program's fdatasync calls (Debian package strace)");
        Pty pty;
        const QString file = m_dir->filePath("durable.csv");
        const QString log = m_dir->filePath("strace.log");
        // Not -P: it does not see a sync handed to the kernel's asynchronous
        // I/O, whose descriptor is inside the request; -y names each. With
        // --seccomp-bpf only the calls traced stop the program: Qt 6.8's file
        // dialog makes so many others that it took over 10 s to open.
        STEP(startProgram(
            {}, "C.UTF-8", 0,
            {strace, "-f", "--seccomp-bpf", "-qq", "-y", "-e", "trace=write,fdatasync,io_submit", "-o", log}));
        STEP(startRecording(pty, file));
        // Calls on the file, in order: 'w' a write, 's' a sync, made at once
        // or handed to the kernel.
        const QByteArray onFile = '<' + QFile::encodeName(file) + '>';
        const auto calls = [&] {
            QString seen;
            for (const QByteArray &line : fileBytes(log).split('\n'))
                if (!line.contains(onFile))
                    continue;
                else if (line.contains("fdatasync(") ||
                         (line.contains("io_submit(") && line.contains("IOCB_CMD_FDSYNC")))
                    seen += 's';
                else if (line.contains("write(") && !line.contains(", \"\", 0)")) // not the look at the file
                    seen += 'w';
            return seen;
        };
        QByteArrayList burst;
        for (int i = 0; i < 2000; ++i)
            burst << "$GPGGA," + QByteArray::number(i) + ",123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M*47";
        // Ten lines every 10 ms for two seconds: many writes.
        QElapsedTimer sending;
        sending.start();
        for (int i = 0; i < burst.size(); i += 10) {
            QVERIFY(pty.write(asRecorded(burst.mid(i, 10)).toStdString()));
            QTest::qWait(10);
        }
        STEP(send(pty, {}));
        const double seconds = sending.elapsed() / 1000.0;
        // Synced while the port is silent, with nothing written after.
        QTRY_VERIFY2_WITH_TIMEOUT(calls().endsWith('s'), qPrintable(calls()), 10000);
        const QString during = calls();
        // The check that made the file empty, on the window's thread, did
        // not wait for the disk.
        QVERIFY2(during.startsWith('w'), qPrintable(during));
        QVERIFY2(during.count('w') > 4 * during.count('s') && during.count('s') <= seconds + 2, qPrintable(during));
        STEP(send(pty, {"one more line"}));
        click(525, 38); // Lukk
        waitForExit(0);
        const QString all = calls();
        QVERIFY2(all.size() > during.size() && all.endsWith("ws"), qPrintable(all));
        QCOMPARE(fileBytes(file), asRecorded(burst << "one more line"));
    }

    // The toolkit's own options are not read: the program has no command line.
    void noCommandLine()
    {
        STEP(startProgram({"-title", "Other", "-geometry", "300x200+50+50", "-reverse"}));
        QCOMPARE(xdo({"getwindowname", m_window}), QString("Nedlasting av csv-fil"));
        QVERIFY2(xdo({"getwindowgeometry", m_window}).contains("Geometry: 648x386"),
                 qPrintable(xdo({"getwindowgeometry", m_window})));
        click(525, 38);
        waitForExit(0);
    }

    // A file-size limit ends the capture with an error, not the program:
    // what the limit let through stays, cut back to whole lines, and the
    // program still answers. Its status says lines were lost, also when the
    // display goes away after.
    void fileSizeLimit_data()
    {
        QTest::addColumn<bool>("displayLost"); // else Lukk
        QTest::newRow("then Lukk") << false;
        QTest::newRow("then the display is lost") << true;
    }
    void fileSizeLimit()
    {
        QFETCH(bool, displayLost);
        Pty pty;
        const QString file = m_dir->filePath("limited.csv");
        STEP(startProgram({}, "C.UTF-8", 2000));
        STEP(startRecording(pty, file));
        QByteArrayList lines;
        for (int i = 0; i < 60; ++i)
            lines << "$GPGGA," + QByteArray::number(i) + ",123519,4807.038,N,01131.000,E";
        STEP(send(pty, lines));
        QTest::qWait(200);
        QCOMPARE(m_app->state(), QProcess::Running);
        const QByteArray bytes = fileBytes(file);
        QVERIFY2(bytes.size() > 1800 && bytes.size() <= 2000, qPrintable(QString::number(bytes.size())));
        QCOMPARE(bytes, asRecorded(lines).left(bytes.size()));
        QVERIFY(bytes.endsWith("\r\n")); // cut back to its last whole line
        if (displayLost)
            m_xvfb->kill();
        else
            click(525, 38);
        waitForExit(1); // a recording lost lines
    }

    // One write that fails (a disk full for a moment, an I/O error): the
    // recording ends there, and the file holds the lines before it, whole,
    // with no gap and no line the device never sent; Lukk then says with
    // its status that lines were lost.
    void aWriteFailsOnce_data()
    {
        QTest::addColumn<QString>("error");
        QTest::newRow("disk full") << "ENOSPC";
        QTest::newRow("I/O error") << "EIO";
    }
    void aWriteFailsOnce()
    {
        QFETCH(QString, error);
        const QString strace = QStandardPaths::findExecutable("strace");
        if (strace.isEmpty())
            QSKIP("strace is needed to make a write fail (Debian package strace)");
        Pty pty;
        const QString file = m_dir->filePath("failing.csv");
        STEP(startProgram({}, "C.UTF-8", 0,
                          {strace, "-f", "--seccomp-bpf", "-qq", "-P", file, "-e", "trace=write", "-e",
                           "inject=write:error=" + error + ":when=5", "-o", "/dev/null"}));
        STEP(startRecording(pty, file));
        QByteArrayList lines;
        for (int i = 0; i < 60; ++i)
            lines << "$GPGGA," + QByteArray::number(i).rightJustified(9, '0') + ",4807." +
                         QByteArray::number(i).rightJustified(6, '0') + ",N*73";
        for (const QByteArray &line : lines) {
            QVERIFY(pty.write((line + "\r\n").toStdString()));
            QTest::qWait(20);
        }
        QTest::qWait(300); // the recording has long ended: the port stays unread
        click(525, 38);    // Lukk
        waitForExit(1);
        const QByteArray bytes = fileBytes(file);
        QVERIFY2(bytes.endsWith("\r\n"), bytes.right(80).constData());
        QCOMPARE(bytes, asRecorded(lines).left(bytes.size()));
        QVERIFY2(bytes.size() < asRecorded(lines).size(), "no write failed");
    }

    // The receiver unplugged under a recording and plugged in again: its
    // name under /dev/serial/by-id leads to the new device, and the lines
    // of both go into the one file, each once.
    void unpluggedAndBack()
    {
        auto first = std::make_unique<Pty>();
        const QString link = m_dir->filePath("usb-u-blox_GNSS_receiver-if00");
        QVERIFY(QFile::link(QString::fromStdString(first->path()), link));
        const QString file = m_dir->filePath("gps.csv");
        STEP(startProgram());
        STEP(startRecording(*first, file, link));
        STEP(send(*first, {"$GPGGA,before", "$GPRMC,before"}));
        first->closeMaster();
        QTest::qWait(500);
        Pty second;
        QVERIFY(QFile::remove(link) && QFile::link(QString::fromStdString(second.path()), link));
        QVERIFY2(isOpenByProgram(second), "the program did not open the new device");
        STEP(send(second, {"$GPGGA,after", "$GPRMC,after"}));
        click(525, 38); // Lukk
        waitForExit(0);
        QCOMPARE(fileBytes(file), asRecorded({"$GPGGA,before", "$GPRMC,before", "$GPGGA,after", "$GPRMC,after"}));
    }

    // A recording just made, then a touch of the window as people do: the
    // file keeps every line.
    void touchesAfterARecording_data()
    {
        QTest::addColumn<QString>("touch");
        QTest::newRow("Velg filnavn, then Escape") << "cancel";
        QTest::newRow("a wheel turn over Baudrate") << "wheel";
        QTest::newRow("a character typed into Comport") << "type";
    }
    void touchesAfterARecording()
    {
        QFETCH(QString, touch);
        Pty pty;
        const QString file = m_dir->filePath("weighings.csv");
        STEP(startProgram());
        STEP(startRecording(pty, file));
        QByteArrayList lines{"ST,GS,+0012.34kg", "ST,GS,+0012.35kg"};
        STEP(send(pty, lines));
        click(389, 69); // Stopp: the recording ends with the next line
        STEP(send(pty, {"ST,GS,+0012.36kg"}));
        const QByteArray recorded = asRecorded(lines << "ST,GS,+0012.36kg");
        QTRY_COMPARE(fileBytes(file), recorded);
        if (touch == "cancel") {
            click(176, 85);
            QTRY_VERIFY_WITH_TIMEOUT(xdo({"getwindowfocus", "getwindowname"}) != "Nedlasting av csv-fil", 10000);
            xdo({"key", "Escape"});
        } else if (touch == "wheel") {
            xdo({"mousemove", "--window", m_window, "170", "56", "click", "5"});
        } else {
            click(170, 36);
            xdo({"key", "End", "x"});
        }
        QTest::qWait(500);
        QCOMPARE(fileBytes(file), recorded);
        // The touch took: Start now records at the speed the wheel chose,
        // or not at all from the port name typed into, or into the same
        // file after the dialog was cancelled.
        click(389, 38); // Start
        if (touch == "type") {
            QVERIFY2(!isOpenByProgram(pty, 20), "the port typed into was opened all the same");
        } else {
            QVERIFY2(isOpenByProgram(pty), "Start did not record");
            termios settings{};
            QCOMPARE(::tcgetattr(pty.slaveFd(), &settings), 0);
            QCOMPARE(::cfgetospeed(&settings) == B9600, touch == "cancel");
            STEP(send(pty, {"ST,GS,+0012.37kg"}));
        }
        click(525, 38); // Lukk
        waitForExit(0);
        QCOMPARE(fileBytes(file), touch == "type" ? recorded : recorded + "ST,GS,+0012.37kg\r\n");
    }

    // A new file chosen while a recording runs enables Start; Start on the
    // same port then fails, and the recording that runs stays the one
    // Stopp stops.
    void secondStartOnTheSamePort()
    {
        Pty pty;
        const QString first = m_dir->filePath("first.csv"), second = m_dir->filePath("second.csv");
        STEP(startProgram());
        STEP(startRecording(pty, first));
        STEP(send(pty, {"$GPGGA,1"}));
        click(176, 85);
        QTRY_VERIFY_WITH_TIMEOUT(xdo({"getwindowfocus", "getwindowname"}) != "Nedlasting av csv-fil", 10000);
        xdo({"key", "ctrl+a"});
        xdo({"type", "--delay", "5", second});
        xdo({"key", "Return"});
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(second), 10000);
        click(389, 38); // Start, on the port the first recording reads
        STEP(send(pty, {"$GPGGA,2"}));
        click(389, 69); // Stopp
        STEP(send(pty, {"$GPGGA,3"}));
        // Stopped: the port is let go, and what comes after is not recorded.
        for (int i = 0; i < 100 && isOpenByProgram(pty, 1); ++i)
            QTest::qWait(50);
        QVERIFY2(!isOpenByProgram(pty, 1), "the first recording still reads the port");
        click(525, 38); // Lukk
        waitForExit(0);
        QCOMPARE(fileBytes(first), asRecorded({"$GPGGA,1", "$GPGGA,2", "$GPGGA,3"}));
        QCOMPARE(fileBytes(second), QByteArray());
    }

    // A line received reaches the disk within about two seconds however
    // slowly the device talks, and at once when the device goes away,
    // without Stopp or Lukk: a slow balance's weighings and the lines before
    // an unplug are not held in memory.
    void linesReachTheFileWithoutWaiting_data()
    {
        QTest::addColumn<bool>("hangUp");
        QTest::newRow("a slow device falls silent") << false;
        QTest::newRow("the device hangs up after half a line") << true;
    }
    void linesReachTheFileWithoutWaiting()
    {
        QFETCH(bool, hangUp);
        Pty pty;
        const QString file = m_dir->filePath("slow.csv");
        STEP(startProgram());
        STEP(startRecording(pty, file));
        QByteArrayList lines;
        for (int i = 0; i < (hangUp ? 100 : 3); ++i)
            lines << "ST,GS,+00" + QByteArray::number(i).rightJustified(3, '0') + ".10kg";
        QByteArray expected = asRecorded(lines);
        if (hangUp) {
            QVERIFY(pty.write((expected + "ST,GS,+01").toStdString()));
            STEP(send(pty, {}));
            pty.closeMaster();
            expected += "ST,GS,+01\r\n"; // the cut line, ended
        } else {
            STEP(send(pty, lines));
        }
        QTRY_COMPARE_WITH_TIMEOUT(fileBytes(file), expected, hangUp ? 1000 : 3000);
        QCOMPARE(m_app->state(), QProcess::Running);
        click(525, 38); // Lukk
        waitForExit(0);
        QCOMPARE(fileBytes(file), expected);
    }

    // While a recording runs the computer does not suspend for idleness:
    // the desktop's portal holds it off where one answers, else logind's
    // idle lock, and logind's delay lock makes a suspend that someone asks
    // for wait. All of it is let go when the recording ends. With no bus at
    // all the program records as ever, and starts none: D-Bus would start
    // one of its own for the toolkit (dbus-x11, through the X display). A
    // desktop's bus that no address names is found in XDG_RUNTIME_DIR.
    void holdsOffSuspend_data()
    {
        QTest::addColumn<int>("services");
        QTest::addColumn<bool>("named"); // the session bus in DBUS_SESSION_BUS_ADDRESS
        QTest::addColumn<QString>("end");
        using S = SleepServices;
        QTest::newRow("the portal and logind; Stopp") << int(S::Portal | S::Logind) << true << "stopp";
        QTest::newRow("the portal and logind; SIGTERM") << int(S::Portal | S::Logind) << true << "sigterm";
        QTest::newRow("the portal on the bus in XDG_RUNTIME_DIR, not named; Lukk")
            << int(S::Portal | S::Logind) << false << "lukk";
        QTest::newRow("a session bus without a portal: logind; Stopp")
            << int(S::SessionBus | S::Logind) << true << "stopp";
        QTest::newRow("no bus at all; Lukk") << int(S::None) << true << "lukk";
    }
    void holdsOffSuspend()
    {
        QFETCH(int, services);
        QFETCH(bool, named);
        QFETCH(QString, end);
        if (!m_dbusmock)
            QSKIP("dbus-daemon and python3-dbusmock are needed to stand in for logind and the portal "
                  "(Debian packages dbus and python3-dbusmock; tools/bootstrap.sh installs them)");
        const bool portal = services & SleepServices::Portal, logind = services & SleepServices::Logind;
        STEP(startServices(SleepServices::Services(services)));
        m_sessionBusNamed = named;
        Pty pty;
        const QString file = m_dir->filePath("survey.csv");
        STEP(startProgram());
        STEP(startRecording(pty, file));
        const QString why = "Tar opp linjer fra " + QString::fromStdString(pty.path()) + " til " + file;
        QList<LogindInhibitor> held{{"sleep", "seriellogg", why, "delay"}};
        if (!portal)
            held.prepend({"idle", "seriellogg", why, "block"});
        if (logind)
            QTRY_COMPARE(byWhat(m_services->logindInhibitors()), held);
        if (portal) {
            QTRY_COMPARE(m_services->portalInhibitions().size(), 1);
            QCOMPARE(m_services->portalInhibitions().value(0).flags, 4u); // suspend
            QCOMPARE(m_services->portalInhibitions().value(0).reason, why);
        }
        const QByteArrayList lines{"$GPGGA,1", "$GPRMC,1"};
        STEP(send(pty, lines));
        // Nothing started by the program, such as a bus of D-Bus's own.
        QVERIFY2(leftovers(m_mark, {m_pid.toLongLong()}).isEmpty(),
                 qPrintable(leftovers(m_mark, {m_pid.toLongLong()}).join('\n')));

        if (end == "stopp") {
            click(389, 69); // Stopp: the recording ends with the next line
            STEP(send(pty, {"$GPGGA,2"}));
            // Let go by the program while it runs, not by its end.
            if (logind)
                QTRY_COMPARE(m_services->logindInhibitors(), QList<LogindInhibitor>());
            if (portal)
                QTRY_COMPARE(m_services->portalInhibitions().size(), 0);
            QCOMPARE(m_app->state(), QProcess::Running);
            click(525, 38); // Lukk
            waitForExit(0);
        } else if (end == "sigterm") {
            ::kill(static_cast<pid_t>(m_app->processId()), SIGTERM);
            waitForSignalEnding(SIGTERM);
            // The portal has no way to learn of the end but Close.
            QTRY_COMPARE(m_services->portalInhibitions().size(), 0);
        } else {
            click(525, 38); // Lukk
            waitForExit(0);
        }
        if (portal)
            QTRY_COMPARE(m_services->portalInhibitions().size(), 0);
        if (logind)
            QTRY_COMPARE(m_services->logindInhibitors(), QList<LogindInhibitor>());
        QCOMPARE(fileBytes(file), asRecorded(end == "stopp" ? lines + QByteArrayList{"$GPGGA,2"} : lines));
        QVERIFY2(leftovers(m_mark).isEmpty(), qPrintable(leftovers(m_mark).join('\n')));
    }

    // A suspend that someone asks for: logind announces it, and the program
    // lets go of its delay lock only once the lines received are written and
    // synced to the disk (fdatasync, seen with strace); after the resume it
    // takes the lock again, and the recording goes on.
    void savedBeforeASuspend()
    {
        const QString strace = QStandardPaths::findExecutable("strace");
        if (strace.isEmpty() || !m_dbusmock)
            QSKIP("strace, dbus-daemon and python3-dbusmock are needed to watch the program save before a suspend "
                  "(tools/bootstrap.sh installs them)");
        STEP(startServices(SleepServices::Portal | SleepServices::Logind));
        Pty pty;
        const QString file = m_dir->filePath("overnight.csv");
        const QString log = m_dir->filePath("strace.log");
        STEP(
            startProgram({}, "C.UTF-8", 0,
                         {strace, "-f", "--seccomp-bpf", "-qq", "-y", "-e", "trace=write,fdatasync,close", "-o", log}));
        STEP(startRecording(pty, file));
        const LogindInhibitor delay{"sleep", "seriellogg",
                                    "Tar opp linjer fra " + QString::fromStdString(pty.path()) + " til " + file,
                                    "delay"};
        QTRY_COMPARE(m_services->logindInhibitors(), QList<LogindInhibitor>{delay});
        // The lock is the pipe whose other end the mock watches; the others
        // both hold they inherited from the test.
        const QSet<QString> shared =
            (pipes(m_pid.toLongLong()) & pipes(m_services->logindPid())) - pipes(QCoreApplication::applicationPid());
        QCOMPARE(shared.size(), 1);
        const QString lock = *shared.begin();

        QVERIFY(pty.write("$GPGGA,1\r\n$GPRMC,1\r\n"));
        // A line that goes on arriving keeps the port from falling silent,
        // which would write and sync those lines by itself.
        QTimer dribble;
        connect(&dribble, &QTimer::timeout, this, [&] { pty.write("x"); });
        dribble.start(200);
        STEP(send(pty, {}));
        QCOMPARE(fileBytes(file), QByteArray()); // less than a block, still in memory

        QVERIFY(m_services->prepareForSleep(true));
        QTRY_COMPARE(m_services->logindInhibitors(), QList<LogindInhibitor>());
        QVERIFY2(fileBytes(file).startsWith("$GPGGA,1\r\n$GPRMC,1\r\n"), fileBytes(file).constData());
        QTRY_VERIFY2(syncedBeforeClose(fileBytes(log), file, "$GPGGA,1", lock), qPrintable(callsOn(log, {file, lock})));
        dribble.stop();
        QVERIFY(pty.write("\r\n"));

        QVERIFY(m_services->prepareForSleep(false));
        QTRY_COMPARE(m_services->logindInhibitors(), QList<LogindInhibitor>{delay});
        STEP(send(pty, {"$GPGGA,2"}));
        click(525, 38); // Lukk
        waitForExit(0);
        const QByteArray bytes = fileBytes(file);
        QVERIFY2(QRegularExpression("^\\$GPGGA,1\r\n\\$GPRMC,1\r\nx*\r\n\\$GPGGA,2\r\n$").match(bytes).hasMatch(),
                 bytes.toHex(' ').constData());
    }
};

QTEST_GUILESS_MAIN(TestProgram)
#include "tst_program.moc"
