#include "asnobody.h"
#include "codepage.h"
#include "comport.h"
#include "linesplitter.h"
#include "pseudoterminal.h"
#include "termios2.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <clocale>
#include <csignal>
#include <cstring>
#include <future>
#include <string_view>
#include <thread>
#include <vector>

#include <grp.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>

using namespace std::chrono_literals;
using ACOMPORTLib_TLB::IComPort;
using platform::HRESULT;

namespace {

// The time-out is kept apart from the status because a read that the watchdog ended can still
// succeed: Close turns an unfinished line into a line, so hr may be S_OK although the limit was
// passed.
struct ReadResult {
    HRESULT hr = platform::E_FAIL;
    QString line;
    bool timedOut = false;
};

// A ReadString that cannot hang the suite: past the limit the port is
// closed, which must wake it.
ReadResult readLine(IComPort &port, std::chrono::milliseconds limit = 5s)
{
    // The port is captured by reference and must outlive the task. It does, since both ways out of
    // this function call get(), which returns only after ReadString has.
    auto reading = std::async(std::launch::async, [&port] {
        std::u16string text;
        const HRESULT hr = port.ReadString(&text);
        return ReadResult{hr, QString::fromStdU16String(text), false};
    });
    if (reading.wait_for(limit) == std::future_status::timeout) {
        // Close has to come before get(), which has no limit of its own and would wait for as long
        // as ReadString does. The mark is set afterwards, because the task itself always returns
        // false for timedOut.
        port.Close();
        ReadResult result = reading.get();
        result.timedOut = true;
        return result;
    }
    return reading.get();
}

// What ReadPart hands over, as "part:<text>", "line:<text>", "gone", "back",
// "held" or "nothing"; "failed" on a failing status. `bytes`: what
// ReadPartBytes hands over, each byte as the Latin-1 character of its value.
QString partOf(IComPort &port, int32_t milliseconds, bool bytes = false)
{
    std::u16string text;
    std::string raw;
    int32_t result = -1;
    if (platform::Failed(bytes ? port.ReadPartBytes(milliseconds, &raw, &result)
                               : port.ReadPart(milliseconds, &text, &result)))
        return "failed";
    const QString t = bytes ? QString::fromLatin1(raw) : QString::fromStdU16String(text);
    switch (result) {
    case ACOMPORTLib_TLB::rpPart:
        return "part:" + t;
    case ACOMPORTLib_TLB::rpLineEnd:
        return "line:" + t;
    case ACOMPORTLib_TLB::rpPortGone:
        return "gone";
    case ACOMPORTLib_TLB::rpPortBack:
        return "back";
    case ACOMPORTLib_TLB::rpPortHeld:
        return "held";
    default:
        return "nothing";
    }
}

// Bytes as the system's code page reads them; what a device's bytes must
// become, whatever the code page makes of those it cannot decode.
QString decoded(std::string_view bytes)
{
    // The expected text depends on the locale the tests run under, so tests with undecodable bytes
    // get it from here instead of spelling it out. Each call has a decoder of its own, so nothing
    // from an earlier call carries over.
    platform::CodePage codePage(platform::systemCodePage());
    std::u16string text;
    codePage.decode(bytes, text);
    return QString::fromStdU16String(text);
}

// Reads the code as it stands now, and the next call on the port may replace it: in unopenedPort
// it goes from kNoDevice after Open to kNotOpen after the read that follows.
int32_t lastError(IComPort &port)
{
    int32_t code = -1;
    port.Get_LastError(&code);
    return code;
}

// Looks up the text for the code the port holds at this moment, so it must come before any further
// call on the port that could set another one.
QString lastDescription(IComPort &port)
{
    std::u16string text;
    port.GetErrorDescription(lastError(port), &text);
    return QString::fromStdU16String(text);
}

// The status of Open is dropped on purpose of use: Open returns S_OK for a missing device too, so
// each caller checks lastError. The caller is the sole owner, and dropping the pointer gives the
// port up. A temporary, as in lastError(*openPort(path)), opens and releases it within one
// statement.
std::shared_ptr<IComPort> openPort(const QString &path, int32_t speed = 115200)
{
    auto port = comport::makeComPort();
    port->Set_Device(path.toStdU16String());
    port->Set_BaudRate(speed);
    port->Open();
    return port;
}

// Everything a port's settings hold, the exact speeds included, in words so
// that a mismatch shows which part differs.
QString settingsOf(int fd)
{
    // Termios settings belong to the terminal and not to a descriptor, so a test can pass its own
    // slave descriptor and see what the component set through another. On failure the text is
    // "unreadable", which would equal a second failure; callers that compare two results should
    // first check that one starts with "iflag".
    termios tio{};
    int in = -1, out = -1;
    if (::tcgetattr(fd, &tio) < 0 || !comport::readSpeed(fd, &in, &out))
        return "unreadable";
    QString cc;
    for (const cc_t c : tio.c_cc)
        cc += QString::number(c) + ' ';
    // The flags are printed in octal, as the termios headers write them. Chained arg() calls fill
    // the lowest placeholder left, which works here because the control characters are only digits
    // and spaces and bring in no new percent sign.
    return QString("iflag %1 oflag %2 cflag %3 lflag %4 line %5 cc %6speed in %7 out %8")
        .arg(tio.c_iflag, 0, 8)
        .arg(tio.c_oflag, 0, 8)
        .arg(tio.c_cflag, 0, 8)
        .arg(tio.c_lflag, 0, 8)
        .arg(tio.c_line)
        .arg(cc)
        .arg(in)
        .arg(out);
}

// Leaves the terminal in settings a port has to undo and put back: cooked,
// echoing, 7E2 with flow control, at a speed only BOTHER can express, so a
// restore through the Bxxx codes alone would show. What settingsOf() says.
QString makeDirty(int fd)
{
    // The speed goes in first, through setRaw8N1, and the cooked flags are then laid over a copy
    // read back from the terminal. Building the structure from zero would lose the speed and the
    // other control characters.
    std::string why;
    if (comport::setRaw8N1(fd, 31250, &why) != comport::kSetupOk)
        return QString::fromStdString(why);
    termios dirty{};
    ::tcgetattr(fd, &dirty);
    // CSIZE is a field, not a single flag, so it must be cleared before CS7 goes in: CS8 is 060
    // and CS7 is 040 in octal, and 060 | 040 is still 060, eight bits. PARENB without PARODD gives
    // even parity, CSTOPB two stop bits.
    dirty.c_cflag = (dirty.c_cflag & ~CSIZE) | CS7 | PARENB | CSTOPB | CRTSCTS;
    dirty.c_iflag |= IXON | IXOFF | IXANY | ICRNL;
    dirty.c_oflag |= OPOST | ONLCR;
    dirty.c_lflag |= ICANON | ECHO | ISIG;
    // These differ from the 1 and 0 that speeds() expects while a port is open, so a restore that
    // left out the control characters would show.
    dirty.c_cc[VMIN] = 4;
    dirty.c_cc[VTIME] = 7;
    if (::tcsetattr(fd, TCSANOW, &dirty) < 0)
        return "tcsetattr failed";
    // Read back from the terminal instead of described from the local copy, since a driver need
    // not keep every flag it is asked for. The later comparison must be with what was really in
    // force.
    return settingsOf(fd);
}

int openFdCount()
{
    // The entries are links to whatever is open. The System filter brings in those that are not
    // regular files, and a leaked terminal would be among them. The number means something only as
    // a difference between two calls.
    return static_cast<int>(QDir("/proc/self/fd").entryList(QDir::Files | QDir::System).size());
}

// Every line until ReadString fails, and how it failed.
struct Drained {
    // The starting values are what remains when maxLines lines arrive and no read fails: S_OK and
    // -1. A test that expects E_FAIL therefore also catches a port that goes on delivering lines.
    QStringList lines;
    HRESULT hr = platform::S_OK;
    int32_t error = -1;
    bool timedOut = false;
};

Drained readUntilFailure(IComPort &port, int maxLines = 10)
{
    Drained result;
    for (int i = 0; i < maxLines; ++i) {
        const ReadResult r = readLine(port);
        result.timedOut = r.timedOut;
        // A timed-out read ends the loop even if it returned text, because readLine has closed the
        // port by then and that text is not counted as a line. The error code is fetched at once,
        // before another call can replace it.
        if (platform::Failed(r.hr) || r.timedOut) {
            result.hr = r.hr;
            result.error = lastError(port);
            return result;
        }
        result.lines << r.line;
    }
    return result;
}

// Another program (sleep) holding some of our descriptors while it lives.
class Holder {
public:
    // The file actions run in the child, where dup2 puts each descriptor at 100, 101 and so on.
    // The copies do not carry the close-on-exec flag, so they stay open in sleep even if the
    // originals have it. Given a slave and a master, the child holds them as 100 and 101.
    explicit Holder(const std::vector<int> &fds)
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Far above anything of ours, so no dup2 overwrites the next source.
        int target = 100;
        for (const int fd : fds)
            posix_spawn_file_actions_adddup2(&actions, fd, target++);
        char sleep[] = "sleep", seconds[] = "30";
        char *argv[] = {sleep, seconds, nullptr};
        // The id stays at -1 when nothing could be started. That makes stop() do nothing, and
        // otherProgram fails on its check for a positive id.
        if (::posix_spawnp(&m_pid, "sleep", &actions, nullptr, argv, environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Holder() { stop(); }
    // A copy would kill and wait for the same process a second time.
    Holder(const Holder &) = delete;
    Holder &operator=(const Holder &) = delete;

    pid_t pid() const { return m_pid; }
    void stop()
    {
        // Guards the kill below: to kill(), -1 means every process the user may signal, and 0 the
        // caller's own process group.
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        // Forgotten after the wait, since the system may give the number to a new process. The
        // destructor calls stop() again after an explicit stop(), and then finds nothing to do.
        // The wait also means the descriptors held by sleep are closed when stop() returns.
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
};

} // namespace

class TestComPort : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();

    void splitting_data();
    void splitting();
    void hugeLineRoomGoesBack_data();
    void hugeLineRoomGoesBack();
    void lineEndings();
    void longLineArrivesWhole();
    void manyLinesInOneWrite();
    void nonAsciiRoundTrips();

    void speeds_data();
    void speeds();
    void openErrors_data();
    void openErrors();
    void refusedWhileOpen_data();
    void refusedWhileOpen();
    void otherProgram_data();
    void otherProgram();
    void reopenReleasesOldPort();

    void hangUp_data();
    void hangUp();
    void closeWakesWaitingReader_data();
    void closeWakesWaitingReader();
    void closeKeepsReceivedBytes();
    void unopenedPort();
    void waitLine_data();
    void waitLine();
    void waitLineWakes_data();
    void waitLineWakes();

    void readPart_data();
    void readPart();
    void linesTakenTogether();
    void longLineInPieces();
    void readPartWhenTheDeviceGoes_data();
    void readPartWhenTheDeviceGoes();
    void backButHeldByAnother();
    void wakeLeavesThePortOpen();
    void rawBeforeAnythingElse();
    void permissionDenied_data();
    void permissionDenied();

    void properties();
    void flowControl();

private:
    // Shared by all the tests and removed with the object. The regular file and FIFO of
    // openErrors, the link of otherProgram and the strace log are made here, so names must not
    // clash between tests.
    QTemporaryDir m_dir;
};

void TestComPort::initTestCase()
{
    std::setlocale(LC_ALL, "");
    QVERIFY(m_dir.isValid());
}

void TestComPort::splitting_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArrayList>("lines");
    QTest::addColumn<QByteArray>("rest"); // null: none

