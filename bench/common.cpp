/*
 * The generators here turn a sequence number or a byte offset into exact text, and the checkers
 * make that text again and compare it with what a file holds, so no reference copy is kept.
 * Children go through spawn, which notes the pid in a shared table of atomics; a caller waits for
 * the child and then calls forgetChild, while killChildren walks the same table on an interrupt.
 * The statistics take their vectors by value and sort the copy, and the text helpers turn figures
 * and run results into the printed report.
 */
#include "common.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <spawn.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

namespace bench {

namespace {

// Pids of running children, 0 for a free slot; static storage starts them all at 0. Atomics rather
// than a locked list, because killChildren must be able to read them inside a signal handler. The
// table holds eight at a time.
std::atomic<pid_t> children[8];

constexpr char kTemplate[] = "$GPGGA,000000000,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*00\r\n";
// sizeof counts the closing NUL, hence the - 1. A template of another length would break every
// offset computed from kLineBytes.
static_assert(sizeof kTemplate - 1 == kLineBytes);
// The last five bytes are '*', two hex digits, CR and LF, so with 70-byte lines the star is at 65.
constexpr std::size_t kStarOffset = kLineBytes - 5;

std::int64_t clockNs(clockid_t id)
{
    timespec ts{};
    clock_gettime(id, &ts);
    // Widened before the multiplication, so the product is 64-bit whatever the width of time_t.
    return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

} // namespace

// Copies the template, then patches only the digits and the checksum. The digits must go in first,
// since the checksum covers them.
void makeLine(std::uint32_t seq, char *out)
{
    std::memcpy(out, kTemplate, kLineBytes);
    // Filled from the last digit backwards, with leading zeros: 42 becomes 000000042. Only nine
    // digits fit, so sequence numbers must stay below 1,000,000,000.
    for (std::size_t i = 0; i < kSeqDigits; ++i) {
        out[kSeqOffset + kSeqDigits - 1 - i] = char('0' + seq % 10);
        seq /= 10;
    }
    unsigned sum = 0;
    // The NMEA checksum: the XOR of everything between '$' and '*', both left out, which is bytes
    // 1 to 64.
    for (std::size_t i = 1; i < kStarOffset; ++i)
        sum ^= static_cast<unsigned char>(out[i]);
    static constexpr char hex[] = "0123456789ABCDEF";
    out[kStarOffset + 1] = hex[sum >> 4];
    out[kStarOffset + 2] = hex[sum & 15];
}

std::string makeLine(std::uint32_t seq)
{
    std::string s(kLineBytes, '\0');
    makeLine(seq, s.data());
    return s;
}

// Looks at the nine digit positions only. A caller that needs the rest of the line to be right
// must rebuild it with makeLine and compare, as checkFile does.
std::int64_t parseSeq(std::string_view text)
{
    if (text.size() < kSeqOffset + kSeqDigits)
        return -1;
    std::int64_t seq = 0;
    for (std::size_t i = 0; i < kSeqDigits; ++i) {
        const char c = text[kSeqOffset + i];
        if (c < '0' || c > '9')
            return -1;
        seq = seq * 10 + (c - '0');
    }
    return seq;
}

std::int64_t nowNs()
{
    return clockNs(CLOCK_MONOTONIC);
}
// Adds up all threads of the process, unlike threadCpuNs, which counts the calling thread alone
// and so must be called on the thread being measured.
std::int64_t processCpuNs()
{
    return clockNs(CLOCK_PROCESS_CPUTIME_ID);
}
std::int64_t threadCpuNs()
{
    return clockNs(CLOCK_THREAD_CPUTIME_ID);
}

WriterReport parseWriterReport(const std::string &text)
{
    WriterReport r;
    std::istringstream in(text);
    std::string key;
    // Words are read as a key and its value, in any order; an unknown word is skipped. A value
    // that does not parse puts the stream in a failed state and ends the loop, so the keys after
    // it keep their defaults.
    while (in >> key) {
        if (key == "start")
            in >> r.startNs;
        else if (key == "end")
            in >> r.endNs;
        else if (key == "sent")
            in >> r.sent;
        else if (key == "dropped")
            in >> r.dropped;
        else if (key == "total")
            in >> r.total;
        else if (key == "last")
            in >> r.last;
        else if (key == "lineend")
            in >> r.lineEndNs;
        else if (key == "t") {
            std::uint32_t seq;
            std::int64_t ns;
            in >> seq >> ns;
            r.lastByteNs.emplace_back(seq, ns);
        } else if (key == "ok")
            r.ok = true;
    }
    return r;
}

// The file actions run in the child in the order they are added here, before the new program
// starts. `argv` must not be empty, and its first entry is a path: posix_spawn does not search
// PATH.
Child spawn(const std::vector<std::string> &argv, const std::string &stdinPath, const std::string &stdoutPath,
            int passFd, bool capture)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int pipeFds[2] = {-1, -1};
    if (capture) {
        // Close-on-exec keeps both pipe ends out of the started program; the copy that dup2 makes
        // as descriptor 1 does not inherit the flag and stays open.
        if (::pipe2(pipeFds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    }
    // Opened by the child itself, as a shell's redirections would be.
    if (!stdinPath.empty())
        posix_spawn_file_actions_addopen(&actions, 0, stdinPath.c_str(), O_RDONLY | O_NOCTTY, 0);
    // Added after the pipe's dup2, so a given path wins over `capture` for descriptor 1.
    if (!stdoutPath.empty())
        posix_spawn_file_actions_addopen(&actions, 1, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (passFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, passFd, 3);

    // posix_spawn wants an array of char pointers closed by a null one. They point into `argv`,
    // which outlives the call.
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    Child child;
    const int rc = posix_spawn(&child.pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write end, or reading child.out would never come to an end of file
    // after the child exits.
    if (capture)
        ::close(pipeFds[1]);
    // posix_spawn returns the error number itself, so the message is made from rc and not from
    // errno.
    if (rc != 0) {
        if (capture)
            ::close(pipeFds[0]);
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
    child.out = pipeFds[0];
    // Takes the first free slot; the exchange succeeds only where the slot still holds 0, so two
    // threads cannot claim the same one.
    for (auto &slot : children) {
        pid_t none = 0;
        if (slot.compare_exchange_strong(none, child.pid))
            break;
    }
    return child;
}

// Only atomic loads and kill(), both fit for a signal handler. The test for pid > 0 matters:
// kill(0, ...) would signal the benchmark's own process group.
void killChildren()
{
    for (auto &slot : children)
        if (const pid_t pid = slot.load(); pid > 0)
            ::kill(pid, SIGKILL);
}

// To be called once the child has been waited for. The system may give a reaped pid to another
// process, and killChildren would then hit that one.
void forgetChild(pid_t pid)
{
    for (auto &slot : children) {
        pid_t expected = pid;
        slot.compare_exchange_strong(expected, 0);
    }
}

std::int64_t childCpuNs(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
    std::int64_t ns = -1;
    // A failed extraction can leave 0 in ns, which would look like a real time, so -1 is returned
    // explicitly.
    if (!(in >> ns))
        return -1;
    return ns;
}

// `field` needs its colon, since it is matched as a prefix and the number is read right behind it.
// strtol skips the blanks and stops at the unit.
long residentKiB(const std::string &pid, const char *field)
{
    std::ifstream in("/proc/" + pid + "/status");
    std::string line;
    const std::size_t n = std::strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0)
            return std::strtol(line.c_str() + n, nullptr, 10);
    return -1;
}

namespace {

constexpr std::size_t kRecord = 64;
constexpr std::size_t kRecordDigits = 12;

// '!' to '~' twice, so a record's filler is one copy from any start.
const std::string &filler()
{
    // 94 characters, doubled to 188. A record starts at 93 at the latest and takes 51, so it ends
    // by 144 and never has to wrap round.
    static const std::string twice = [] {
        std::string s;
        for (char c = '!'; c <= '~'; ++c)
            s += c;
        return s + s;
    }();
    return twice;
}

// Twelve digits, a colon and 51 bytes of filler make 64. The filler starts one character further
// on in each record, so neighbouring records differ beyond their numbers too.
void makeRecord(std::uint64_t n, char *out)
{
    std::uint64_t v = n;
    for (std::size_t i = kRecordDigits; i-- > 0; v /= 10)
        out[i] = char('0' + v % 10);
    out[kRecordDigits] = ':';
    const std::string &f = filler();
    std::memcpy(out + kRecordDigits + 1, f.data() + n % (f.size() / 2), kRecord - kRecordDigits - 1);
}

} // namespace

// Cuts the stretch at record borders. For offset 100 and size 200 it copies the last 28 bytes of
// record 1, writes records 2 and 3 straight into `out`, and copies the first 44 bytes of record 4.
void makeLongLine(std::uint64_t offset, char *out, std::size_t size)
{
    while (size > 0) {
        const std::size_t at = std::size_t(offset % kRecord);
        const std::size_t take = std::min(size, kRecord - at);
        if (take == kRecord) {
            makeRecord(offset / kRecord, out);
        } else {
            char record[kRecord];
            makeRecord(offset / kRecord, record);
            std::memcpy(out, record + at, take);
        }
        out += take;
        offset += take;
        size -= take;
    }
}

std::string checkLongLine(const std::string &path, std::uint64_t bytes)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "no file";
    const std::uint64_t total = bytes + 2;
    std::vector<char> got(1 << 20), want(1 << 20);
    std::uint64_t at = 0;
    std::string fault;
    while (at < total && fault.empty()) {
        // Never asks for more than the line and its CR LF, so bytes beyond them are not looked at.
        const ssize_t n = ::read(fd, got.data(), std::size_t(std::min<std::uint64_t>(got.size(), total - at)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            fault = "the file ends at byte " + fmtCount(double(at)) + " of " + fmtCount(double(total));
            break;
        }
        const std::size_t size = std::size_t(n);
        // The part of this piece that belongs to the line; what remains is the terminator. With
        // `bytes` 10, a read of 12 gives 10 here, then CR at 10 and LF at 11. A piece that begins
        // at the LF gives 0.
        const std::size_t ofLine = std::size_t(std::min<std::uint64_t>(size, at < bytes ? bytes - at : 0));
        makeLongLine(at, want.data(), ofLine);
        for (std::size_t i = ofLine; i < size; ++i)
            want[i] = at + i == bytes ? '\r' : '\n';
        // The quick comparison covers the normal case; the exact place is searched for only after
        // a difference.
        if (std::memcmp(got.data(), want.data(), size) != 0) {
            const std::size_t i =
                std::size_t(std::mismatch(got.begin(), got.begin() + n, want.begin()).first - got.begin());
            fault = "byte " + fmtCount(double(at + i)) + " is " + std::to_string(int(got[i])) + ", not " +
                    std::to_string(int(want[i]));
        }
        at += size;
    }
    ::close(fd);
    return fault;
}

Check checkFile(const std::string &path, std::uint64_t maxSeq, std::uint64_t expected, std::uint64_t skipBytes)
{
    Check c;
    // One bit per possible sequence number, to tell a repeated line from a misplaced one.
    std::vector<bool> seen(maxSeq, false);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        c.lost = expected;
        return c;
    }
    ::lseek(fd, off_t(skipBytes), SEEK_SET);
    std::vector<char> buf(1 << 20);
    // The start of a line whose end was not in the last read. A full first read of 1,048,576 bytes
    // holds 14,979 lines and leaves 46 bytes here.
    std::string carry;
    std::int64_t last = -1;
    char want[kLineBytes];
    auto line = [&](std::string_view l) { // without CR LF
        const std::int64_t seq = parseSeq(l);
        // The range test protects the index into `seen`, and the length test keeps the memcmp
        // below inside `want`.
        if (seq < 0 || std::uint64_t(seq) >= maxSeq || l.size() + 2 != kLineBytes) {
            ++c.damaged;
            return;
        }
        makeLine(std::uint32_t(seq), want);
        if (std::memcmp(want, l.data(), l.size()) != 0) {
            ++c.damaged;
        } else if (seen[std::size_t(seq)]) {
            // Tested before the order, so a second copy of an earlier line counts as duplicated
            // and not as damaged.
            ++c.duplicated;
        } else if (seq < last) {
            // Not marked as seen, so it is missing from `valid` as well: 0, 1, 3, 2 with four
            // expected gives one damaged and one lost.
            ++c.damaged; // out of order
        } else {
            seen[std::size_t(seq)] = true;
            ++c.valid;
            last = seq;
        }
    };
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n <= 0)
            break;
        std::string_view chunk(buf.data(), std::size_t(n));
        // Finish the carried line first. Joining before the CR test also covers a read that ended
        // exactly between CR and LF.
        if (!carry.empty()) {
            const std::size_t lf = chunk.find('\n');
            if (lf == std::string_view::npos) {
                carry.append(chunk);
                continue;
            }
            carry.append(chunk.substr(0, lf + 1));
            chunk.remove_prefix(lf + 1);
            if (carry.size() < 2 || carry[carry.size() - 2] != '\r')
                ++c.damaged;
            else
                line(std::string_view(carry).substr(0, carry.size() - 2));
            carry.clear();
        }
        for (;;) {
            const std::size_t lf = chunk.find('\n');
            if (lf == std::string_view::npos)
                break;
            if (lf == 0 || chunk[lf - 1] != '\r')
                ++c.damaged;
            else
                line(chunk.substr(0, lf - 1));
            chunk.remove_prefix(lf + 1);
        }
        // Must be a copy: `chunk` points into `buf`, which the next read overwrites.
        carry.assign(chunk);
    }
    ::close(fd);
    if (!carry.empty())
        ++c.damaged; // a line without its CR LF
    // Unsigned, so the subtraction is done only when it cannot go below zero.
    c.lost = expected > c.valid ? expected - c.valid : 0;
    return c;
}

std::string fmtCount(double v)
{
    char raw[64];
    std::snprintf(raw, sizeof raw, "%.0f", v);
    std::string s = raw, out;
    // The sign is not a digit: without this -123456 would come out as "-,123,456".
    const std::size_t start = (s[0] == '-') ? 1 : 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (i > start && (s.size() - i) % 3 == 0)
            out += ',';
        out += s[i];
    }
    return out;
}

const char *readerName(Reader r)
{
    return r == Reader::Program ? "seriellogg" : r == Reader::Cat ? "cat" : "minimal";
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    // An even count takes the mean of the middle two: 1, 2, 3, 4 gives 2.5.
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    // Nearest rank, without interpolation: for 1000 values, p 99 gives 989.51 and so index 989,
    // and p 100 gives the last, the maximum.
    const std::size_t i = std::min(v.size() - 1, std::size_t(p / 100.0 * double(v.size() - 1) + 0.5));
    return v[i];
}

// `f` must hold exactly one conversion for a double. Text beyond 63 characters is cut.
std::string fmt(const char *f, double v)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, f, v);
    return buf;
}

