/*
 * Checks the sentence functions directly, then runs the simulator as a child process and checks
 * what it sends through its terminal. The direct tests compare text with fixed expectations and
 * compare the track's reported motion with its positions. The process tests share a pattern: start
 * the program, wait for the path file where it announces its port, then read from that port or
 * send a signal. Each process test starts its own device, and those that need a path file use a
 * fresh temporary directory, so no test depends on another having run.
 */
#include "nmea.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <numbers>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

using namespace std::chrono;
using namespace std::chrono_literals;

namespace {

// The slave path the device wrote into `pathFile`, or "" if none came.
QString waitForPath(const QString &pathFile)
{
    // A missing file and one that is still empty are treated alike: both mean the device has not
    // announced its port yet, so the loop tries again every 20 ms for about five seconds.
    QString path;
    for (int waited = 0; waited < 5000 && path.isEmpty(); waited += 20) {
        QFile f(pathFile);
        if (f.open(QIODevice::ReadOnly))
            path = QString::fromUtf8(f.readAll()).trimmed();
        if (path.isEmpty())
            QTest::qWait(20);
    }
    return path;
}

// Everything the device sends until it closes the terminal (or 10 s pass).
QByteArray readUntilHangup(const QString &path, QProcess &device)
{
    // Non-blocking, so a silent device cannot hold read() past the deadline. O_NOCTTY keeps the
    // terminal from becoming the controlling terminal of the test process.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return "open failed";
    QByteArray data;
    const auto until = steady_clock::now() + 10s;
    while (steady_clock::now() < until) {
        // The poll only paces the loop, at most 50 ms a turn; its result is ignored because the
        // read below tells data, nothing yet and hang-up apart.
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 50);
        char buffer[4096];
        // After a hang-up Linux reports either end of file or an error such as EIO, so both end
        // the loop. EAGAIN and EINTR only mean that it should try again.
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0)
            data.append(buffer, n);
        else if (n == 0 || (errno != EAGAIN && errno != EINTR))
            break; // hung up: the master is closed
        device.waitForFinished(0);
    }
    ::close(fd);
    return data;
}

// Processor time a process has used so far, from /proc.
long long cpuTicks(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    // Fields after the command name, which is in parentheses and may hold spaces.
    const QByteArray text = stat.readAll();
    // Skipping the parenthesis and the space makes the state, field 3 of the line, index 0 here.
    // Fields 14 and 15, the user and system time, are therefore at 11 and 12. The last ')' is
    // sought because the name may itself contain one.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return fields.value(11).toLongLong() + fields.value(12).toLongLong(); // utime + stime
}

} // namespace

// Qt Test runs each private slot as a test and calls the slot of the same name ending in _data
// first, to fill the table of rows. The test body then runs once for each row.
class TestNmeaSim : public QObject {
    Q_OBJECT

private slots:
    void checksum_data();
    void checksum();
    void coordinates_data();
    void coordinates();
    void sentences_data();
    void sentences();
    void trackMovesAsReported();
    void writesThroughPty_data();
    void writesThroughPty();
    void endsCleanlyOnSignal_data();
    void endsCleanlyOnSignal();
    void rejectsBadOptions_data();
    void rejectsBadOptions();
};

void TestNmeaSim::checksum_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("valid");
    QTest::newRow("GGA") << QByteArray("$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47") << true;
    QTest::newRow("RMC") << QByteArray("$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A") << true;
    QTest::newRow("UTF-8 bytes") << QByteArray("$PSIM,Tromsø,æøå ÆØÅ*2B") << true;
    // The shortest line accepted: the XOR of no bytes is 0, and four characters is the lower
    // limit.
    QTest::newRow("empty body") << QByteArray("$*00") << true;
    QTest::newRow("wrong sum") << QByteArray("$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*46")
                               << false;
    // Same value as the valid RMC row, but the digits must be upper case, as sentence() writes
    // them.
    QTest::newRow("lower-case hex") << QByteArray(
                                           "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6a")
                                    << false;
    QTest::newRow("no dollar") << QByteArray("GPGGA,1*47") << false;
    // The star must be exactly three characters from the end, so a reader has to strip the line
    // end first.
    QTest::newRow("line end kept") << QByteArray("$*00\r\n") << false;
}

