// Holding off idle suspend while recording, against logind and the desktop
// portal as python3-dbusmock makes them, on buses of the test's own: what
// is asked for and let go, a suspend announced and the resume after it, and
// machines without those services or with a bus that does not answer.
#include "busmocks.h"
#include "leftovers.h"
#include "sleepguard.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstring>
#include <memory>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using platform::SleepGuard;

namespace {

const QString kWho = QStringLiteral("seriellogg");
const QString kWhy = QStringLiteral("Opptak fra /dev/ttyUSB0 til /home/åse/gps.csv pågår");

// A socket that takes connections and never says a word, as a hung bus.
class SilentBus {
public:
    explicit SilentBus(const QString &path) : m_path(path)
    {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray name = QFile::encodeName(path);
        std::memcpy(address.sun_path, name.constData(), name.size());
        if (::bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == -1 || ::listen(m_fd, 8) == -1) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~SilentBus()
    {
        for (const int fd : {m_fd, m_client})
            if (fd != -1)
                ::close(fd);
    }
    bool listening() const { return m_fd != -1; }
    QString address() const { return QStringLiteral("unix:path=") + m_path; }

    // What a client has sent so far; takes the first connection.
    QByteArray received()
    {
        if (m_client == -1) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 0) == 1)
                m_client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        }
        char buffer[256];
        ssize_t n;
        while (m_client != -1 && (n = ::read(m_client, buffer, sizeof buffer)) > 0)
            m_received.append(buffer, n);
        return m_received;
    }
    // Whether the client has hung up.
    bool clientGone() const
    {
        char byte;
        return m_client != -1 && ::recv(m_client, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
    }

private:
    QString m_path;
    int m_fd = -1;
    int m_client = -1;
    QByteArray m_received;
};

QList<LogindInhibitor> sorted(QList<LogindInhibitor> list)
{
    std::sort(list.begin(), list.end(), [](const auto &a, const auto &b) { return a.what < b.what; });
    return list;
}

} // namespace

class TestSleepGuard : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    QByteArray m_mark;

