#include "sleepguard.h"

#include "posix.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDeadlineTimer>
#include <QScopeGuard>
#include <QThread>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform {

namespace {

const QString kPortal = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kPortalInhibit = QStringLiteral("org.freedesktop.portal.Inhibit");
const QString kPortalRequest = QStringLiteral("org.freedesktop.portal.Request");
const QString kLogind = QStringLiteral("org.freedesktop.login1");
const QString kLogindPath = QStringLiteral("/org/freedesktop/login1");
const QString kLogindManager = QStringLiteral("org.freedesktop.login1.Manager");
const QString kNoReply = QStringLiteral("org.freedesktop.DBus.Error.NoReply");

constexpr uint kInhibitSuspend = 4;
// The portal refuses longer reasons.
constexpr int kMaxReason = 256;
// How long a bus may take to answer a greeting before it counts as hung;
// waited on the connecting thread only.
constexpr std::chrono::milliseconds kGreeting{2000};
// How long a call may go unanswered; the caller never waits for it.
constexpr int kAnswerMs = 10000;

std::atomic<int> guards{0};

bool isSocket(const QByteArray &path)
{
    struct stat st {};
    return ::stat(path.constData(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// A path as a D-Bus address writes it.
QString addressValue(const QByteArray &bytes)
{
    QString out;
    for (const char c : bytes) {
        if (std::isalnum(static_cast<unsigned char>(c)) || (c && std::strchr("-_/.\\*", c)))
            out += QLatin1Char(c);
        else
            out += QStringLiteral("%%1").arg(static_cast<unsigned char>(c), 2, 16, QLatin1Char('0'));
    }
    return out;
}

QString systemBusAddress()
{
    const QByteArray given = qgetenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (!given.isEmpty())
        return QString::fromUtf8(given);
    const QByteArray standard = "/run/dbus/system_bus_socket";
    return isSocket(standard) ? QStringLiteral("unix:path=") + addressValue(standard) : QString();
}

// Whether something greets at a Unix socket named by `path` (or an abstract
// name) within kGreeting: a bus that does not would hold a connecting
// thread, and the toolkit's D-Bus thread with it, for 25 seconds.
bool greets(const QByteArray &name, bool abstract)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t offset = abstract ? 1 : 0;
    if (name.size() + offset >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path + offset, name.constData(), name.size());
    const auto length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + name.size() + (abstract ? 0 : 1));

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd == -1)
        return false;
    const auto closing = qScopeGuard([fd] { ::close(fd); });
    // A full backlog (EAGAIN) is a bus that does not keep up either.
    if (retryOnEintr([&] { return ::connect(fd, reinterpret_cast<const sockaddr *>(&address), length); }) == -1)
        return false;
    // The authentication every client starts with; any answer will do.
    QByteArray hello("\0AUTH EXTERNAL ", 15);
    hello += QByteArray::number(::getuid()).toHex() + "\r\n";
    if (retryOnEintr([&] { return ::send(fd, hello.constData(), hello.size(), MSG_NOSIGNAL); }) != hello.size())
        return false;
    const QDeadlineTimer deadline(kGreeting);
    QByteArray answer;
    while (!answer.contains("\r\n")) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(deadline.remainingTime()));
        if (ready == -1 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        char buffer[256];
        const ssize_t n = retryOnEintr([&] { return ::read(fd, buffer, sizeof buffer); });
        if (n <= 0)
            return false;
        answer.append(buffer, n);
    }
    return true;
}

// The first of the address's Unix sockets that greets, or nothing. Other
// transports are not used: none of them is how a desktop reaches its buses.
QString greetingAddress(const QString &address)
{
    for (const QString &entry : address.split(u';', Qt::SkipEmptyParts)) {
        if (!entry.startsWith(QLatin1String("unix:")))
            continue;
        for (const QString &pair : entry.mid(5).split(u',')) {
            const QString key = pair.section(u'=', 0, 0);
            if ((key == QLatin1String("path") || key == QLatin1String("abstract")) &&
                greets(QByteArray::fromPercentEncoding(pair.section(u'=', 1).toUtf8()),
                       key == QLatin1String("abstract")))
                return entry;
        }
    }
    return {};
}