std::string ratio(double a, double b)
{
    return b > 0 ? fmt("%.2fx", a / b) : std::string("n/a");
}

std::string joined(const std::vector<double> &v, std::string (*f)(double))
{
    std::string out;
    for (double x : v)
        out += (out.empty() ? "" : " ") + f(x);
    return out;
}

std::string checkText(const Check &c)
{
    return "lost " + fmtCount(double(c.lost)) + ", damaged " + fmtCount(double(c.damaged)) + ", duplicated " +
           fmtCount(double(c.duplicated));
}

// Each part brings its own leading space, so callers print the result directly behind other text
// and a good run adds nothing.
std::string problems(const RunResult &r)
{
    std::string s;
    if (!r.error.empty())
        s += " ERROR: " + r.error;
    if (r.timedOut)
        s += " TIMED OUT";
    if (!r.listOk)
        s += " LIST WRONG";
    if (!r.lineFault.empty())
        s += " THE LONG LINE WRONG: " + r.lineFault;
    return s;
}

// `failed` stays set once a run was not clean. Without a label nothing is printed, for callers
// that have already shown the problems themselves.
void Outcome::add(const RunResult &r, const std::string &label)
{
    check.lost += r.check.lost;
    check.damaged += r.check.damaged;
    check.duplicated += r.check.duplicated;
    failed = failed || !r.clean();
    if (!r.clean() && !label.empty())
        std::printf("   (%s: %s%s)\n", label.c_str(), checkText(r.check).c_str(), problems(r).c_str());
}