    // The size has to be given, because a QByteArray made from a bare literal stops at the first
    // NUL. The eight bytes of the NUL row would shrink to none.
    const auto raw = [](const char *text, size_t size) { return QByteArray(text, qsizetype(size)); };
    QTest::newRow("LF") << QByteArray("one\ntwo\n") << QByteArrayList{"one", "two"} << QByteArray();
    QTest::newRow("CR") << QByteArray("one\rtwo\r") << QByteArrayList{"one", "two"} << QByteArray();
    QTest::newRow("CR LF") << QByteArray("one\r\ntwo\r\n") << QByteArrayList{"one", "two"} << QByteArray();
    QTest::newRow("mixed, unfinished") << QByteArray("1\n2\r3\r\n4") << QByteArrayList{"1", "2", "3"}
                                       << QByteArray("4");
    // An LF joins only a CR directly before it. Here LF, CR, CR LF and LF make four ends and so
    // four empty lines. In the next row the CR follows the LF, and the pair counts as two.
    QTest::newRow("empty lines") << QByteArray("\n\r\r\n\n") << QByteArrayList{"", "", "", ""} << QByteArray();
    QTest::newRow("LF CR is two ends") << QByteArray("a\n\rb\n") << QByteArrayList{"a", "", "b"} << QByteArray();
    QTest::newRow("CR CR LF") << QByteArray("a\r\r\n") << QByteArrayList{"a", ""} << QByteArray();
    QTest::newRow("CR then text") << QByteArray("a\rb\rc") << QByteArrayList{"a", "b"} << QByteArray("c");
    QTest::newRow("CR last") << QByteArray("ab\r") << QByteArrayList{"ab"} << QByteArray();
    QTest::newRow("no end at all") << QByteArray("abc") << QByteArrayList{} << QByteArray("abc");
    QTest::newRow("NUL bytes") << raw("\0a\0\n\0\r\n\0", 8) << QByteArrayList{raw("\0a\0", 3), raw("\0", 1)}
                               << raw("\0", 1);
    // 0x8d is CR with the top bit set, 0x80 + 0x0d. It must stay an ordinary byte, so the scan has
    // to compare all eight bits.
    QTest::newRow("bytes from 0x80") << QByteArray("\x80\xff\xfe\r\n\xc3\xa6\r\x8d\n")
                                     << QByteArrayList{"\x80\xff\xfe", "\xc3\xa6", "\x8d"} << QByteArray();
    // Past the sixteen bytes looked at at once.
    QTest::newRow("long lines") << QByteArray("0123456789abcdefghij\rklmnopqrstuvwxyz0123456789ABCD\r\n\n")
                                << QByteArrayList{"0123456789abcdefghij", "klmnopqrstuvwxyz0123456789ABCD", ""}
                                << QByteArray();
}

// Every way to cut the bytes into reads (at most three reads for long rows),
// lines taken after each read or only at the end.
void TestComPort::splitting()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArrayList, lines);
    QFETCH(QByteArray, rest);

    QByteArrayList expected = lines;
    if (!rest.isNull())
        expected << rest;
    const qsizetype n = bytes.size();
    std::vector<std::vector<qsizetype>> cuttings;
    if (n <= 14) {
        // Each of the n - 1 gaps between bytes has one bit, and a set bit i - 1 means a cut before
        // byte i. For "ab\r" the masks 0 to 3 give no cut, 1, 2, and 1 with 2. Fourteen bytes make
        // 8192 cuttings. The shift needs n to be at least 1.
        for (uint32_t mask = 0; mask < (1u << (n - 1)); ++mask) {
            std::vector<qsizetype> cuts;
            for (qsizetype i = 1; i < n; ++i)
                if (mask & (1u << (i - 1)))
                    cuts.push_back(i);
            cuttings.push_back(cuts);
        }
    } else {
        cuttings.push_back({});
        // Equal indexes stand for a single cut, different ones for two. The 54-byte row gets 53
        // single cuts and 1378 pairs, 1432 cuttings with the uncut one, where trying every subset
        // would be out of reach.
        for (qsizetype i = 1; i < n; ++i)
            for (qsizetype j = i; j < n; ++j)
                cuttings.push_back(i == j ? std::vector<qsizetype>{i} : std::vector<qsizetype>{i, j});
    }

    // Taking lines at once covers a CR that ends one read while its LF starts the next: the line
    // is handed out at the CR, and the late LF must then vanish without making an empty line.
    // Taking them at the end covers many finished lines waiting in the buffer together.
    for (const bool takeAsItComes : {true, false}) {
        for (const std::vector<qsizetype> &cuts : cuttings) {
            comport::LineSplitter splitter;
            QByteArrayList got;
            std::string_view line;
            qsizetype from = 0;
            std::vector<qsizetype> ends = cuts;
            ends.push_back(n);
            for (const qsizetype to : ends) {
                // No more room than the read needs, so the bytes move down
                // and the buffer grows as often as they can.
                std::memcpy(splitter.room(size_t(to - from)), bytes.constData() + from, size_t(to - from));
                splitter.received(size_t(to - from));
                from = to;
                // Each line is a view and is copied straight away, since the next room() may move
                // the bytes it points to.
                while (takeAsItComes && splitter.takeLine(line))
                    got << QByteArray(line.data(), qsizetype(line.size()));
            }
            while (splitter.takeLine(line))
                got << QByteArray(line.data(), qsizetype(line.size()));
            // The unfinished line is handed out once, and the second call must find nothing. Input
            // that ends in a bare CR leaves no rest at all, because that CR has already ended its
            // line.
            if (splitter.takeRest(line))
                got << QByteArray(line.data(), qsizetype(line.size()));
            QVERIFY(!splitter.takeRest(line));

            if (got != expected) {
                QByteArrayList reads, gotHex;
                qsizetype at = 0;
                for (const qsizetype to : ends) {
                    reads << bytes.mid(at, to - at).toHex();
                    at = to;
                }
                for (const QByteArray &l : got)
                    gotHex << l.toHex();
                const char *taken = takeAsItComes ? "as they came" : "at the end";
                QFAIL(qPrintable(
                    QString("reads %1 gave lines %2 (taken %3)").arg(reads.join(' '), gotHex.join(' '), taken)));
            }
        }
    }
}