QDBusConnection connectTo(const QString &address, const QString &name)
{
    const QString reachable = address.isEmpty() ? QString() : greetingAddress(address);
    if (reachable.isEmpty())
        return QDBusConnection(QString());
    QDBusConnection bus = QDBusConnection::connectToBus(reachable, name);
    if (!bus.isConnected())
        QDBusConnection::disconnectFromBus(name);
    return bus;
}

// Cut where the portal takes it, not inside a character.
QString portalReason(const QString &why)
{
    if (why.size() <= kMaxReason)
        return why;
    return why.left(why.at(kMaxReason - 1).isHighSurrogate() ? kMaxReason - 1 : kMaxReason);
}

} // namespace

QString sessionBusAddress()
{
    const QByteArray given = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    if (!given.isEmpty())
        return QString::fromUtf8(given);
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && isSocket(runtime + "/bus"))
        return QStringLiteral("unix:path=") + addressValue(runtime + "/bus");
    return {};
}

SleepGuard::SleepGuard(const QString &who, QObject *parent)
    : QObject(parent), m_who(who), m_connectionName(QStringLiteral("sleepguard%1").arg(++guards)), m_session(QString()),
      m_system(QString())
{
}

SleepGuard::~SleepGuard()
{
    // At most the time limits of the two greetings.
    if (m_connector)
        m_connector->wait();
    release();
    QDBusConnection::disconnectFromBus(m_connectionName + QStringLiteral("session"));
    QDBusConnection::disconnectFromBus(m_connectionName + QStringLiteral("system"));
}

void SleepGuard::hold(const QString &why)
{
    if (m_held && why == m_why)
        return;
    release();
    m_held = true;
    m_why = why;
    ++m_round;
    if (m_connected)
        take();
    else if (!m_connector)
        connectBuses();
}

void SleepGuard::release()
{
    if (!m_held)
        return;
    m_held = false;
    ++m_round;
    // One still unanswered is closed when its answer comes.
    if (m_portalAnswered)
        closePortalRequest(m_portalRequest);
    m_portalRequest.clear();
    m_portalAnswered = false;
    m_idle = Lock();
    m_delay = Lock();
}

void SleepGuard::connectBuses()
{
    const QString session = sessionBusAddress();
    const QString system = systemBusAddress();
    // Connecting waits for the bus: never on this thread. This object's
    // buses are left alone here until the thread has finished.
    m_connector = QThread::create([this, session, system] {
        m_session = connectTo(session, m_connectionName + QStringLiteral("session"));
        m_system = connectTo(system, m_connectionName + QStringLiteral("system"));
        // From any sender, and any request's path: naming the sender would
        // make the toolkit look up its owner and wait for the answer. The
        // senders and paths are checked on arrival.
        m_system.connect(QString(), kLogindPath, kLogindManager, QStringLiteral("PrepareForSleep"), this,
                         SLOT(prepareForSleep(bool, QDBusMessage)));
        m_session.connect(QString(), QString(), kPortalRequest, QStringLiteral("Response"), this,
                          SLOT(portalResponse(uint, QVariantMap, QDBusMessage)));
    });
    m_connector->setParent(this);
    connect(m_connector, &QThread::finished, this, &SleepGuard::busesConnected);
    m_connector->start();
}

void SleepGuard::busesConnected()
{
    m_connector->deleteLater();
    m_connector = nullptr;
    m_connected = true;
    if (m_held)
        take();
}

void SleepGuard::take()
{
    if (m_session.isConnected())
        askPortal();
    else
        askLogind(QStringLiteral("idle"), QStringLiteral("block"), m_idle);
    askLogind(QStringLiteral("sleep"), QStringLiteral("delay"), m_delay);
}

