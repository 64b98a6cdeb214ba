// D-Bus buses of a test's own with the services that hold off suspend on
// them, made by python3-dbusmock: logind (its own template) on a private
// system bus, the desktop portal's Inhibit (portal_inhibit.py) on a private
// session bus. Everything is started here and ended when the object goes.
// A program under test reaches them through environment():
//
//     SleepServices services(dir.path());
//     QVERIFY(services.start(SleepServices::Logind | SleepServices::Portal));
//     process.setProcessEnvironment(services.environment(env));
//     ... services.logindInhibitors(), services.portalInhibitions(),
//     services.prepareForSleep(true), services.log()
//
// Needs PORTAL_MOCK_TEMPLATE, the path of portal_inhibit.py.
#pragma once

#include "privatebus.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QTest>

struct LogindInhibitor {
    QString what, who, why, mode;
    bool operator==(const LogindInhibitor &) const = default;
};

struct PortalInhibition {
    QString handle;
    uint flags = 0;
    QString reason;
    bool operator==(const PortalInhibition &) const = default;
};

inline char *toString(const LogindInhibitor &i)
{
    return qstrdup(qPrintable(QStringLiteral("%1/%2/%3/%4").arg(i.what, i.who, i.why, i.mode)));
}

inline char *toString(const PortalInhibition &i)
{
    return qstrdup(qPrintable(QStringLiteral("%1 flags %2 \"%3\"").arg(i.handle).arg(i.flags).arg(i.reason)));
}

class SleepServices {
public:
    enum Service { None = 0, Logind = 1, Portal = 2, SystemBus = 4, SessionBus = 8 };
    Q_DECLARE_FLAGS(Services, Service)

    // `dir`: where the sockets and the mocks' logs go. The session bus's
    // socket is named "bus", as a desktop's in XDG_RUNTIME_DIR.
    explicit SleepServices(const QString &dir)
        : m_dir(dir), m_system(QDir(dir).filePath(QStringLiteral("system_bus_socket"))),
          m_session(QDir(dir).filePath(QStringLiteral("bus")))
    {
    }
    ~SleepServices()
    {
        // Before the buses, whose end would end them too.
        PrivateBus::stop(m_logind);
        PrivateBus::stop(m_portal);
    }

    // Logind and Portal bring their buses; SystemBus and SessionBus stand
    // alone, without a service. `portalParameters`: the template's, JSON.
    [[nodiscard]] bool start(Services services, const QString &portalParameters = {})
    {
        m_services = services;
        if (services & (Logind | SystemBus) && !m_system.start())
            return false;
        if (services & (Portal | SessionBus) && !m_session.start())
            return false;
        if (services & Logind && !startMock(m_logind, m_system, {"--system", "-t", "logind"}, "logind.log"))
            return false;
        QStringList portal{"--session", "-t", PORTAL_MOCK_TEMPLATE};
        if (!portalParameters.isEmpty())
            portal << "-p" << portalParameters;
        return !(services & Portal) || startMock(m_portal, m_session, portal, "portal.log");
    }