void TestComPort::hugeLineRoomGoesBack_data()
{
    QTest::addColumn<QByteArray>("after");
    QTest::newRow("nothing after it") << QByteArray();
    QTest::newRow("half a line after it") << QByteArray("next");
}

// A device may send a line of 50 MB once; its room must not stay taken for
// the rest of the run.
void TestComPort::hugeLineRoomGoesBack()
{
    QFETCH(QByteArray, after);

    std::string huge(50 << 20, '\0');
    // The pattern repeats every 251 bytes, which does not fit the 65536-byte reads: 65536 % 251 is
    // 25, so each read starts 25 further into the pattern. A read that was lost, doubled or
    // misplaced would therefore not match.
    for (size_t i = 0; i < huge.size(); ++i)
        huge[i] = char(i % 251 == 10 || i % 251 == 13 ? 0x80 : i % 251); // any byte but LF and CR
    const std::string sent = huge + "\r\n" + after.toStdString();

    comport::LineSplitter splitter;
    constexpr size_t kRead = 64 * 1024;
    for (size_t at = 0; at < sent.size(); at += kRead) {
        const size_t size = std::min(kRead, sent.size() - at);
        std::memcpy(splitter.room(kRead), sent.data() + at, size);
        // Room is asked for in full reads, but only what was filled is reported. The 50 MB fill
        // exactly 800 reads, so the last one brings just 2 bytes, CR LF, or 6 with "next".
        splitter.received(size);
    }
    std::string_view line;
    QVERIFY(splitter.takeLine(line));
    // Has to be compared before the next room(), after which the view may no longer point at the
    // line.
    QVERIFY(line == huge);

    // The buffer is judged after one more request for room, the point by which the space must have
    // been given back. The limit of 1 MiB is sixteen such reads. The half line that follows the
    // huge one must survive the move to a smaller buffer.
    splitter.room(kRead);
    QVERIFY2(splitter.capacity() <= 1024 * 1024, qPrintable(QString::number(splitter.capacity())));
    QCOMPARE(splitter.takeLine(line), false);
    QCOMPARE(splitter.takeRest(line), !after.isEmpty());
    if (!after.isEmpty())
        QCOMPARE(QByteArray(line.data(), qsizetype(line.size())), after);
}

// The splitting itself is tested above; this is the port's use of it.
void TestComPort::lineEndings()
{
    Pty pty;
    auto port = openPort(QString::fromStdString(pty.path()));
    QCOMPARE(lastError(*port), comport::kOk);

    // The length is spelled out because of the NUL in the middle. The sixteen bytes hold five
    // ended lines, the fourth made of NUL and 0xff and the fifth empty, and then "last" without an
    // end.
    QVERIFY(pty.write(std::string("1\n2\r3\r\n\0\xff\n\r\nlast", 16)));
    QStringList got;
    for (int i = 0; i < 5; ++i)
        got << readLine(*port).line;
    QCOMPARE(got, (QStringList{"1", "2", "3", decoded(std::string_view("\0\xff", 2)), ""}));
    // Reading "last" before this would wait, since nothing ends it. Close makes it a line, which
    // the next read returns although the port is already closed.
    QCOMPARE(port->Close(), platform::S_OK);
    QCOMPARE(readLine(*port).line, QString("last"));
}

void TestComPort::longLineArrivesWhole()
{
    Pty pty;
    auto port = openPort(QString::fromStdString(pty.path()));
    QCOMPARE(lastError(*port), comport::kOk);

    std::string line;
    line.reserve(1 << 20);
    // Running numbers make every stretch of the line different, so lost or repeated bytes change
    // the text even where the length would still fit.
    for (int i = 0; line.size() < (1 << 20); ++i)
        line += std::to_string(i) + ' ';
    // Written from another thread because the terminal queues far less than a megabyte: the bytes
    // can all get through only while the port is being read.
    auto writing = std::async(std::launch::async, [&] { return pty.write(line + "\r\nnext\n"); });

    const ReadResult first = readLine(*port);
    QCOMPARE(first.hr, platform::S_OK);
    // The line is plain ASCII, so its bytes and the UTF-16 units of the result are equal in
    // number. Checking the size first gives a readable failure before the bulk comparison.
    QCOMPARE(first.line.size(), qsizetype(line.size()));
    QVERIFY(first.line == QString::fromStdString(line));
    QCOMPARE(readLine(*port).line, QString("next"));
    QVERIFY(writing.get());
}

void TestComPort::manyLinesInOneWrite()
{
    Pty pty;
    auto port = openPort(QString::fromStdString(pty.path()));
    QCOMPARE(lastError(*port), comport::kOk);

    constexpr int kLines = 20000;
    std::string all;
    for (int i = 0; i < kLines; ++i)
        all += "line " + std::to_string(i) + (i % 2 ? "\r\n" : "\n");
    auto writing = std::async(std::launch::async, [&] { return pty.write(all); });

    // One watchdog for the lot; a thread per line would cost more than the
    // reading itself.
    auto reading = std::async(std::launch::async, [&] {
        QStringList got;
        std::u16string line;
        // The count is tested first, so that no read is started after the last line, where it
        // would wait. A failing read ends the loop as well, which is how the Close of the watchdog
        // leads to a short list and a failed size check below.
        while (got.size() < kLines && port->ReadString(&line) == platform::S_OK)
            got << QString::fromStdU16String(line);
        return got;
    });
    if (reading.wait_for(30s) == std::future_status::timeout)
        port->Close();
    const QStringList got = reading.get();
    QCOMPARE(got.size(), kLines);
    for (int i = 0; i < kLines; ++i)
        QCOMPARE(got[i], QString("line %1").arg(i));
    QVERIFY(writing.get());
}

void TestComPort::nonAsciiRoundTrips()
{
    Pty pty;
    auto port = openPort(QString::fromStdString(pty.path()));
    QCOMPARE(lastError(*port), comport::kOk);

    // Has characters of two, three and four bytes in UTF-8. The last one becomes a surrogate pair
    // in the UTF-16 text. Comparing with the text as sent presumes a UTF-8 locale.
    const QString text = QString::fromUtf8("Grüße, Ærø — 温度 23 °C 🙂");
    QVERIFY(pty.write((text + "\n").toStdString()));
    QCOMPARE(readLine(*port).line, text);
}

// How a row gives the port up; each must put the settings back.
enum Closing { ByClose, ByDestructor, ByOpeningAnother };

void TestComPort::speeds_data()
{
    QTest::addColumn<int>("speed");
    QTest::addColumn<int>("error");
    // The code expected in the speed bits, with BOTHER where the speed has no code of its own.
    // Refused rows carry 0, which is not looked at because they return earlier.
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("closing");

    // glibc's <termios.h> has no name for the kernel's BOTHER.
    const int other = 0010000;
    QTest::newRow("9600, closed") << 9600 << int(comport::kOk) << int(B9600) << int(ByClose);
    QTest::newRow("14400, no code, destroyed") << 14400 << int(comport::kOk) << other << int(ByDestructor);
    QTest::newRow("12345, no code, another opened") << 12345 << int(comport::kOk) << other << int(ByOpeningAnother);
    QTest::newRow("115200, destroyed") << 115200 << int(comport::kOk) << int(B115200) << int(ByDestructor);
    QTest::newRow("3000000, another opened") << 3000000 << int(comport::kOk) << int(B3000000) << int(ByOpeningAnother);
    QTest::newRow("zero") << 0 << int(comport::kBadSpeed) << 0 << int(ByClose);
    QTest::newRow("negative") << -1 << int(comport::kBadSpeed) << 0 << int(ByClose);
}