// A MISS is only recorded as text; it does not set `failed`.
void Outcome::verdict(const std::string &what, bool ok)
{
    verdicts.push_back(what + (ok ? " PASS" : " MISS"));
}

std::string loadAverage()
{
    std::ifstream in("/proc/loadavg");
    std::string one, five;
    in >> one >> five;
    return one + " " + five;
}

// What the machine itself adds to every reader's gaps, and so to a pty
// overflowing.
std::string wakeJitter()
{
    std::vector<double> late;
    std::int64_t next = nowNs();
    for (int i = 0; i < 1000; ++i) {
        // Deadlines are absolute and a fixed 1 ms apart, so one late wake does not shift those
        // after it. The clock must be the one nowNs reads.
        next += 1'000'000;
        const timespec ts{time_t(next / 1'000'000'000), long(next % 1'000'000'000)};
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
        late.push_back(double(nowNs() - next) / 1e6);
    }
    return fmt("%.2f", percentile(late, 99)) + " ms p99, " + fmt("%.2f", percentile(late, 100)) + " ms max";
}

std::string cpuModel()
{
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("model name", 0) == 0)
            return line.substr(line.find(':') + 2);
    // Reached where /proc/cpuinfo cannot be read or has no such line.
    return "unknown";
}

} // namespace bench
