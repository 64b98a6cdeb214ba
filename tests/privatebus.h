// A D-Bus bus of a test's own: one dbus-daemon on a socket path of the
// test's choosing, ended with the object.
#pragma once

#include "leftovers.h"

#include <QDBusConnection>
#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>

#include <memory>

// One dbus-daemon listening on a socket path of the test's choosing, with
// nothing to start on demand, so no service of the machine ever runs on it.
class PrivateBus {
public:
    explicit PrivateBus(const QString &socketPath) : m_socket(socketPath) {}
    PrivateBus(const PrivateBus &) = delete;
    PrivateBus &operator=(const PrivateBus &) = delete;
    ~PrivateBus()
    {
        if (m_connection)
            QDBusConnection::disconnectFromBus(m_name);
        stop(m_daemon);
    }

    [[nodiscard]] bool start()
    {
        const QString config = m_socket + QStringLiteral(".conf");
        QFile file(config);
        if (!file.open(QIODevice::WriteOnly))
            return false;
        file.write(QStringLiteral(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=%1</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)")
                       .arg(m_socket)
                       .toUtf8());
        file.close();
        m_daemon.setProgram(QStringLiteral("dbus-daemon"));
        m_daemon.setArguments({"--config-file=" + config, "--nofork", "--print-address=1"});
        m_daemon.setStandardErrorFile(QProcess::nullDevice());
        endsWithTest(m_daemon);
        m_daemon.start();
        if (!m_daemon.waitForStarted())
            return false;
        const QDeadlineTimer deadline(10000);
        while (!m_daemon.canReadLine() && !deadline.hasExpired())
            m_daemon.waitForReadyRead(100);
        m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
        return !m_address.isEmpty();
    }

    QString address() const { return m_address; }
    const QString &socket() const { return m_socket; }

    // The test's own connection to it.
    QDBusConnection connection()
    {
        if (!m_connection) {
            m_name = QStringLiteral("test:") + m_socket;
            m_connection = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(m_address, m_name));
        }
        return *m_connection;
    }

    // Ends a process of the test's, politely first.
    static void stop(QProcess &process)
    {
        if (process.state() == QProcess::NotRunning)
            return;
        process.terminate();
        if (!process.waitForFinished(5000)) {
            process.kill();
            process.waitForFinished();
        }
    }

private:
    QString m_socket;
    QString m_address;
    QString m_name;
    QProcess m_daemon;
    std::unique_ptr<QDBusConnection> m_connection;
};