void TestComPort::speeds()
{
    QFETCH(int, speed);
    QFETCH(int, error);
    QFETCH(int, code);
    QFETCH(int, closing);

    Pty pty;
    const QString original = makeDirty(pty.slaveFd());
    // makeDirty reports a failure as text too, and such a text would make the comparisons below
    // meaningless.
    QVERIFY2(original.startsWith("iflag"), qPrintable(original));

    const QString path = QString::fromStdString(pty.path());
    auto port = openPort(path, speed);
    QCOMPARE(lastError(*port), error);

    if (error != comport::kOk) {
        QVERIFY2(lastDescription(*port).contains(path), qPrintable(lastDescription(*port)));
        QCOMPARE(settingsOf(pty.slaveFd()), original);
        // Refused before anything was opened: the port is free for others.
        QCOMPARE(lastError(*openPort(path)), comport::kOk);
        return;
    }

    int in = 0, out = 0;
    // Read through the test's own descriptor, opened before the port took exclusive use; that flag
    // stops new opens, not descriptors that exist.
    QVERIFY(comport::readSpeed(pty.slaveFd(), &in, &out));
    QCOMPARE(out, speed);
    QCOMPARE(in, speed);

    // What programs that know only the Bxxx codes see, stty among them.
    termios tio{};
    QCOMPARE(::tcgetattr(pty.slaveFd(), &tio), 0);
    QCOMPARE(int(::cfgetospeed(&tio)), code);
    QCOMPARE(int(::cfgetispeed(&tio)), code);
    // The mask also covers bits that must be off, so parity, a second stop bit or hardware flow
    // control left over from makeDirty would fail here. CREAD turns the receiver on, and CLOCAL
    // keeps the modem lines from mattering.
    QCOMPARE(tio.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS | CREAD | CLOCAL), tcflag_t(CS8 | CREAD | CLOCAL));
    QCOMPARE(tio.c_iflag & (IXON | IXOFF | IXANY | ICRNL), tcflag_t(0));
    QCOMPARE(tio.c_lflag & (ICANON | ECHO | ISIG), tcflag_t(0));
    // With 1 and 0 a raw read returns as soon as a single byte is there, with no timer between
    // bytes.
    QCOMPARE(int(tio.c_cc[VMIN]), 1);
    QCOMPARE(int(tio.c_cc[VTIME]), 0);

    Pty next;
    switch (closing) {
    case ByClose:
        QCOMPARE(port->Close(), platform::S_OK);
        break;
    case ByDestructor:
        // Drops the only reference, so the component is destroyed without a Close and its
        // destructor has to put the settings back.
        port.reset();
        break;
    case ByOpeningAnother:
        // There is no Close here either: Open itself must give up the first port and restore it
        // before the check below.
        port->Set_Device(QString::fromStdString(next.path()).toStdU16String());
        port->Open();
        QCOMPARE(lastError(*port), comport::kOk);
        break;
    }
    QCOMPARE(settingsOf(pty.slaveFd()), original);
}

void TestComPort::openErrors_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("reason");

    const QString dir = m_dir.path();
    const QString file = dir + "/capture.txt";
    const QString fifo = dir + "/fifo";
    if (!QFileInfo::exists(file)) {
        QFile f(file);
        if (f.open(QIODevice::WriteOnly))
            f.write("keep me\n");
    }
    // A FIFO can block an ordinary open until its other end is opened, so this row would catch an
    // Open that waits. That is why openErrors calls Open on another thread.
    if (!QFileInfo::exists(fifo))
        ::mkfifo(QFile::encodeName(fifo).constData(), 0600);

    QTest::newRow("missing") << dir + "/ttyNONE0" << int(comport::kOpenFailed) << QString("No such file or directory");
    QTest::newRow("regular file") << file << int(comport::kNotATerminal) << QString("regular file");
    QTest::newRow("directory") << dir << int(comport::kNotATerminal) << QString("directory");
    QTest::newRow("FIFO") << fifo << int(comport::kNotATerminal) << QString("FIFO");
    QTest::newRow("/dev/null") << QString("/dev/null") << int(comport::kNotATerminal) << QString("not a serial port");
    QTest::newRow("empty") << QString() << int(comport::kNoDevice) << QString("no device");
}

void TestComPort::openErrors()
{
    QFETCH(QString, path);
    QFETCH(int, error);
    QFETCH(QString, reason);

    // QFileInfo caches what it has read, so after the isFile() below this object keeps the old
    // modification time. The later check makes a new object to get the current one.
    QFileInfo before(path);
    QByteArray content;
    if (before.isFile()) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        content = f.readAll();
    }
    auto port = comport::makeComPort();
    port->Set_Device(path.toStdU16String());
    const int fds = openFdCount();
    auto opening = std::async(std::launch::async, [&] { return port->Open(); });
    if (opening.wait_for(5s) == std::future_status::timeout) {
        // Give a blocked FIFO open its writer, then report the hang.
        ::close(::open(QFile::encodeName(path).constData(), O_WRONLY | O_NONBLOCK));
        opening.wait();
        QFAIL("Open hung");
    }
    // The call succeeds although the port was not opened; the reason for the failure is in
    // LastError alone.
    QCOMPARE(opening.get(), platform::S_OK);
    QCOMPARE(lastError(*port), error);
    const QString description = lastDescription(*port);
    QVERIFY2(description.contains(path), qPrintable(description));
    QVERIFY2(description.contains(reason, Qt::CaseInsensitive), qPrintable(description));
    // A path that was opened and then found to be no terminal must be closed again, or each failed
    // try would cost a descriptor.
    QCOMPARE(openFdCount(), fds);

    if (before.isFile()) {
        QFileInfo after(path);
        QCOMPARE(after.lastModified(), before.lastModified());
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), content);
    }
    QVERIFY(platform::Failed(readLine(*port).hr));
}

void TestComPort::refusedWhileOpen_data()
{
    QTest::addColumn<bool>("plainOpen");
    QTest::newRow("another component in this program") << false;
    // What TIOCEXCL is for; it does not stop root.
    QTest::newRow("plain open by an unprivileged program") << true;
}

void TestComPort::refusedWhileOpen()
{
    QFETCH(bool, plainOpen);
    // Root is not held back by the exclusive flag, so this row counts only when run unprivileged.
    // The name has the function:row form that Qt Test takes to run a single row.
    if (plainOpen)
        RERUN_AS_NOBODY(QString("refusedWhileOpen:") + QTest::currentDataTag());

    Pty pty;
    const QString path = QString::fromStdString(pty.path());
    auto first = openPort(path);
    QCOMPARE(lastError(*first), comport::kOk);

    const int fds = openFdCount();
    if (plainOpen) {
        const int fd = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        // Saved before close(), which may overwrite errno.
        const int err = errno;
        if (fd >= 0)
            ::close(fd);
        QCOMPARE(fd, -1);
        QCOMPARE(err, EBUSY);
    }
    // Refused by the lock, or by the exclusive flag before it: either way it
    // is this program's own earlier opening, not another program, that
    // holds the port (a recording stopped and waiting for its last line).
    {
        // Lives in a block of its own so that it is destroyed before the descriptors are counted
        // and the exclusive flag is read. Its cleanup is tested as well: it must not clear a flag
        // that the first opening set on the same terminal.
        auto second = openPort(path);
        QCOMPARE(lastError(*second), comport::kInUse);
        QVERIFY2(lastDescription(*second).contains(path), qPrintable(lastDescription(*second)));
        QVERIFY2(lastDescription(*second).contains("an earlier recording in this program still holds it"),
                 qPrintable(lastDescription(*second)));
    }
    QCOMPARE(openFdCount(), fds);
    // The owner's exclusive use is the owner's to end.
    int exclusive = 0;
    QCOMPARE(::ioctl(pty.slaveFd(), TIOCGEXCL, &exclusive), 0);
    QCOMPARE(exclusive, 1);

    // The refused attempt must not have disturbed the owner.
    QVERIFY(pty.write("still here\n"));
    QCOMPARE(readLine(*first).line, QString("still here"));

    QCOMPARE(first->Close(), platform::S_OK);
    if (plainOpen) {
        const int fd = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        QVERIFY2(fd >= 0, std::strerror(errno));
        ::close(fd);
    } else {
        QCOMPARE(lastError(*openPort(path)), comport::kOk);
    }
}

void TestComPort::otherProgram_data()
{
    QTest::addColumn<bool>("withMaster");
    QTest::addColumn<bool>("withOtherMaster");
    QTest::addColumn<bool>("throughLink");
    QTest::addColumn<bool>("refused");

    QTest::newRow("reads the port") << false << false << false << true;
    // The same device under another name, as /dev/serial/by-id/... is.
    QTest::newRow("reads the port, opened through a link") << false << false << true << true;
    // A simulated device holds both sides; it is no competitor.
    QTest::newRow("holds the device side too") << true << false << false << false;
    // Holding a device side excuses a program only for the terminal it belongs to. Here sleep has
    // the slave of this pair and the master of the other one, so it still counts as a competitor.
    QTest::newRow("holds another terminal's device side") << false << true << false << true;
}