    // `base` with the buses started here, and no others.
    QProcessEnvironment environment(QProcessEnvironment base = QProcessEnvironment::systemEnvironment()) const
    {
        base.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        base.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir); // where "bus" is, or is not
        // An address that leads nowhere: the machine's own system bus is
        // not the test's.
        base.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"),
                    m_services & (Logind | SystemBus) ? m_system.address()
                                                      : QStringLiteral("unix:path=") + m_dir + "/no-system-bus");
        if (m_services & (Portal | SessionBus))
            base.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_session.address());
        return base;
    }

    // The same for this process, for code under test that runs in it.
    void applyToThisProcess() const
    {
        const QProcessEnvironment env = environment();
        for (const char *name : {"DBUS_SESSION_BUS_ADDRESS", "DBUS_SYSTEM_BUS_ADDRESS", "XDG_RUNTIME_DIR"}) {
            if (env.contains(QLatin1String(name)))
                qputenv(name, env.value(QLatin1String(name)).toUtf8());
            else
                qunsetenv(name);
        }
    }

    QList<LogindInhibitor> logindInhibitors()
    {
        QList<LogindInhibitor> out;
        const QDBusMessage reply = m_system.connection().call(QDBusMessage::createMethodCall(
            "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "ListInhibitors"));
        if (reply.type() != QDBusMessage::ReplyMessage) {
            qWarning() << "ListInhibitors:" << reply.errorMessage();
            return out;
        }
        const QDBusArgument list = reply.arguments().value(0).value<QDBusArgument>();
        list.beginArray();
        while (!list.atEnd()) {
            LogindInhibitor i;
            uint uid, pid;
            list.beginStructure();
            list >> i.what >> i.who >> i.why >> i.mode >> uid >> pid;
            list.endStructure();
            out << i;
        }
        list.endArray();
        return out;
    }

    QList<PortalInhibition> portalInhibitions()
    {
        QList<PortalInhibition> out;
        const QDBusMessage reply = m_session.connection().call(
            QDBusMessage::createMethodCall("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                           "org.freedesktop.DBus.Mock", "ListInhibitions"));
        if (reply.type() != QDBusMessage::ReplyMessage) {
            qWarning() << "ListInhibitions:" << reply.errorMessage();
            return out;
        }
        const QDBusArgument list = reply.arguments().value(0).value<QDBusArgument>();
        list.beginArray();
        while (!list.atEnd()) {
            PortalInhibition i;
            QDBusObjectPath handle;
            QString window;
            list.beginStructure();
            list >> handle >> window >> i.flags >> i.reason;
            list.endStructure();
            i.handle = handle.path();
            out << i;
        }
        list.endArray();
        return out;
    }

    // logind's announcement of a suspend (true) or of the resume (false).
    [[nodiscard]] bool prepareForSleep(bool start)
    {
        QDBusMessage signal = QDBusMessage::createMethodCall("org.freedesktop.login1", "/org/freedesktop/login1",
                                                             "org.freedesktop.DBus.Mock", "EmitSignal");
        signal << QString("org.freedesktop.login1.Manager") << QString("PrepareForSleep") << QString("b")
               << QVariant::fromValue(QVariantList{QVariant::fromValue(QDBusVariant(start))});
        return m_system.connection().call(signal).type() == QDBusMessage::ReplyMessage;
    }

    // What the mocks were asked, in order, one call or signal a line.
    QByteArray logindLog() const { return readLog("logind.log"); }
    QByteArray portalLog() const { return readLog("portal.log"); }

    // The logind mock's process: it holds the other end of each lock it hands out.
    qint64 logindPid() const { return m_logind.processId(); }

    PrivateBus &systemBus() { return m_system; }
    PrivateBus &sessionBus() { return m_session; }

private:
    bool startMock(QProcess &mock, PrivateBus &bus, QStringList arguments, const QString &log)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(arguments.first() == "--system" ? "DBUS_SYSTEM_BUS_ADDRESS" : "DBUS_SESSION_BUS_ADDRESS",
                   bus.address());
        mock.setProcessEnvironment(env);
        mock.setProgram(QStringLiteral("/usr/bin/python3"));
        mock.setArguments(QStringList{"-m", "dbusmock", "-l", QDir(m_dir).filePath(log)} + arguments);
        mock.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        mock.setStandardOutputFile(QProcess::nullDevice());
        endsWithTest(mock);
        mock.start();
        if (!mock.waitForStarted())
            return false;
        const QString name =
            arguments.first() == "--system" ? "org.freedesktop.login1" : "org.freedesktop.portal.Desktop";
        const QDeadlineTimer deadline(30000);
        while (!deadline.hasExpired() && mock.state() == QProcess::Running) {
            const QDBusReply<bool> owned = bus.connection().interface()->isServiceRegistered(name);
            if (owned.isValid() && owned.value())
                return true;
            QTest::qWait(50);
        }
        return false;
    }

    QByteArray readLog(const QString &name) const
    {
        QFile f(QDir(m_dir).filePath(name));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    QString m_dir;
    Services m_services;
    PrivateBus m_system;
    PrivateBus m_session;
    QProcess m_logind;
    QProcess m_portal;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(SleepServices::Services)
