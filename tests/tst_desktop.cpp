// The shipped program as the desktop around it sees it, on a virtual X
// display with a window manager and a session bus of the test's own: read
// by a screen reader (AT-SPI, through pyatspi), and a recording that stops
// by itself while another window has the focus.
#include "leftovers.h"
#include "privatebus.h"
#include "pseudoterminal.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

const QString kLauncher = QStringLiteral("/usr/libexec/at-spi-bus-launcher");
const QString kPython = QStringLiteral("/usr/bin/python3");
const QString kTitle = QStringLiteral("Nedlasting av csv-fil");

// The nodes of an AT-SPI tree, depth first.
QList<QJsonObject> nodes(const QJsonObject &root)
{
    QList<QJsonObject> out{root};
    for (const QJsonValue &child : root["children"].toArray())
        out += nodes(child.toObject());
    return out;
}

// A role as AT-SPI names it; at-spi2-core 2.56 (Debian 13) says "button"
// where 2.46 (Debian 12) says "push button".
QString roleOf(const QJsonObject &n)
{
    const QString role = n["role"].toString();
    return role == "button" ? "push button" : role;
}

QJsonObject find(const QList<QJsonObject> &all, const QString &role, const QString &name)
{
    for (const QJsonObject &n : all)
        if (roleOf(n) == role && n["name"].toString() == name)
            return n;
    return {};
}

QStringList relation(const QJsonObject &node, const QString &type)
{
    QStringList out;
    for (const QJsonValue &v : node["relations"].toObject()[type].toArray())
        out << v.toString();
    return out;
}

} // namespace

class TestDesktop : public QObject {
    Q_OBJECT

    QByteArray m_mark;
    std::unique_ptr<QTemporaryDir> m_dir;
    QProcess m_xvfb, m_windowManager, m_launcher, m_app, m_listener, m_other;
    QString m_display;
    std::unique_ptr<PrivateBus> m_bus;

    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", m_display);
        env.insert("DBUS_SESSION_BUS_ADDRESS", m_bus->address());
        env.insert("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + m_dir->filePath("no-system-bus"));
        env.insert("XDG_RUNTIME_DIR", m_dir->path());
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.remove("WAYLAND_DISPLAY");
        env.remove("QT_LINUX_ACCESSIBILITY_ALWAYS_ON");
        return env;
    }

    QString run(const QString &program, const QStringList &args)
    {
        QProcess p;
        p.setProcessEnvironment(environment());
        p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p.start(program, args);
        if (!p.waitForFinished(60000))
            p.kill();
        return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    }

    // `drive`: the choices and Start, made inside the program by the test
    // library (port|speed|file).
    void startProgram(const QString &drive = {})
    {
        QProcessEnvironment env = environment();
        if (!drive.isEmpty()) {
            env.insert("LD_PRELOAD", DRIVEWINDOW_PATH);
            env.insert("SERIELLOGG_TEST_DRIVE", drive);
            env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":verify_asan_link_order=0");
        }
        m_app.setProcessEnvironment(env);
        m_app.setWorkingDirectory(m_dir->path());
        m_app.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_app.start(SERIELLOGG_PATH, {});
        QVERIFY(m_app.waitForStarted());
    }

    QString programWindow()
    {
        return run("xdotool", {"search", "--sync", "--name", "^" + kTitle + "$"}).section('\n', 0, 0);
    }

