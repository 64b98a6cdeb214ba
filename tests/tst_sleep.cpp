// While a recording runs the computer does not suspend for idleness, and a
// suspend that someone asks for waits until every line received is on the
// disk: the window, the real component on a pseudo-terminal and the real
// file, against logind and the desktop portal as python3-dbusmock makes them
// on buses of the test's own.
#include "busmocks.h"
#include "capturefixture.h"

#include <QListWidget>
#include <QRegularExpression>
#include <QScopeGuard>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

class TestSleep : public QObject, CaptureFixture {
    Q_OBJECT

    std::unique_ptr<SleepServices> services;
    QString file;

    void startServices(SleepServices::Services which)
    {
        services = std::make_unique<SleepServices>(dir->path());
        QVERIFY2(services->start(which), "python3-dbusmock could not start its services");
        // Read by the window's guard when it first holds.
        services->applyToThisProcess();
        QVERIFY(showMainWindow(form));
    }

    QString reason() const { return "Tar opp linjer fra " + QString::fromStdString(pty->path()) + " til " + file; }

private slots:
    void initTestCase()
    {
        QProcess probe;
        probe.start("/usr/bin/python3", {"-c", "import dbusmock"});
        if (!probe.waitForFinished() || probe.exitCode() != 0)
            QSKIP("python3-dbusmock is needed for logind and the portal (tools/bootstrap.sh installs it)");
        prepareSuite();
    }
    void init()
    {
        openTest(false);
        file = dir->filePath("gps.csv");
    }
    void cleanup()
    {
        closeTest();
        services.reset();
    }

    // Held from Start until the recording no longer runs, however it ends;
    // through the portal where one answers, else logind's idle lock.
    void heldWhileRecording_data()
    {
        QTest::addColumn<bool>("portal");
        QTest::addColumn<QString>("end");
        QTest::newRow("the portal; Stopp") << true << "stopp";
        QTest::newRow("the portal; Lukk") << true << "lukk";
        QTest::newRow("the portal; the recording stops by itself") << true << "self";
        QTest::newRow("no portal; Stopp") << false << "stopp";
    }
    void heldWhileRecording()
    {
        QFETCH(bool, portal);
        QFETCH(QString, end);
        startServices(portal ? SleepServices::Logind | SleepServices::Portal : SleepServices::Logind);
        chooseAndStart(*form, QString::fromStdString(pty->path()), "9600", file);
        QVERIFY(T);
        const LogindInhibitor delay{"sleep", "seriellogg", reason(), "delay"};
        const LogindInhibitor idle{"idle", "seriellogg", reason(), "block"};
        if (portal) {
            QTRY_COMPARE(services->portalInhibitions().size(), 1);
            QCOMPARE(services->portalInhibitions().value(0).flags, 4u); // suspend
            QCOMPARE(services->portalInhibitions().value(0).reason, reason());
            QTRY_COMPARE(services->logindInhibitors(), QList<LogindInhibitor>{delay});
        } else {
            QTRY_COMPARE(services->logindInhibitors().size(), 2);
            QVERIFY(services->logindInhibitors().contains(idle));
            QVERIFY(services->logindInhibitors().contains(delay));
        }

        if (end == "stopp") {
            form->Button3Click(nullptr);
        } else if (end == "lukk") {
            form->close();
        } else {
            QVERIFY(QFile::remove(file));
            QTRY_VERIFY_WITH_TIMEOUT(form->panelText().startsWith("Opptaket stoppet: "), 5000);
        }
        QTRY_VERIFY(services->logindInhibitors().isEmpty());
        if (portal)
            QTRY_VERIFY(services->portalInhibitions().isEmpty());
    }

    // A suspend someone asks for: the lines received are written and synced
    // before the delay lock goes, which is taken again after the resume; the
    // recording goes on.
    void savedBeforeSleep()
    {
        startServices(SleepServices::Logind | SleepServices::Portal);
        chooseAndStart(*form, QString::fromStdString(pty->path()), "9600", file);
        const LogindInhibitor delay{"sleep", "seriellogg", reason(), "delay"};
        QTRY_COMPARE(services->logindInhibitors(), QList<LogindInhibitor>{delay});
        QVERIFY(pty->write("$GPGGA,1\r\n$GPRMC,1\r\n"));
        QTRY_COMPARE(form->ListBox1->count(), 2);
        QCOMPARE(fileBytes(file), QByteArray()); // less than a block, still in memory
        // A line that goes on arriving keeps the port from falling silent,
        // which would write those lines too; from a thread of its own, as
        // the window's waits while the recordings save.
        std::atomic<bool> dribbling{true};
        std::thread dribble([&] {
            while (dribbling) {
                pty->write("x");
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        const auto stopDribbling = [&] {
            dribbling = false;
            if (dribble.joinable())
                dribble.join();
        };
        const auto atEnd = qScopeGuard(stopDribbling);

        QVERIFY(services->prepareForSleep(true));
        QTRY_VERIFY(services->logindInhibitors().isEmpty());
        QCOMPARE(fileBytes(file), QByteArray("$GPGGA,1\r\n$GPRMC,1\r\n"));
        stopDribbling();
        QVERIFY(pty->write("\r\n"));

        QVERIFY(services->prepareForSleep(false));
        QTRY_COMPARE(services->logindInhibitors(), QList<LogindInhibitor>{delay});
        QVERIFY(pty->write("$GPGGA,2\r\n"));
        QTRY_COMPARE(lastRow(form->ListBox1), QString("$GPGGA,2"));
        form->close();
        const QByteArray bytes = fileBytes(file);
        QVERIFY2(QRegularExpression("^\\$GPGGA,1\r\n\\$GPRMC,1\r\nx*\r\n\\$GPGGA,2\r\n$").match(bytes).hasMatch(),
                 bytes.toHex(' ').constData());
    }
};

QTEST_MAIN(TestSleep)
#include "tst_sleep.moc"