void TestComPort::otherProgram()
{
    QFETCH(bool, withMaster);
    QFETCH(bool, withOtherMaster);
    QFETCH(bool, throughLink);
    QFETCH(bool, refused);

    Pty pty, other;
    const QString original = makeDirty(pty.slaveFd());
    std::vector<int> held{pty.slaveFd()};
    if (withMaster)
        held.push_back(pty.masterFd());
    if (withOtherMaster)
        held.push_back(other.masterFd());
    Holder holder(held);
    QVERIFY(holder.pid() > 0);

    QString path = QString::fromStdString(pty.path());
    if (throughLink) {
        const QString link = m_dir.filePath("by-id-link");
        QFile::remove(link);
        QVERIFY(QFile::link(path, link));
        // The description expected below names the link as it was given, not the terminal it leads
        // to.
        path = link;
    }
    auto port = openPort(path);
    if (!refused) {
        QCOMPARE(lastError(*port), comport::kOk);
        QVERIFY(pty.write("mine\n"));
        QCOMPARE(readLine(*port).line, QString("mine"));
        return;
    }

    QCOMPARE(lastError(*port), comport::kInUse);
    QCOMPARE(lastDescription(*port), QString("Cannot open serial port %1: it is in use by another program "
                                             "(sleep, process %2).")
                                         .arg(path)
                                         .arg(holder.pid()));
    // Given up whole: settings untouched, no lock, no exclusive flag.
    QCOMPARE(settingsOf(pty.slaveFd()), original);
    int exclusive = -1;
    QCOMPARE(::ioctl(pty.slaveFd(), TIOCGEXCL, &exclusive), 0);
    QCOMPARE(exclusive, 0);
    // A new opening is needed to test the lock: flock() locks belong to the opening and not to the
    // process, so one left behind by the component would make this attempt fail even within the
    // same program.
    const int fd = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    QVERIFY(fd >= 0);
    QCOMPARE(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);

    holder.stop();
    // The same object is used again, without a Close in between: a refused Open must leave it fit
    // for another try. By now stop() has waited for sleep to end.
    port->Open();
    QCOMPARE(lastError(*port), comport::kOk);
}

void TestComPort::reopenReleasesOldPort()
{
    Pty a, b;
    auto port = openPort(QString::fromStdString(a.path()));
    QCOMPARE(lastError(*port), comport::kOk);
    QVERIFY(a.write("from a, unfinished"));
    // All 18 bytes are in the first terminal's queue before the switch, so there is something that
    // could wrongly turn up in the new port's first line.
    QVERIFY(a.waitForInput(18));

    port->Set_Device(QString::fromStdString(b.path()).toStdU16String());
    port->Open();
    QCOMPARE(lastError(*port), comport::kOk);
    // The first component still exists and is open on the other terminal, so this succeeds only if
    // it has really let go of the old one.
    QCOMPARE(lastError(*openPort(QString::fromStdString(a.path()))), comport::kOk);

    // Nothing of the old port leaks into the new one.
    QVERIFY(b.write("from b\n"));
    QCOMPARE(readLine(*port).line, QString("from b"));
}

void TestComPort::hangUp_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QString>("half");

    QTest::newRow("line and a half") << QByteArray("full\nhalf") << QString("half");
    QTest::newRow("complete lines only") << QByteArray("full\n") << QString();
}

void TestComPort::hangUp()
{
    QFETCH(QByteArray, sent);
    QFETCH(QString, half);

    Pty pty;
    const QString path = QString::fromStdString(pty.path());
    auto port = openPort(path);
    QCOMPARE(lastError(*port), comport::kOk);
    QVERIFY(pty.write(sent.toStdString()));
    // The hang-up discards what the reader has not taken yet: with all of it
    // queued, the first read takes the half line along with the full one.
    QVERIFY(pty.waitForInput(size_t(sent.size())));
    QCOMPARE(readLine(*port).line, QString("full"));
    pty.closeMaster();

    // For "full\nhalf" the read above took all nine bytes and returned "full". After the hang-up
    // "half" comes as an ordinary line with S_OK, and only the read after it fails with
    // kDeviceGone.
    const Drained rest = readUntilFailure(*port);
    QVERIFY(!rest.timedOut);
    QCOMPARE(rest.lines, half.isEmpty() ? QStringList() : QStringList{half});
    QCOMPARE(rest.hr, platform::E_FAIL);
    QCOMPARE(rest.error, comport::kDeviceGone);
    QVERIFY2(lastDescription(*port).contains(path), qPrintable(lastDescription(*port)));
    // The failure lasts: a further read fails too, and the half line is not given out again.
    QVERIFY(platform::Failed(readLine(*port).hr));
}

void TestComPort::closeWakesWaitingReader_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QStringList>("lines");

    QTest::newRow("nothing") << QByteArray() << QStringList();
    QTest::newRow("unfinished line") << QByteArray("unfinished") << QStringList{"unfinished"};
    QTest::newRow("lines and a half") << QByteArray("a\r\nb\rhalf") << QStringList{"a", "b", "half"};
    // The CR has already ended the line, so Close must not wait for an LF or add an empty line.
    QTest::newRow("pending CR") << QByteArray("a\r") << QStringList{"a"};
}

void TestComPort::closeWakesWaitingReader()
{
    QFETCH(QByteArray, sent);
    QFETCH(QStringList, lines);

    Pty pty;
    const QString original = makeDirty(pty.slaveFd());
    auto port = openPort(QString::fromStdString(pty.path()));
    QCOMPARE(lastError(*port), comport::kOk);

    auto reading = std::async(std::launch::async, [&] { return readUntilFailure(*port); });
    QVERIFY(pty.write(sent.toStdString()));
    std::this_thread::sleep_for(200ms); // let the reader settle in poll()

    const auto start = std::chrono::steady_clock::now();
    QCOMPARE(port->Close(), platform::S_OK);
    // Two seconds is less than the five that readLine allows, so a reader that is ready here was
    // woken by this Close and not by its own watchdog. The check after it counts the time spent in
    // Close as well.
    QVERIFY(reading.wait_for(2s) == std::future_status::ready);
    QVERIFY(std::chrono::steady_clock::now() - start < 2s);

    const Drained got = reading.get();
    QVERIFY(!got.timedOut);
    QCOMPARE(got.lines, lines);
    QCOMPARE(got.error, comport::kClosed);
    // Closed by the reader, on behalf of Close.
    QCOMPARE(settingsOf(pty.slaveFd()), original);
    QVERIFY(platform::Failed(readLine(*port).hr));
    // Close may be repeated and still succeeds, also when the reader has finished the closing.
    QCOMPARE(port->Close(), platform::S_OK);
}

void TestComPort::closeKeepsReceivedBytes()
{
    Pty pty;
    auto port = openPort(QString::fromStdString(pty.path()));
    QCOMPARE(lastError(*port), comport::kOk);

    const std::string sent = "a\nb\r\nhalf";
    QVERIFY(pty.write(sent));
    // Nothing has been read yet, so all nine bytes are in the terminal's queue when Close is
    // called. Close must take them in itself for the three lines below to appear.
    QVERIFY(pty.waitForInput(sent.size()));
    QCOMPARE(port->Close(), platform::S_OK);
    QCOMPARE(port->Close(), platform::S_OK);
    // Arrived after Close: must not be read.
    pty.write("late\n");

    const Drained got = readUntilFailure(*port);
    // "half" becomes a line through Close, and "late" is missing because it arrived afterwards.
    QCOMPARE(got.lines, (QStringList{"a", "b", "half"}));
    QCOMPARE(got.hr, platform::E_FAIL);
    QCOMPARE(got.error, comport::kClosed);
    QVERIFY(!QString::fromStdU16String(port->errorInfo()).isEmpty());
}

void TestComPort::unopenedPort()
{
    auto port = comport::makeComPort();
    QCOMPARE(port->Close(), platform::S_OK);
    QCOMPARE(port->Close(), platform::S_OK);

    const ReadResult r = readLine(*port);
    QVERIFY(!r.timedOut);
    QCOMPARE(r.hr, platform::E_FAIL);
    QCOMPARE(r.line, QString());
    QCOMPARE(lastError(*port), comport::kNotOpen);
    QVERIFY2(QString::fromStdU16String(port->errorInfo()).contains("not open"),
             qPrintable(QString::fromStdU16String(port->errorInfo())));

    // Nothing to wait for: ReadString would not wait either.
    int32_t ready = -1;
    QCOMPARE(port->WaitLine(60000, &ready), platform::S_OK);
    QCOMPARE(ready, 1);

    // A failed Open leaves it just as unusable.
    port->Open();
    // The two codes differ: Open leaves its reason, the missing device, and the read that follows
    // replaces it with the plain fact that no port is open.
    QCOMPARE(lastError(*port), comport::kNoDevice);
    QCOMPARE(readLine(*port).hr, platform::E_FAIL);
    QCOMPARE(lastError(*port), comport::kNotOpen);
}