private slots:
    void initTestCase()
    {
        QProcess probe;
        probe.start("/usr/bin/python3", {"-c", "import dbusmock"});
        if (QStandardPaths::findExecutable("dbus-daemon").isEmpty() || !probe.waitForFinished() ||
            probe.exitCode() != 0)
            QSKIP("dbus-daemon and python3-dbusmock are needed to stand in for logind and the portal "
                  "(Debian packages dbus and python3-dbusmock; tools/bootstrap.sh installs them)");
        m_mark = markChildren("SLEEPGUARD_TEST_RUN");
    }
    void init() { m_dir = std::make_unique<QTemporaryDir>(); }
    void cleanup()
    {
        m_dir.reset();
        QVERIFY2(leftovers(m_mark).isEmpty(), qPrintable(leftovers(m_mark).join('\n')));
    }

    // What is held while recording, by the services the machine has, and
    // that all of it is let go after.
    void heldThenReleased_data()
    {
        QTest::addColumn<int>("services");
        QTest::addColumn<QString>("portalParameters");
        QTest::addColumn<bool>("byPortal"); // else logind blocks idle
        QTest::addColumn<bool>("delayByLogind");
        using S = SleepServices;
        QTest::newRow("portal and logind") << int(S::Portal | S::Logind) << "" << true << true;
        QTest::newRow("the portal also answers with success")
            << int(S::Portal | S::Logind) << R"({"response": 0})" << true << true;
        QTest::newRow("the portal's backend refuses: logind blocks idle")
            << int(S::Portal | S::Logind) << R"({"response": 2})" << false << true;
        QTest::newRow("a session bus without a portal: logind blocks idle")
            << int(S::SessionBus | S::Logind) << "" << false << true;
        QTest::newRow("no session bus: logind blocks idle") << int(S::Logind) << "" << false << true;
        QTest::newRow("a system bus without logind: the portal alone")
            << int(S::Portal | S::SystemBus) << "" << true << false;
        QTest::newRow("no system bus: the portal alone") << int(S::Portal) << "" << true << false;
    }
    void heldThenReleased()
    {
        QFETCH(int, services);
        QFETCH(QString, portalParameters);
        QFETCH(bool, byPortal);
        QFETCH(bool, delayByLogind);
        SleepServices mocks(m_dir->path());
        QVERIFY(mocks.start(SleepServices::Services(services), portalParameters));
        mocks.applyToThisProcess();
        const bool logind = services & SleepServices::Logind;
        const bool portal = services & SleepServices::Portal;

        QList<LogindInhibitor> expected;
        if (!byPortal)
            expected << LogindInhibitor{"idle", kWho, kWhy, "block"};
        if (delayByLogind)
            expected << LogindInhibitor{"sleep", kWho, kWhy, "delay"};
        const auto openFiles = [] { return QDir("/proc/self/fd").count(); };
        const auto before = openFiles();
        {
            SleepGuard guard(kWho);
            guard.hold(kWhy);
            QVERIFY(guard.isHeld());
            if (logind)
                QTRY_COMPARE(sorted(mocks.logindInhibitors()), expected);
            if (byPortal) {
                QTRY_COMPARE(mocks.portalInhibitions().size(), 1);
                const PortalInhibition held = mocks.portalInhibitions().value(0);
                QCOMPARE(held.flags, 4u); // suspend
                QCOMPARE(held.reason, kWhy);
            } else if (portal) {
                QTRY_VERIFY(mocks.portalInhibitions().isEmpty()); // refused, and closed
                QVERIFY(mocks.portalLog().contains("Close"));
            }

            guard.release();
            QVERIFY(!guard.isHeld());
            if (logind)
                QTRY_COMPARE(mocks.logindInhibitors(), QList<LogindInhibitor>());
            if (portal)
                QTRY_VERIFY(mocks.portalInhibitions().isEmpty());
        }
        // Nothing of it is asked for again, and its connections are closed.
        if (logind)
            QCOMPARE(mocks.logindLog().count("Inhibit \""), expected.size());
        QTRY_COMPARE(openFiles(), before);
    }

    // A hold given up before the buses are even reached takes nothing; one
    // let go while its answers are on their way lets them go when they come;
    // a new reason replaces the old.
    void answersThatComeLate()
    {
        SleepServices mocks(m_dir->path());
        QVERIFY(mocks.start(SleepServices::Portal | SleepServices::Logind));
        mocks.applyToThisProcess();
        SleepGuard guard(kWho);
        guard.hold("A");
        guard.release();
        guard.hold("B");
        QTRY_COMPARE(mocks.logindInhibitors(), (QList<LogindInhibitor>{{"sleep", kWho, "B", "delay"}}));
        QTRY_COMPARE(mocks.portalInhibitions().size(), 1);
        QCOMPARE(mocks.portalInhibitions().value(0).reason, QString("B"));
        QVERIFY(!mocks.logindLog().contains("\"A\""));

        // No answer is taken in between: each arrives after its release.
        guard.release();
        guard.hold("C");
        guard.release();
        QTRY_VERIFY(mocks.logindLog().contains("\"C\"") && mocks.portalLog().contains("\"C\""));
        QTRY_VERIFY(mocks.logindInhibitors().isEmpty());
        QTRY_VERIFY(mocks.portalInhibitions().isEmpty());

        guard.hold("D");
        QTRY_COMPARE(mocks.portalInhibitions().size(), 1);
        guard.hold("E");
        QTRY_COMPARE(mocks.logindInhibitors(), (QList<LogindInhibitor>{{"sleep", kWho, "E", "delay"}}));
        QTRY_COMPARE(mocks.portalInhibitions().size(), 1);
        QTRY_COMPARE(mocks.portalInhibitions().value(0).reason, QString("E"));
    }

    // logind announces a suspend: what must survive is written while the
    // delay lock still holds it off, then the lock is let go; after the
    // resume it is taken again. Only logind is listened to.
    void aSuspendAnnounced()
    {
        SleepServices mocks(m_dir->path());
        QVERIFY(mocks.start(SleepServices::Portal | SleepServices::Logind));
        mocks.applyToThisProcess();
        SleepGuard guard(kWho);
        int calls = 0;
        QList<LogindInhibitor> heldMeanwhile;
        guard.beforeSleep = [&] {
            ++calls;
            heldMeanwhile = mocks.logindInhibitors();
        };
        guard.hold(kWhy);
        const LogindInhibitor delay{"sleep", kWho, kWhy, "delay"};
        QTRY_COMPARE(mocks.logindInhibitors(), QList<LogindInhibitor>{delay});
        QTRY_COMPARE(mocks.portalInhibitions().size(), 1);

        // Anyone may send the signal on a system bus.
        QDBusMessage stranger =
            QDBusMessage::createSignal("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep");
        stranger << true;
        QVERIFY(mocks.systemBus().connection().send(stranger));
        QVERIFY(mocks.prepareForSleep(true));
        QTRY_VERIFY(mocks.logindInhibitors().isEmpty());
        QCOMPARE(calls, 1);
        QCOMPARE(heldMeanwhile, QList<LogindInhibitor>{delay});
        QCOMPARE(mocks.portalInhibitions().size(), 1); // idle suspend is still held off

        QVERIFY(mocks.prepareForSleep(false));
        QTRY_COMPARE(mocks.logindInhibitors(), QList<LogindInhibitor>{delay});
        QVERIFY(mocks.prepareForSleep(true));
        QTRY_COMPARE(calls, 2);
        QTRY_VERIFY(mocks.logindInhibitors().isEmpty());
        QVERIFY(mocks.prepareForSleep(false));
        QTRY_COMPARE(mocks.logindInhibitors(), QList<LogindInhibitor>{delay});

        // Not recording: nothing to write, nothing held.
        guard.release();
        QTRY_VERIFY(mocks.logindInhibitors().isEmpty());
        QVERIFY(mocks.prepareForSleep(true));
        QVERIFY(mocks.prepareForSleep(false));
        QTest::qWait(200);
        QCOMPARE(calls, 2);
        QVERIFY(mocks.logindInhibitors().isEmpty());
    }

    // Without the services, or with a bus that never answers, holding and
    // letting go return at once and leave nothing behind; no bus is started
    // (an X display is there to tempt D-Bus into starting one).
    void withoutServices_data()
    {
        QTest::addColumn<QString>("hung"); // the bus that never answers
        QTest::newRow("no buses at all") << "";
        QTest::newRow("a session bus that never answers") << "DBUS_SESSION_BUS_ADDRESS";
        QTest::newRow("a system bus that never answers") << "DBUS_SYSTEM_BUS_ADDRESS";
    }
    void withoutServices()
    {
        QFETCH(QString, hung);
        SleepServices none(m_dir->path());
        QVERIFY(none.start(SleepServices::None));
        none.applyToThisProcess();
        SilentBus silent(m_dir->filePath("silent"));
        QVERIFY(silent.listening());
        if (!hung.isEmpty())
            qputenv(hung.toLatin1(), silent.address().toUtf8());

        QProcess xvfb;
        const QByteArray display = qgetenv("DISPLAY");
        if (!QStandardPaths::findExecutable("Xvfb").isEmpty()) {
            xvfb.setStandardErrorFile(QProcess::nullDevice());
            endsWithTest(xvfb);
            xvfb.start("Xvfb", {"-displayfd", "1", "-nolisten", "tcp"});
            QVERIFY(xvfb.waitForStarted());
            QTRY_VERIFY_WITH_TIMEOUT(xvfb.canReadLine(), 10000);
            qputenv("DISPLAY", ":" + xvfb.readLine().trimmed());
        }
        const auto restore = qScopeGuard([&] {
            qputenv("DISPLAY", display);
            PrivateBus::stop(xvfb);
        });

        QElapsedTimer life;
        life.start();
        {
            SleepGuard guard(kWho);
            guard.hold(kWhy);
            QVERIFY(guard.isHeld());
            if (!hung.isEmpty()) {
                // The bus is being asked while this thread goes on.
                QTRY_VERIFY(silent.received().contains("AUTH"));
                QVERIFY(!silent.clientGone());
            }
            guard.release();
            QVERIFY(!guard.isHeld());
            guard.hold(kWhy);
        }
        if (!hung.isEmpty()) {
            QVERIFY(silent.clientGone());
            // Not a measure of speed: D-Bus itself would wait 25 s for the
            // greeting, and the program's end with it.
            QVERIFY2(life.elapsed() < 15000, qPrintable(QString::number(life.elapsed())));
        }
        QVERIFY2(leftovers(m_mark, {xvfb.processId()}).isEmpty(),
                 qPrintable(leftovers(m_mark, {xvfb.processId()}).join('\n')));
    }
};

QTEST_GUILESS_MAIN(TestSleepGuard)
#include "tst_sleepguard.moc"