void SleepGuard::askPortal()
{
    // The handle is known before the answer, so that a Response that comes
    // first is recognised: a portal whose backend refuses says so there.
    static int requests = 0;
    const QString token = QStringLiteral("sleepguard%1").arg(++requests);
    QString sender = m_session.baseService().mid(1);
    sender.replace(u'.', u'_');
    const QString expected = kPortalPath + QStringLiteral("/request/") + sender + u'/' + token;
    m_portalRequest = expected;

    QDBusMessage call = QDBusMessage::createMethodCall(kPortal, kPortalPath, kPortalInhibit, QStringLiteral("Inhibit"));
    call << QString() << kInhibitSuspend
         << QVariantMap{{QStringLiteral("handle_token"), token}, {QStringLiteral("reason"), portalReason(m_why)}};
    auto *watcher = new QDBusPendingCallWatcher(m_session.asyncCall(call, kAnswerMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, expected, round = m_round] {
        watcher->deleteLater();
        const QDBusMessage reply = watcher->reply();
        const bool wanted = round == m_round && m_portalRequest == expected;
        if (reply.type() != QDBusMessage::ReplyMessage) {
            // Too late is not never: what it may still grant is let go.
            if (reply.errorName() == kNoReply)
                closePortalRequest(expected);
            if (wanted) {
                m_portalRequest.clear();
                askLogind(QStringLiteral("idle"), QStringLiteral("block"), m_idle);
            }
            return;
        }
        const QString handle = reply.arguments().value(0).value<QDBusObjectPath>().path();
        if (wanted) {
            m_portalRequest = handle;
            m_portalAnswered = true;
        } else {
            closePortalRequest(handle);
        }
    });
}

void SleepGuard::portalResponse(uint response, const QVariantMap &, const QDBusMessage &message)
{
    // Success needs nothing; a refusal (its backend cannot inhibit suspend)
    // leaves it to logind.
    if (response == 0 || !m_held || message.path() != m_portalRequest)
        return;
    if (m_portalAnswered)
        closePortalRequest(m_portalRequest);
    m_portalRequest.clear();
    m_portalAnswered = false;
    askLogind(QStringLiteral("idle"), QStringLiteral("block"), m_idle);
}

void SleepGuard::closePortalRequest(const QString &path)
{
    if (path.isEmpty())
        return;
    QDBusMessage close = QDBusMessage::createMethodCall(kPortal, path, kPortalRequest, QStringLiteral("Close"));
    close.setAutoStartService(false);
    m_session.send(close);
}

void SleepGuard::askLogind(const QString &what, const QString &mode, Lock &lock)
{
    if (!m_system.isConnected() || lock.fd.isValid() || lock.askedIn == m_round)
        return;
    lock.askedIn = m_round;
    QDBusMessage call = QDBusMessage::createMethodCall(kLogind, kLogindPath, kLogindManager, QStringLiteral("Inhibit"));
    call << what << m_who << m_why << mode;
    auto *watcher = new QDBusPendingCallWatcher(m_system.asyncCall(call, kAnswerMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, &lock, round = m_round] {
        // An unwanted lock closes with the last copy of the answer, the
        // watcher's.
        watcher->deleteLater();
        if (round != m_round)
            return;
        lock.askedIn = 0;
        const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *watcher;
        if (reply.isError() || (&lock == &m_delay && m_sleeping))
            return;
        lock.fd = reply.value();
        askLogindsName();
    });
}

void SleepGuard::askLogindsName()
{
    // Its name on the bus tells logind's signals from anyone's. Asked of the
    // bus: Qt 6.8 no longer gives a reply's sender.
    QDBusMessage call =
        QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                       QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetNameOwner"));
    call << kLogind;
    auto *watcher = new QDBusPendingCallWatcher(m_system.asyncCall(call, kAnswerMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher] {
        watcher->deleteLater();
        const QDBusPendingReply<QString> owner = *watcher;
        if (!owner.isError())
            m_logind = owner.value();
    });
}

void SleepGuard::prepareForSleep(bool start, const QDBusMessage &message)
{
    if (message.service() != m_logind)
        return;
    m_sleeping = start;
    if (!m_held)
        return;
    if (start) {
        if (beforeSleep)
            beforeSleep();
        m_delay.fd = QDBusUnixFileDescriptor();
    } else {
        askLogind(QStringLiteral("sleep"), QStringLiteral("delay"), m_delay);
    }
}

} // namespace platform