void TestComPort::waitLine_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<int>("taken"); // lines read before the wait
    QTest::addColumn<int>("ms");
    QTest::addColumn<bool>("ready");
    // Ready: the line read next. Not: the one read once "end\n" follows.
    QTest::addColumn<QString>("next");

    QTest::newRow("nothing, no wait") << QByteArray() << 0 << 0 << false << "end";
    QTest::newRow("nothing, 150 ms") << QByteArray() << 0 << 150 << false << "end";
    QTest::newRow("half a line, 150 ms") << QByteArray("half") << 0 << 150 << false << "halfend";
    // Reading "a" returns at the CR, and the LF stays behind. It belongs to the line already given
    // out, so it must not make the port look ready with an empty line; the next text is "end".
    QTest::newRow("only the LF of a CR LF left") << QByteArray("a\r\n") << 1 << 100 << false << "end";
    QTest::newRow("line in the terminal, no wait") << QByteArray("a\n") << 0 << 0 << true << "a";
    QTest::newRow("line already read, no wait") << QByteArray("a\nb\n") << 1 << 0 << true << "b";
    QTest::newRow("CR ends a line") << QByteArray("a\r") << 0 << 0 << true << "a";
    QTest::newRow("binary line") << QByteArray("\0\xff\x80\n", 4) << 0 << 0 << true
                                 << decoded(std::string_view("\0\xff\x80", 3));
}

void TestComPort::waitLine()
{
    QFETCH(QByteArray, sent);
    QFETCH(int, taken);
    QFETCH(int, ms);
    QFETCH(bool, ready);
    QFETCH(QString, next);

    Pty pty;
    auto port = openPort(QString::fromStdString(pty.path()));
    QCOMPARE(lastError(*port), comport::kOk);
    QVERIFY(pty.write(sent.toStdString()));
    QVERIFY(pty.waitForInput(size_t(sent.size())));
    for (int i = 0; i < taken; ++i)
        QVERIFY(!readLine(*port).timedOut);

    int32_t got = -1;
    const auto start = std::chrono::steady_clock::now();
    // The status is S_OK whether or not the time ran out. The answer is in the second argument, 1
    // or 0.
    QCOMPARE(port->WaitLine(ms, &got), platform::S_OK);
    const auto waited = std::chrono::steady_clock::now() - start;
    QCOMPARE(got, int32_t(ready));
    if (ready) {
        // Taken in already: a hang-up, which discards what the terminal
        // still holds, cannot keep ReadString from it.
        pty.closeMaster();
    } else {
        // Only a lower bound, since a busy machine may stretch any wait. It catches a WaitLine
        // that gives up early, for instance on the bytes of "half" that end no line.
        QVERIFY(waited >= std::chrono::milliseconds(ms));
        QVERIFY(pty.write("end\n"));
    }
    QCOMPARE(readLine(*port).line, next);
}

void TestComPort::waitLineWakes_data()
{
    QTest::addColumn<QByteArray>("arrives"); // empty: no line comes
    QTest::addColumn<bool>("close");
    QTest::addColumn<bool>("hangUp");
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("error"); // of the ReadString after it

    QTest::newRow("the line ends") << QByteArray(" and the rest\n") << false << false << "half and the rest"
                                   << int(comport::kDeviceGone);
    QTest::newRow("Close from another thread") << QByteArray() << true << false << "half" << int(comport::kClosed);
    QTest::newRow("the device hangs up") << QByteArray() << false << true << "half" << int(comport::kDeviceGone);
}

void TestComPort::waitLineWakes()
{
    QFETCH(QByteArray, arrives);
    QFETCH(bool, close);
    QFETCH(bool, hangUp);
    QFETCH(QString, line);
    QFETCH(int, error);

    Pty pty;
    auto port = openPort(QString::fromStdString(pty.path()));
    QCOMPARE(lastError(*port), comport::kOk);
    QVERIFY(pty.write("half"));

    auto waiting = std::async(std::launch::async, [&] {
        int32_t ready = -1;
        // The minute is far longer than the test should take. A WaitLine that is not woken returns
        // 0 at its end, and the check for 1 fails.
        port->WaitLine(60000, &ready);
        return ready;
    });
    std::this_thread::sleep_for(200ms); // let it settle in poll()
    if (close)
        QCOMPARE(port->Close(), platform::S_OK);
    if (hangUp)
        pty.closeMaster();
    if (!arrives.isEmpty())
        QVERIFY(pty.write(arrives.toStdString()));
    // Ready in every row, though a line has ended in only one of them. It means that ReadString
    // would not wait: after a Close or a hang-up it returns the "half" it has at once.
    QCOMPARE(waiting.get(), 1);

    pty.closeMaster(); // what WaitLine saw is taken in already, as above
    QCOMPARE(readLine(*port).line, line);
    const ReadResult after = readLine(*port);
    QVERIFY(platform::Failed(after.hr) && !after.timedOut);
    // The device side is closed in every row by now. In the row with Close the port must still
    // report kClosed, because that came first.
    QCOMPARE(lastError(*port), error);
}

void TestComPort::readPart_data()
{
    QTest::addColumn<QByteArrayList>("chunks"); // sent a little over a second apart
    QTest::addColumn<bool>("bytes");            // read with ReadPartBytes
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("a line that ends at once comes whole")
        << QByteArrayList{"abc\r\nde\n"} << false << QStringList{"line:abc", "line:de"};
    QTest::newRow("a line still arriving after a second comes as it is")
        << QByteArrayList{"slow", "ly\r\n"} << false << QStringList{"part:slow", "line:ly"};
    QTest::newRow("a character cut off waits for the rest of it")
        << QByteArrayList{"ab\xc3", "\xa6\r\n"} << false << QStringList{"part:ab", QString::fromUtf8("line:\xc3\xa6")};
    QTest::newRow("as bytes, lines come whole as they were sent")
        << QByteArrayList{QByteArray("abc\r\n\xff\0\xc3\xa6\n", 10)} << true
        << QStringList{"line:abc", "line:" + QString::fromLatin1("\xff\0\xc3\xa6", 4)};
    QTest::newRow("as bytes, a piece is what has come, characters cut off or not")
        << QByteArrayList{"ab\xc3", "\xa6\r\n"} << true
        << QStringList{"part:" + QString::fromLatin1("ab\xc3"), "line:" + QString::fromLatin1("\xa6")};
}

// A line that ends soon comes whole; one that does not is handed over as it
// has arrived, so no line is held whole however long it takes.
void TestComPort::readPart()
{
    QFETCH(QByteArrayList, chunks);
    QFETCH(bool, bytes);
    QFETCH(QStringList, expected);
    if (platform::systemCodePage() != "UTF-8")
        QSKIP("the rows' characters are UTF-8");

    Pty pty;
    auto port = openPort(QString::fromStdString(pty.path()));
    QCOMPARE(lastError(*port), comport::kOk);
    std::thread device([&] {
        for (const QByteArray &chunk : chunks) {
            pty.write(chunk.toStdString());
            std::this_thread::sleep_for(1300ms);
        }
    });
    QStringList got;
    while (got.size() < expected.size()) {
        const QString item = partOf(*port, 5000, bytes);
        if (item == "nothing" || item == "failed")
            break;
        got << item;
    }
    device.join();
    QCOMPARE(got, expected);
}

// The whole lines received after one handed over come in one call, as many
// as asked for, in order; what has not ended stays for later.
void TestComPort::linesTakenTogether()
{
    Pty pty;
    auto port = openPort(QString::fromStdString(pty.path()));
    QCOMPARE(lastError(*port), comport::kOk);
    QVERIFY(pty.write(std::string("a\nb\r\n\xff\0\rc\rd\nhal", 15)));
    QCOMPARE(partOf(*port, 5000, true), QString("line:a"));
    std::vector<std::string> lines(1, std::string(100, 'x')); // room used again
    int32_t count = -1;
    QCOMPARE(port->ReadLinesBytes(2, &lines, &count), platform::S_OK);
    QCOMPARE(count, 2);
    QCOMPARE(lines[0], std::string("b"));
    QCOMPARE(lines[1], std::string("\xff\0", 2));
    QCOMPARE(port->ReadLinesBytes(10, &lines, &count), platform::S_OK);
    QCOMPARE(count, 2);
    QCOMPARE(lines[0] + lines[1], std::string("cd"));
    QCOMPARE(port->ReadLinesBytes(10, &lines, &count), platform::S_OK);
    QCOMPARE(count, 0);
    QVERIFY(pty.write("f\n"));
    QCOMPARE(partOf(*port, 5000, true), QString("line:half"));
}