void TestNmeaSim::checksum()
{
    QFETCH(QByteArray, line);
    QFETCH(bool, valid);
    const std::string text = line.toStdString();
    QCOMPARE(nmea::checksumMatches(text), valid);
    if (valid) {
        // Valid lines also make the round trip: the body between '$' and '*' has to give back the
        // identical line.
        const auto star = text.rfind('*');
        QCOMPARE(nmea::sentence(text.substr(1, star - 1)), text);
    }
}

void TestNmeaSim::coordinates_data()
{
    QTest::addColumn<double>("degrees");
    QTest::addColumn<bool>("latitude");
    QTest::addColumn<QString>("field");
    QTest::newRow("north") << 69.6469 << true << "6938.8140,N";
    QTest::newRow("south") << -33.8688 << true << "3352.1280,S";
    QTest::newRow("east, padded to three digits") << 5.5 << false << "00530.0000,E";
    QTest::newRow("west") << -122.4194 << false << "12225.1640,W";
    // In ten-thousandths of a minute this is 35999999.994, which rounds to 36000000: exactly 60
    // degrees and no minutes left.
    QTest::newRow("minutes round up into degrees") << 59.99999999 << true << "6000.0000,N";
    // 0.6 of a ten-thousandth rounds up to 1. The degrees print as 000, so the letter alone shows
    // the side of the meridian.
    QTest::newRow("just west of Greenwich") << -0.000001 << false << "00000.0001,W";
}

void TestNmeaSim::coordinates()
{
    QFETCH(double, degrees);
    QFETCH(bool, latitude);
    QFETCH(QString, field);
    const std::string text = latitude ? nmea::latitudeField(degrees) : nmea::longitudeField(degrees);
    QCOMPARE(QString::fromStdString(text), field);
}

void TestNmeaSim::sentences_data()
{
    QTest::addColumn<qint64>("utcMs");
    QTest::addColumn<double>("latitude");
    QTest::addColumn<double>("longitude");
    QTest::addColumn<double>("altitude");
    QTest::addColumn<double>("knots");
    QTest::addColumn<double>("course");
    QTest::addColumn<QString>("gga");
    QTest::addColumn<QString>("rmc");

    // Milliseconds since the epoch fit a plain integer column, and they are finer than the printed
    // hundredths, so rows can test how the rest is cut off.
    const auto ms = [](sys_days day, milliseconds time) {
        return static_cast<qint64>(duration_cast<milliseconds>(day.time_since_epoch() + time).count());
    };
    QTest::newRow("course 359.96 is 0.0")
        << ms(2024y / 3 / 5, 7h + 8min + 9s + 250ms) << 69.6469 << 18.9612 << 2.4 << 10.2 << 359.96
        << "$GPGGA,070809.25,6938.8140,N,01857.6720,E,1,08,0.9,2.4,M,28.4,M,,*65"
        << "$GPRMC,070809.25,A,6938.8140,N,01857.6720,E,10.2,0.0,050324,,,A*6D";
    // The 999 ms must be cut to .99; rounding up would move the time to midnight and the date to
    // 010100. The row also covers a southern and a western position, a negative altitude, and a
    // course of 359.94, which rounds down to 359.9 and so needs no fold.
    QTest::newRow("last hundredth of a century")
        << ms(1999y / 12 / 31, 23h + 59min + 59s + 999ms) << -33.8688 << -1.0 / 6 << -3.0 << 0.0 << 359.94
        << "$GPGGA,235959.99,3352.1280,S,00010.0000,W,1,08,0.9,-3.0,M,28.4,M,,*4E"
        << "$GPRMC,235959.99,A,3352.1280,S,00010.0000,W,0.0,359.9,311299,,,A*5A";
}

void TestNmeaSim::sentences()
{
    QFETCH(qint64, utcMs);
    nmea::Fix fix;
    // Built from a fixed instant rather than the clock, so the expected sentences can be written
    // out in full, checksum included.
    fix.utc = system_clock::time_point(milliseconds(utcMs));
    QFETCH(double, latitude);
    QFETCH(double, longitude);
    QFETCH(double, altitude);
    QFETCH(double, knots);
    QFETCH(double, course);
    fix.latitude = latitude;
    fix.longitude = longitude;
    fix.altitude = altitude;
    fix.speedKnots = knots;
    fix.courseDegrees = course;
    QFETCH(QString, gga);
    QFETCH(QString, rmc);
    QCOMPARE(QString::fromStdString(nmea::gga(fix)), gga);
    QCOMPARE(QString::fromStdString(nmea::rmc(fix)), rmc);
}

