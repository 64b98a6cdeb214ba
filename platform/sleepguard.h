// Keeps the computer from suspending for idleness while something records,
// and gives it a moment to save before a suspend that someone asked for.
//
// While held it asks the desktop's portal (org.freedesktop.portal.Inhibit,
// the Suspend flag), or logind for "idle" in mode "block" where no portal
// answers or the portal refuses; and logind for "sleep" in mode "delay", so
// that logind announces a suspend (PrepareForSleep) and waits, a few seconds
// at most, until that lock is let go. Without a session bus, a portal, a
// system bus or logind it does without them, silently. It reaches only buses
// that exist (it never starts one), connects off the calling thread after a
// short look whether the bus answers at all, and asks asynchronously with a
// time limit, so the caller never waits for a bus.
#pragma once

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>

class QDBusMessage;
class QThread;

namespace platform {

// The session bus as D-Bus finds it without starting one:
// DBUS_SESSION_BUS_ADDRESS, else the desktop's socket in XDG_RUNTIME_DIR;
// empty when there is neither.
QString sessionBusAddress();

class SleepGuard : public QObject {
    Q_OBJECT
public:
    // `who` names the program to logind.
    explicit SleepGuard(const QString &who, QObject *parent = nullptr);
    ~SleepGuard() override;

    // Holds off idle suspend, `why` the reason the desktop may show; again
    // with another reason replaces the hold. Returns at once.
    void hold(const QString &why);
    // Lets go of everything held, and of what is still being asked for as
    // soon as its answer comes.
    void release();
    bool isHeld() const { return m_held; }

    // Runs on this object's thread when the computer is about to sleep while
    // held; the system waits until it returns, a few seconds at most, so it
    // writes what must survive and returns. It must not throw.
    std::function<void()> beforeSleep;

private slots:
    void prepareForSleep(bool start, const QDBusMessage &message);
    void portalResponse(uint response, const QVariantMap &results, const QDBusMessage &message);

private:
    struct Lock {
        QDBusUnixFileDescriptor fd; // held while open
        quint64 askedIn = 0;        // the round of an answer still awaited
    };

    void connectBuses();
    void busesConnected();
    void take();
    void askPortal();
    void askLogind(const QString &what, const QString &mode, Lock &lock);
    void askLogindsName();
    void closePortalRequest(const QString &path);

    QString m_who;
    QString m_why;
    bool m_held = false;
    bool m_sleeping = false;
    // Counts holds and releases: an answer to an earlier one is let go.
    quint64 m_round = 0;

    QString m_connectionName;
    QThread *m_connector = nullptr;
    bool m_connected = false;
    QDBusConnection m_session;
    QDBusConnection m_system;
    QString m_logind; // the unique name of the logind that answered

    QString m_portalRequest; // the handle held, or expected
    bool m_portalAnswered = false;
    Lock m_idle;
    Lock m_delay;
};

} // namespace platform