// A line far longer than a piece arrives in pieces of bounded size that
// add up to the line.
void TestComPort::longLineInPieces()
{
    Pty pty;
    auto port = openPort(QString::fromStdString(pty.path()));
    QCOMPARE(lastError(*port), comport::kOk);
    std::string line;
    for (int i = 0; line.size() < 1000000; ++i)
        line += std::to_string(i) + ",";
    std::thread device([&] { pty.write(line + "\r\n"); });
    std::u16string all;
    int parts = 0;
    std::size_t largest = 0;
    for (;;) {
        std::u16string text;
        int32_t result = -1;
        QCOMPARE(port->ReadPart(5000, &text, &result), platform::S_OK);
        QVERIFY(result == ACOMPORTLib_TLB::rpPart || result == ACOMPORTLib_TLB::rpLineEnd);
        all += text;
        // Counted in UTF-16 units, which equal bytes here because the line is digits and commas.
        largest = std::max(largest, text.size());
        if (result == ACOMPORTLib_TLB::rpLineEnd)
            break;
        ++parts;
    }
    device.join();
    QCOMPARE(QString::fromStdU16String(all), QString::fromStdString(line));
    // The piece with the line end is not in this count. With at most 262144 units to a piece, a
    // million take at least four pieces in all; the check asks for four before the last one.
    QVERIFY2(parts >= 4, qPrintable(QString::number(parts)));
    QVERIFY2(largest <= 256 * 1024, qPrintable(QString::number(largest)));
}

void TestComPort::readPartWhenTheDeviceGoes_data()
{
    QTest::addColumn<bool>("handedOut"); // the cut line's bytes given as a piece before the hang-up
    QTest::newRow("the rest of the cut line still held") << false;
    QTest::newRow("all of the cut line given out as a piece") << true;
}

// The device hangs up in the middle of a line: what it sent comes first, the
// cut line ended, then word that it is gone; then it is looked for, and a
// Close ends the looking at once.
void TestComPort::readPartWhenTheDeviceGoes()
{
    QFETCH(bool, handedOut);
    Pty pty;
    const QString path = QString::fromStdString(pty.path());
    auto port = openPort(path);
    QCOMPARE(lastError(*port), comport::kOk);
    QVERIFY(pty.write("one\r\ntw"));
    QVERIFY(pty.waitForInput(7));
    QCOMPARE(partOf(*port, 5000), QString("line:one"));
    if (handedOut)
        QCOMPARE(partOf(*port, 5000), QString("part:tw"));
    pty.closeMaster();
    // The cut line is ended in both rows. If "tw" was already given out as a part, the text is
    // empty, but the end is still reported, so the pieces a reader has collected become a line
    // before it hears "gone".
    QCOMPARE(partOf(*port, 5000), QString(handedOut ? "line:" : "line:tw"));
    QCOMPARE(partOf(*port, 5000), QString("gone"));
    // Looking, it comes back after each look, even when asked to wait on.
    QCOMPARE(partOf(*port, -1), QString("nothing"));

    // A reader that goes on asking ends once the port is closed.
    auto asking = std::async(std::launch::async, [&] {
        QString item;
        // Each "nothing" is one look that did not find the device. Any other answer ends the loop,
        // so the "failed" expected below also shows that it did not end with "back".
        while ((item = partOf(*port, -1)) == "nothing") {
        }
        return item;
    });
    std::this_thread::sleep_for(300ms);
    QCOMPARE(port->Close(), platform::S_OK);
    QVERIFY(asking.wait_for(2s) == std::future_status::ready);
    QCOMPARE(asking.get(), QString("failed"));
    QCOMPARE(lastError(*port), comport::kClosed);
}

// The device comes back while another program has it open (a modem
// manager probing it): waited for as if not back yet, the holder told once
// and again only when another takes over, and opened once it is free.
void TestComPort::backButHeldByAnother()
{
    QTemporaryDir dir;
    auto first = std::make_unique<Pty>();
    const QString link = dir.filePath("usb-GPS-if00");
    QVERIFY(QFile::link(QString::fromStdString(first->path()), link));
    auto port = openPort(link);
    QCOMPARE(lastError(*port), comport::kOk);
    first->closeMaster();
    QCOMPARE(partOf(*port, 5000), QString("gone"));

    Pty back;
    QProcess holder;
    holder.setStandardInputFile(QString::fromStdString(back.path())); // as a terminal program has it
    holder.start("sleep", {"60"});
    QVERIFY(holder.waitForStarted());
    QVERIFY(QFile::remove(link) && QFile::link(QString::fromStdString(back.path()), link));
    QString seen;
    while ((seen = partOf(*port, 2000)) == "nothing") {
    }
    QCOMPARE(seen, QString("held"));
    std::u16string name;
    int32_t pid = 0;
    QCOMPARE(port->Get_PortUser(&name, &pid), platform::S_OK);
    QCOMPARE(QString::fromStdU16String(name), QString("sleep"));
    QCOMPARE(pid, int32_t(holder.processId()));
    // Four looks a second, and not a word more while the same program holds
    // it; nor is the port opened under it again, each open of it a change of
    // its settings that the holder would see.
    const int opens = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    QVERIFY(opens >= 0 && ::inotify_add_watch(opens, back.path().c_str(), IN_OPEN) >= 0);
    for (int i = 0; i < 6; ++i)
        QCOMPARE(partOf(*port, 1000), QString("nothing"));
    char event[4096];
    QCOMPARE(::read(opens, event, sizeof event), ssize_t(-1));
    ::close(opens);
    holder.kill();
    holder.waitForFinished();
    while ((seen = partOf(*port, 2000)) == "nothing") {
    }
    QCOMPARE(seen, QString("back"));
    QVERIFY(back.write("after\n"));
    QCOMPARE(partOf(*port, 5000), QString("line:after"));
}

// A reader woken for other work returns at once with nothing, and the port
// stays as it was: what arrives next is read.
void TestComPort::wakeLeavesThePortOpen()
{
    Pty pty;
    auto port = openPort(QString::fromStdString(pty.path()));
    QCOMPARE(lastError(*port), comport::kOk);
    for (const char *waiting : {"on the port", "on a line half received"}) {
        if (std::string_view(waiting) == "on a line half received")
            QVERIFY(pty.write("hal"));
        auto reading = std::async(std::launch::async, [&] { return partOf(*port, -1); });
        std::this_thread::sleep_for(200ms);
        QCOMPARE(port->Wake(), platform::S_OK);
        QVERIFY2(reading.wait_for(2s) == std::future_status::ready, waiting);
        QCOMPARE(reading.get(), QString("nothing"));
    }
    QVERIFY(pty.write("f\r\n"));
    QCOMPARE(partOf(*port, 5000), QString("line:half"));
    // Woken before it waits: the next wait returns at once.
    QCOMPARE(port->Wake(), platform::S_OK);
    QCOMPARE(partOf(*port, 5000), QString("nothing"));
}