void TestNmeaSim::trackMovesAsReported()
{
    const auto start = system_clock::now();
    const double metresPerDegree = 6371000.0 * std::numbers::pi / 180.0;
    // The courses at these times are 90, 165, 277.5 and 30 degrees, so the samples include a
    // westward leg, where the raw angle is negative.
    for (double t : {0.0, 100.0, 250.0, 400.0}) {
        const nmea::Fix a = nmea::track(start, t);
        const nmea::Fix b = nmea::track(start, t + 2.0);
        const double north = (b.latitude - a.latitude) * metresPerDegree;
        const double east =
            (b.longitude - a.longitude) * metresPerDegree * std::cos(a.latitude * std::numbers::pi / 180);
        // This is the straight chord, while the speed describes the arc. Over two seconds the boat
        // covers about 10.47 m and the two differ by less than a millimetre, far inside the 0.1 m
        // allowed.
        const double metres = std::hypot(north, east);
        // Distance over two seconds matches the speed, the course points where it went.
        QVERIFY2(std::fabs(metres - a.speedKnots * 1852.0 / 3600.0 * 2.0) < 0.1, qPrintable(QString::number(metres)));
        double bearing = std::atan2(east, north) * 180 / std::numbers::pi;
        if (bearing < 0)
            bearing += 360;
        // The remainder brings the difference into -180 to 180, so 359.5 against 0.5 counts as 1
        // degree and not 359. The boat turns 1.5 degrees in two seconds, and the chord points half
        // of that, 0.75, away from the starting course, hence the limit of 2.
        const double off = std::fabs(std::remainder(bearing - a.courseDegrees, 360.0));
        QVERIFY2(off < 2.0, qPrintable(QStringLiteral("bearing %1, course %2").arg(bearing).arg(a.courseDegrees)));
        QVERIFY(a.courseDegrees >= 0 && a.courseDegrees < 360);
        QVERIFY(a.speedKnots > 1 && a.speedKnots < 30);
    }
}

void TestNmeaSim::writesThroughPty_data()
{
    QTest::addColumn<QString>("eolOption");
    QTest::addColumn<QByteArray>("eol");
    QTest::addColumn<bool>("nonAscii");
    QTest::newRow("crlf") << "crlf" << QByteArray("\r\n") << false;
    QTest::newRow("lf") << "lf" << QByteArray("\n") << false;
    // Three sentences are expected per round instead of two, and the non-ASCII bytes must pass the
    // terminal unchanged for the checksum to match.
    QTest::newRow("cr, non-ASCII") << "cr" << QByteArray("\r") << true;
}

void TestNmeaSim::writesThroughPty()
{
    QFETCH(QString, eolOption);
    QFETCH(QByteArray, eol);
    QFETCH(bool, nonAscii);
    QTemporaryDir dir;
    const QString pathFile = dir.filePath("port");
    // Three rounds end the run by itself, which closes the terminal and lets the read below finish
    // before its deadline.
    QStringList args{"--count", "3", "--rate", "50", "--eol", eolOption, "--path-file", pathFile};
    if (nonAscii)
        args << "--non-ascii";
    QProcess device;
    device.start(NMEA_SIM_PATH, args);
    QVERIFY2(device.waitForStarted(), qPrintable(device.errorString()));
    // The port name is chosen at run time, so it has to come from the device. A timeout gives an
    // empty string, which fails the check that follows.
    const QString path = waitForPath(pathFile);
    QVERIFY(path.startsWith("/dev/"));

    // Opened after the device has begun writing: nothing may be lost.
    const QByteArray data = readUntilHangup(path, device);
    QVERIFY(device.waitForFinished(5000));
    QCOMPARE(device.exitStatus(), QProcess::NormalExit);
    QCOMPARE(device.exitCode(), 0);
    QVERIFY(device.readAllStandardOutput().contains(("Type this port into seriellogg: " + path).toUtf8()));

    QVERIFY2(data.endsWith(eol), data.right(8).toHex().constData());
    // Splitting on the last byte of the line end serves all three cases; with CRLF each piece
    // keeps its CR, which is checked and removed in the loop.
    QList<QByteArray> lines = data.split(eol.back());
    lines.removeLast(); // after the final line end
    const int perPair = nonAscii ? 3 : 2;
    QCOMPARE(lines.size(), 3 * perPair);
    for (int i = 0; i < lines.size(); ++i) {
        QByteArray line = lines[i];
        if (eol.size() == 2) {
            QVERIFY(line.endsWith(eol.front()));
            line.chop(1);
        }
        // Catches a wrong or doubled line end, such as a CR left over when only LF was asked for.
        QVERIFY2(!line.contains('\r') && !line.contains('\n'), line.constData());
        QVERIFY2(nmea::checksumMatches(line.toStdString()), line.constData());
        const char *expected = i % perPair == 0 ? "$GPGGA," : i % perPair == 1 ? "$GPRMC," : "$PSIM,Tromsø,";
        QVERIFY2(line.startsWith(expected), line.constData());
    }
    // Pairs a fiftieth of a second apart carry their own times.
    QVERIFY(lines[0].mid(7, 9) != lines[perPair].mid(7, 9));
}