private slots:
    void initTestCase()
    {
        for (const char *program : {"Xvfb", "openbox", "xdotool", "xprop", "xmessage", "dbus-daemon"})
            if (QStandardPaths::findExecutable(program).isEmpty())
                QSKIP(
                    qPrintable(QString("%1 is missing (tools/bootstrap.sh installs the test packages)").arg(program)));
        QProcess probe;
        probe.start(kPython, {"-c", "import pyatspi"});
        if (!QFileInfo::exists(kLauncher) || !probe.waitForFinished() || probe.exitCode() != 0)
            QSKIP("at-spi2-core and python3-pyatspi are needed to read the window as a screen reader does");
        m_mark = markChildren("DESKTOP_TEST_RUN");
    }

    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        for (QProcess *p : {&m_xvfb, &m_windowManager, &m_launcher, &m_app, &m_listener, &m_other})
            endsWithTest(*p);
        m_xvfb.setStandardErrorFile(QProcess::nullDevice());
        m_xvfb.start("Xvfb", {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1024x768x24", "-dpi", "96"});
        QVERIFY(m_xvfb.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(m_xvfb.canReadLine(), 10000);
        m_display = ":" + QString::fromLatin1(m_xvfb.readLine()).trimmed();
        m_bus = std::make_unique<PrivateBus>(m_dir->filePath("bus"));
        QVERIFY(m_bus->start());

        m_windowManager.setProcessEnvironment(environment());
        const QString windowManagerLog = m_dir->filePath("openbox.log");
        m_windowManager.setStandardErrorFile(windowManagerLog);
        m_windowManager.start("openbox", {});
        QVERIFY(m_windowManager.waitForStarted());
        // A window that shows before the window manager has taken the screen
        // is never managed: no activation, no attention.
        const auto managing = [&] { return run("xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"}).contains("window id"); };
        const auto why = [&] {
            QFile log(windowManagerLog);
            return QString(m_windowManager.state() == QProcess::NotRunning ? "openbox ended: " : "openbox runs: ") +
                   (log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString());
        };
        QTRY_VERIFY2_WITH_TIMEOUT(managing(), qPrintable(why()), 20000);

        // The accessibility bus, and a screen reader's word that it runs,
        // before the program starts: it looks once, at its start.
        // It keeps that word in the desktop's settings, which have no store
        // of their own on this bus: one in memory keeps it from vanishing.
        QProcessEnvironment launcherEnv = environment();
        launcherEnv.insert("GSETTINGS_BACKEND", "memory");
        m_launcher.setProcessEnvironment(launcherEnv);
        m_launcher.setStandardErrorFile(QProcess::nullDevice());
        m_launcher.start(kLauncher, {"--launch-immediately"});
        QVERIFY(m_launcher.waitForStarted());
        QDBusConnection bus = m_bus->connection();
        QTRY_VERIFY_WITH_TIMEOUT(bus.interface()->isServiceRegistered("org.a11y.Bus").value(), 10000);
        QDBusMessage enable =
            QDBusMessage::createMethodCall("org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set");
        enable << QString("org.a11y.Status") << QString("ScreenReaderEnabled")
               << QVariant::fromValue(QDBusVariant(true));
        const QDBusMessage answer = bus.call(enable);
        QVERIFY2(answer.type() == QDBusMessage::ReplyMessage, qPrintable(answer.errorMessage()));
        QDBusMessage ask =
            QDBusMessage::createMethodCall("org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Get");
        ask << QString("org.a11y.Status") << QString("ScreenReaderEnabled");
        QTRY_VERIFY(bus.call(ask).arguments().value(0).value<QDBusVariant>().variant().toBool());
    }

    void cleanup()
    {
        for (QProcess *p : {&m_app, &m_listener, &m_other, &m_launcher, &m_windowManager})
            PrivateBus::stop(*p);
        m_bus.reset();
        PrivateBus::stop(m_xvfb);
        QTRY_VERIFY2(leftovers(m_mark).isEmpty(), qPrintable(leftovers(m_mark).join('\n')));
        m_dir.reset();
    }

    // Every control has a name that says what it is for; each field is tied
    // to its label.
    void readByAScreenReader()
    {
        startProgram();
        QVERIFY(!programWindow().isEmpty());
        const QString json = run(kPython, {ATSPI_READ, "tree", "seriellogg"});
        const QJsonObject tree = QJsonDocument::fromJson(json.toUtf8()).object();
        QVERIFY2(!tree.isEmpty(), qPrintable(json));
        const QList<QJsonObject> all = nodes(tree);

        for (const char *button : {"Velg filnavn", "Start", "Stopp", "Lukk"})
            QVERIFY2(!find(all, "push button", button).isEmpty(), button);
        QCOMPARE(relation(find(all, "push button", "Velg filnavn"), "labelled-by"), QStringList{"Finavn:"});
        // The toolkit names a drop-down list by its text, its label by the
        // relation; the text box inside, which has the focus, by the label.
        const QList<std::pair<QString, QString>> fields{{"Comport:", "-- Velg serieport"},
                                                        {"Baudrate:", "-- Velg hastighet"}};
        for (const auto &[label, text] : fields) {
            const QJsonObject box = find(all, "combo box", text);
            QVERIFY2(!box.isEmpty(), qPrintable(text));
            QCOMPARE(relation(box, "labelled-by"), QStringList{label});
            QCOMPARE(relation(find(all, "label", label), "label-for"), QStringList{text});
            QVERIFY2(!find(nodes(box), "text", label).isEmpty(), qPrintable(label));
        }
        QVERIFY(!find(all, "list", "Mottatte linjer").isEmpty());
        QVERIFY(!find(all, "tool bar", "Verktøylinje").isEmpty());
        const QJsonObject statusBar = find(all, "status bar", "");
        QVERIFY(!find(nodes(statusBar), "label", "Velg port, hastighet og fil").isEmpty());
        // Nothing showing is left without a name.
        for (const QJsonObject &n : all) {
            const QString role = roleOf(n);
            if (n["states"].toArray().contains("showing") &&
                QStringList{"push button", "combo box", "text", "list", "tool bar", "check box"}.contains(role))
                QVERIFY2(!n["name"].toString().isEmpty(), qPrintable(role + " without a name"));
        }
    }

    // The file deleted under a recording while another window has the
    // focus: the window asks for attention, and a screen reader hears why.
    void aRecordingStopsByItself()
    {
        m_listener.setProcessEnvironment(environment());
        m_listener.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_listener.start(kPython, {ATSPI_READ, "events", "seriellogg"});
        QVERIFY(m_listener.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(m_listener.canReadLine(), 30000);
        QCOMPARE(m_listener.readLine().trimmed(), QByteArray("ready"));
        QByteArray heard;
        const auto hears = [&](const QString &text) {
            heard += m_listener.readAll();
            for (const QByteArray &line : heard.split('\n')) {
                const QJsonObject event = QJsonDocument::fromJson(line).object();
                if (event["role"].toString() == "label" && event["name"].toString().startsWith(text))
                    return true;
            }
            return false;
        };

        Pty pty;
        const QString file = m_dir->filePath("gps.csv");
        startProgram(QString::fromStdString(pty.path()) + "|9600|" + file);
        const QString window = programWindow();
        QVERIFY(!window.isEmpty());
        QTRY_VERIFY2_WITH_TIMEOUT(hears("Data lagret i " + file), heard.constData(), 20000);

        m_other.setProcessEnvironment(environment());
        m_other.start("xmessage", {"-name", "other", "-geometry", "+600+400", "Another window"});
        QVERIFY(m_other.waitForStarted());
        const QString other = run("xdotool", {"search", "--sync", "--classname", "^other$"}).section('\n', 0, 0);
        run("xdotool", {"windowactivate", "--sync", other});
        const auto attention = [&] { return run("xprop", {"-id", window, "_NET_WM_STATE"}); };
        QVERIFY2(!attention().contains("_NET_WM_STATE_DEMANDS_ATTENTION"), qPrintable(attention()));

        QVERIFY(QFile::remove(file));
        QTRY_VERIFY2_WITH_TIMEOUT(hears("Opptaket stoppet: " + file + " er borte (slettet, flyttet eller avmontert)"),
                                  heard.constData(), 20000);
        QTRY_VERIFY2_WITH_TIMEOUT(attention().contains("_NET_WM_STATE_DEMANDS_ATTENTION"), qPrintable(attention()),
                                  10000);
    }
};

QTEST_GUILESS_MAIN(TestDesktop)
#include "tst_desktop.moc"