// Until the port is raw, the terminal treats what arrives as typed input:
// it echoes it to the device and acts on control characters. So raw comes
// first, before the look for other programs in /proc, however long that
// takes; seen in the system calls.
void TestComPort::rawBeforeAnythingElse()
{
    const QString strace = QStandardPaths::findExecutable("strace");
    if (strace.isEmpty())
        QSKIP("strace is needed to see the order of the system calls (Debian package strace)");
    Pty pty;
    termios cooked{};
    QCOMPARE(::tcgetattr(pty.slaveFd(), &cooked), 0);
    cooked.c_lflag |= ICANON | ECHO | ISIG;
    // Sets the terminal to what a port must undo, so that the first settings call in the trace
    // shows whether line mode and echo were turned off.
    QCOMPARE(::tcsetattr(pty.slaveFd(), TCSANOW, &cooked), 0);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":detect_leaks=0"); // no leak check under a tracer
    QProcess process;
    process.setProcessEnvironment(env);
    const QString log = m_dir.filePath("open.strace");
    process.start(strace, {"-f", "-qq", "-e", "trace=openat,ioctl", "-o", log, QCoreApplication::applicationFilePath(),
                           "--open-port", QString::fromStdString(pty.path())});
    QVERIFY(process.waitForFinished(60000));
    // The child exits with its LastError, so a port that did not open shows up here before the
    // trace is searched.
    QCOMPARE(process.exitCode(), 0);

    QFile trace(log);
    QVERIFY(trace.open(QIODevice::ReadOnly));
    const QByteArrayList calls = trace.readAll().split('\n');
    // Matches a successful opening only: a failed call ends in "= -1", and the digits asked for
    // here leave out the minus sign. The number caught is the descriptor to look for in the later
    // calls.
    const QRegularExpression opened(R"(openat\(AT_FDCWD, ")" +
                                    QRegularExpression::escape(QString::fromStdString(pty.path())) +
                                    R"(", O_RDWR\|O_NOCTTY\|O_NONBLOCK\|O_CLOEXEC\) = (\d+))");
    qsizetype at = 0, raw = -1, proc = -1;
    QString fd;
    for (; at < calls.size() && fd.isEmpty(); ++at)
        if (const auto m = opened.match(QString::fromLatin1(calls[at])); m.hasMatch())
            fd = m.captured(1);
    QVERIFY2(!fd.isEmpty(), "the port was not opened");
    // Starts just after the opening, because descriptor numbers are reused and an earlier ioctl on
    // the same number could belong to another file.
    for (qsizetype i = at; i < calls.size(); ++i) {
        const QString call = QString::fromLatin1(calls[i]);
        // The comma after the number keeps descriptor 1 from matching 12. TCSETS is matched as a
        // prefix, so the variants whose names begin with it count too. Only the first such call
        // matters.
        if (raw < 0 && call.contains("ioctl(" + fd + ", TCSETS")) {
            raw = i;
            const QString local = call.section("c_lflag=", 1).section(',', 0, 0);
            // Split at the bars and compared as whole names, since a plain search for ECHO would
            // also find ECHOE or ECHOK.
            QVERIFY2(!local.split('|').contains("ICANON") && !local.split('|').contains("ECHO"), qPrintable(call));
        }
        if (proc < 0 && call.contains(R"(openat(AT_FDCWD, "/proc")"))
            proc = i;
    }
    // Both must have been found before the order is compared: a missing settings call leaves raw
    // at -1, which is less than any position and would pass.
    QVERIFY2(raw >= 0 && proc >= 0, "no settings or no look for other programs");
    QVERIFY2(raw < proc, qPrintable(QString::fromLatin1(calls[proc])));
}

void TestComPort::permissionDenied_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("group");
    QTest::addColumn<int>("deviceMajor"); // 5:0 is a terminal, 10:237 the loop devices' control
    QTest::addColumn<int>("deviceMinor");
    QTest::addColumn<bool>("advice");
    QTest::newRow("a serial port its group may use: join the group") << 0660 << "dialout" << 5 << 0 << true;
    QTest::newRow("a serial port only its owner may use") << 0600 << "dialout" << 5 << 0 << false;
    QTest::newRow("a serial port of group root: never join root") << 0660 << "root" << 5 << 0 << false;
    QTest::newRow("no serial port, of group disk: never join disk") << 0660 << "disk" << 10 << 237 << false;
    QTest::newRow("no serial port, though of the serial group") << 0660 << "dialout" << 10 << 237 << false;
}

// The usual first hurdle on Linux: a serial adapter that only the members
// of the serial group (dialout) may open. Where joining that group would
// help, the description says how; elsewhere it gives the system's reason
// alone, and never advises joining a group that grants far more.
void TestComPort::permissionDenied()
{
    QFETCH(int, mode);
    QFETCH(QString, group);
    QFETCH(int, deviceMajor);
    QFETCH(int, deviceMinor);
    QFETCH(bool, advice);
    if (!::getgrnam(qPrintable(group)))
        QSKIP(qPrintable("no group " + group + " here"));
    QString node = qEnvironmentVariable("SERIELLOGG_TEST_NODE");
    std::unique_ptr<QTemporaryDir> place;
    if (::geteuid() == 0) {
        // A device node that the unprivileged run below may reach but not open.
        place = std::make_unique<QTemporaryDir>(QDir::tempPath() + "/seriellogg-node-XXXXXX");
        QVERIFY(QFile::setPermissions(place->path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                         QFile::ReadOther | QFile::ExeOther));
        node = place->filePath("ttyUSB0");
        const QByteArray name = QFile::encodeName(node);
        if (::mknod(name.constData(), S_IFCHR | 0600, makedev(unsigned(deviceMajor), unsigned(deviceMinor))) != 0)
            QSKIP(qPrintable(QString("cannot make a device node here: ") + std::strerror(errno)));
        QVERIFY(::chown(name.constData(), 0, ::getgrnam(qPrintable(group))->gr_gid) == 0);
        QVERIFY(::chmod(name.constData(), mode_t(mode)) == 0);
        qputenv("SERIELLOGG_TEST_NODE", name);
    }
    const auto forget = qScopeGuard([] { qunsetenv("SERIELLOGG_TEST_NODE"); });
    RERUN_AS_NOBODY(QString("permissionDenied:") + QTest::currentDataTag());

    auto port = openPort(node);
    QCOMPARE(lastError(*port), comport::kOpenFailed);
    const QString expected =
        "Cannot open serial port " + node + ": Permission denied" +
        (advice ? QString(": add yourself to the group %1 (sudo adduser $USER %1) and log in again.").arg(group)
                : QString("."));
    QCOMPARE(lastDescription(*port), expected);
}

void TestComPort::properties()
{
    // Must come before createComObject, which makes the component by its class id.
    comport::registerComPort();
    auto port = platform::queryInterface<IComPort>(platform::createComObject(ACOMPORTLib_TLB::CLASS_ComPort));
    QVERIFY(port);

    // Nothing is opened here, so the path need not exist. Its non-ASCII letters check that the
    // name comes back unchanged.
    const std::u16string device = u"/dev/serial/by-id/usb-Ünï_0-if00";
    QCOMPARE(port->Set_Device(device), platform::S_OK);
    std::u16string gotDevice;
    QCOMPARE(port->Get_Device(&gotDevice), platform::S_OK);
    QVERIFY(gotDevice == device);

    QCOMPARE(port->Set_BaudRate(14400), platform::S_OK);
    int32_t speed = 0;
    QCOMPARE(port->Get_BaudRate(&speed), platform::S_OK);
    QCOMPARE(speed, 14400);

    std::u16string text;
    // A code the component does not know still gives S_OK and a text, which must at least name the
    // number.
    QCOMPARE(port->GetErrorDescription(12345, &text), platform::S_OK);
    QVERIFY(QString::fromStdU16String(text).contains("12345"));
}

void TestComPort::flowControl()
{
    auto port = comport::makeComPort();
    int32_t disable = -1;
    QCOMPARE(port->Get_asFLOWCONTROL_DISABLE(&disable), platform::S_OK);
    QCOMPARE(disable, 0);

    // The five setters share one signature, so one loop over member pointers can hold them all to
    // the same rule. The names are those expected in the error text.
    const std::pair<const char *, HRESULT (IComPort::*)(int32_t)> setters[] = {
        {"Hardware", &IComPort::Set_HardwareFlowControl}, {"DSR", &IComPort::Set_DSRFlowControl},
        {"CTS", &IComPort::Set_CTSFlowControl},           {"DTR", &IComPort::Set_DTRFlowControl},
        {"RTS", &IComPort::Set_RTSFlowControl},
    };
    for (const auto &[name, setter] : setters) {
        QCOMPARE(((*port).*setter)(disable), platform::S_OK);
        // Refused through the status itself, unlike a failed Open, which returns S_OK. The error
        // text is read right after it, so it belongs to this call and must name the setter at
        // fault.
        QCOMPARE(((*port).*setter)(1), platform::E_INVALIDARG);
        const QString info = QString::fromStdU16String(port->errorInfo());
        QVERIFY2(info.contains(name) && info.contains("not supported"), qPrintable(info));
    }
}

int main(int argc, char **argv)
{
    // Opens a port and ends, for a tracer to watch: rawBeforeAnythingElse.
    if (argc == 3 && std::string_view(argv[1]) == "--open-port") {
        std::setlocale(LC_ALL, "");
        // The port is a temporary, closed again before the process ends, and its error code
        // becomes the exit code.
        return lastError(*openPort(QString::fromLocal8Bit(argv[2])));
    }
    QCoreApplication app(argc, argv);
    TestComPort test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_comport.moc"