void TestNmeaSim::endsCleanlyOnSignal_data()
{
    QTest::addColumn<int>("signal");
    QTest::addColumn<QString>("rate");
    QTest::newRow("SIGINT while waiting for the next second") << int(SIGINT) << "1";
    // With no reader the terminal's buffer fills at once: it must wait for
    // room without burning the processor, and still end on a signal.
    QTest::newRow("SIGTERM with the buffer full") << int(SIGTERM) << "100000";
}

void TestNmeaSim::endsCleanlyOnSignal()
{
    QFETCH(int, signal);
    QFETCH(QString, rate);
    QTemporaryDir dir;
    const QString pathFile = dir.filePath("port");
    QProcess device;
    // No --count is given, so the run has to be ended by the signal.
    device.start(NMEA_SIM_PATH, {"--rate", rate, "--path-file", pathFile});
    QVERIFY(device.waitForStarted());
    QVERIFY(!waitForPath(pathFile).isEmpty());
    // Lets start-up work pass and, at the high rate, gives the buffer time to fill before the
    // measurement begins.
    QTest::qWait(300);

    const auto before = cpuTicks(device.processId());
    const auto wallBefore = steady_clock::now();
    QTest::qWait(1000);
    // Ticks divided by ticks per second give seconds of processor time. With 100 ticks a second, a
    // one-second window allows fewer than 25; a busy loop would use nearly all 100.
    const double cpu = double(cpuTicks(device.processId()) - before) / double(::sysconf(_SC_CLK_TCK));
    // The real length of the window is measured because qWait may overrun on a loaded machine, and
    // the limit scales with it.
    const double wall = duration<double>(steady_clock::now() - wallBefore).count();
    QVERIFY2(cpu < 0.25 * wall, qPrintable(QStringLiteral("%1 s of processor in %2 s").arg(cpu).arg(wall)));

    ::kill(static_cast<pid_t>(device.processId()), signal);
    QVERIFY(device.waitForFinished(3000));
    // A process killed by the signal's default action would count as a crash here, so this holds
    // only if the device catches the signal and returns by itself.
    QCOMPARE(device.exitStatus(), QProcess::NormalExit);
    QCOMPARE(device.exitCode(), 0);
}

void TestNmeaSim::rejectsBadOptions_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::newRow("unknown eol") << QStringList{"--eol", "crcr"};
    QTest::newRow("zero rate") << QStringList{"--rate", "0"};
    QTest::newRow("rate not a number") << QStringList{"--rate", "fast"};
    QTest::newRow("negative count") << QStringList{"--count", "-1"};
    QTest::newRow("missing value") << QStringList{"--count"};
    QTest::newRow("unknown option") << QStringList{"--baud", "9600"};
}

void TestNmeaSim::rejectsBadOptions()
{
    QFETCH(QStringList, args);
    QProcess device;
    device.start(NMEA_SIM_PATH, args);
    QVERIFY(device.waitForFinished(5000));
    // Exit code 2 sets a rejected command line apart from success. The usage text must go to
    // standard error, and the empty standard output shows that no port was announced before the
    // options were refused.
    QCOMPARE(device.exitCode(), 2);
    QVERIFY(device.readAllStandardError().contains("usage: nmea-sim"));
    QVERIFY(device.readAllStandardOutput().isEmpty());
}

// Supplies a main() with a QCoreApplication, which qWait and QProcess can use without a display.
// The moc output is included after it because the Q_OBJECT class is declared in a source file, not
// a header.
QTEST_GUILESS_MAIN(TestNmeaSim)
#include "tst_nmea_sim.moc"
