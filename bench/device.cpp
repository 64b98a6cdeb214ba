#include "device.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace bench {

namespace {

std::atomic<pid_t> g_children[8];
char g_file[4096];

constexpr char kTemplate[] = "$GPGGA,000000000,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*00\r\n";
static_assert(sizeof kTemplate - 1 == kLineBytes);
constexpr std::size_t kSeqOffset = 7, kSeqDigits = 9, kStar = kLineBytes - 5;

void makeLine(std::uint64_t seq, char *out)
{
    std::memcpy(out, kTemplate, kLineBytes);
    for (std::size_t i = kSeqDigits; i-- > 0; seq /= 10)
        out[kSeqOffset + i] = char('0' + seq % 10);
    unsigned sum = 0;
    for (std::size_t i = 1; i < kStar; ++i)
        sum ^= static_cast<unsigned char>(out[i]);
    out[kStar + 1] = "0123456789ABCDEF"[sum >> 4];
    out[kStar + 2] = "0123456789ABCDEF"[sum & 15];
}

// The long line is printable ASCII in 64-byte records, each opening with its
// number, so any stretch of it can be made from its offset alone.
constexpr std::size_t kRecord = 64, kRecordDigits = 12;

void makeLongLine(std::uint64_t offset, char *out, std::size_t size)
{
    static const std::string filler = [] {
        std::string s;
        for (char c = '!'; c <= '~'; ++c)
            s += c;
        return s + s;
    }();
    char record[kRecord];
    while (size > 0) {
        std::uint64_t n = offset / kRecord;
        const std::size_t at = std::size_t(offset % kRecord), take = std::min(size, kRecord - at);
        std::memcpy(record + kRecordDigits + 1, filler.data() + n % (filler.size() / 2), kRecord - kRecordDigits - 1);
        record[kRecordDigits] = ':';
        for (std::size_t i = kRecordDigits; i-- > 0; n /= 10)
            record[i] = char('0' + n % 10);
        std::memcpy(out, record + at, take);
        out += take;
        offset += take;
        size -= take;
    }
}

bool writeAll(int fd, const char *data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= std::size_t(n);
    }
    return true;
}

double lineSeconds(const Feed &f)
{
    return double(kLineBytes * 10) / f.baud;
}

// When line `k` is due, from the first line's start.
std::int64_t dueNs(const Feed &f, std::uint64_t k)
{
    const double s = f.burst
                         ? double(k / std::uint64_t(f.burst)) + double(k % std::uint64_t(f.burst) + 1) * lineSeconds(f)
                         : double(k + 1) * lineSeconds(f);
    return std::int64_t(s * 1e9);
}

Finished feedLines(int master, const Feed &f, const std::string &watch)
{
    Finished r;
    std::vector<char> buf(64 * kLineBytes); // as much as a terminal takes at once
    r.startNs = nowNs();
    for (std::uint64_t at = 0; at < f.longLine;) {
        const std::size_t n = std::size_t(std::min<std::uint64_t>(buf.size(), f.longLine - at));
        makeLongLine(at, buf.data(), n);
        if (!writeAll(master, buf.data(), n))
            return r;
        at += n;
    }
    if (f.longLine) {
        struct stat st {};
        if (!watch.empty() && ::stat(watch.c_str(), &st) == 0)
            r.beforeLineEnd = std::uint64_t(st.st_size);
        if (!writeAll(master, "\r\n", 2))
            return r;
    }
    const std::int64_t t0 = nowNs();
    for (std::uint64_t k = 0; k < f.lines;) {
        std::size_t n = std::size_t(std::min<std::uint64_t>(64, f.lines - k));
        if (f.baud) {
            n = 1;
            const std::int64_t due = t0 + dueNs(f, k);
            const timespec ts{time_t(due / 1'000'000'000), long(due % 1'000'000'000)};
            while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
            }
            r.worstLateMs = std::max(r.worstLateMs, double(nowNs() - due) / 1e6);
        }
        for (std::size_t i = 0; i < n; ++i)
            makeLine(k + i, buf.data() + i * kLineBytes);
        if (!writeAll(master, buf.data(), n * kLineBytes))
            return r;
        k += n;
    }
    r.endNs = nowNs();
    r.ok = true;
    return r;
}

} // namespace

double Feed::seconds() const
{
    if (!baud || !lines)
        return 0;
    return burst ? std::ceil(double(lines) / burst) : double(dueNs(*this, lines - 1)) / 1e9;
}

Feed atPace(double seconds)
{
    Feed f;
    f.baud = 115200;
    f.lines = std::uint64_t(seconds / lineSeconds(f));
    return f;
}

Feed gps(double seconds)
{
    Feed f;
    f.baud = 9600;
    f.burst = 2;
    f.lines = std::uint64_t(2 * std::max(1.0, std::floor(seconds)));
    return f;
}

Feed fullSpeed(std::uint64_t lines)
{
    Feed f;
    f.lines = lines;
    return f;
}

Device startDevice(int master, const Feed &feed, const std::string &watch)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL); // never left blocked on a terminal nobody reads
        const Finished r = feedLines(master, feed, watch);
        writeAll(fds[1], reinterpret_cast<const char *>(&r), sizeof r);
        ::_exit(0);
    }
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return {};
    }
    track(pid);
    return {pid, fds[0]};
}

Finished waitDevice(Device &d)
{
    Finished r;
    if (d.pid < 0)
        return r;
    ssize_t n;
    while ((n = ::read(d.report, &r, sizeof r)) < 0 && errno == EINTR) {
    }
    if (n != sizeof r)
        r = Finished{};
    ::close(d.report);
    ::waitpid(d.pid, nullptr, 0);
    untrack(d.pid);
    d.pid = -1;
    return r;
}

Check &Check::operator+=(const Check &o)
{
    valid += o.valid;
    lost += o.lost;
    damaged += o.damaged;
    duplicated += o.duplicated;
    return *this;
}

std::string Check::text() const
{
    return "lost " + std::to_string(lost) + ", damaged " + std::to_string(damaged) + ", duplicated " +
           std::to_string(duplicated);
}

Check checkFile(const std::string &path, const Feed &feed)
{
    Check c;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        c.lost = feed.lines + (feed.longLine ? 1 : 0);
        return c;
    }
    std::vector<char> buf(1 << 20), want(buf.size());
    std::uint64_t offset = 0;
    // The long line: its bytes and CR LF, compared a buffer at a time.
    const std::uint64_t longEnd = feed.longLine ? feed.longLine + 2 : 0;
    bool longOk = true;
    std::vector<bool> seen(feed.lines);
    std::int64_t last = -1;
    std::string line;
    auto numbered = [&](std::string_view l) { // with its CR LF
        std::uint64_t seq = 0;
        bool digits = l.size() == kLineBytes;
        for (std::size_t i = 0; digits && i < kSeqDigits; ++i) {
            const char d = l[kSeqOffset + i];
            digits = d >= '0' && d <= '9';
            seq = seq * 10 + std::uint64_t(d - '0');
        }
        if (digits && seq < feed.lines) {
            makeLine(seq, want.data());
            digits = std::memcmp(want.data(), l.data(), kLineBytes) == 0;
        }
        if (!digits || seq >= feed.lines || std::int64_t(seq) < last)
            ++c.damaged;
        else if (seen[seq])
            ++c.duplicated;
        else {
            seen[seq] = true;
            last = std::int64_t(seq);
            ++c.valid;
        }
    };
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        std::string_view chunk(buf.data(), std::size_t(n));
        if (offset < longEnd) {
            const std::size_t take = std::size_t(std::min<std::uint64_t>(chunk.size(), longEnd - offset));
            const std::size_t ofLine =
                std::size_t(std::min<std::uint64_t>(take, offset < feed.longLine ? feed.longLine - offset : 0));
            makeLongLine(offset, want.data(), ofLine);
            for (std::size_t i = ofLine; i < take; ++i)
                want[i] = offset + i == feed.longLine ? '\r' : '\n';
            longOk = longOk && std::memcmp(want.data(), chunk.data(), take) == 0;
            chunk.remove_prefix(take);
            offset += take;
        }
        offset += chunk.size();
        for (std::size_t lf; (lf = chunk.find('\n')) != std::string_view::npos; chunk.remove_prefix(lf + 1)) {
            if (line.empty()) {
                numbered(chunk.substr(0, lf + 1));
            } else {
                line.append(chunk.substr(0, lf + 1));
                numbered(line);
                line.clear();
            }
        }
        line.append(chunk);
    }
    ::close(fd);
    if (!line.empty())
        ++c.damaged; // a line without its end
    c.lost = feed.lines - std::uint64_t(std::count(seen.begin(), seen.end(), true));
    if (feed.longLine)
        ++(longOk && offset >= longEnd ? c.valid : c.damaged);
    return c;
}

void track(pid_t pid, const std::string &file)
{
    for (auto &slot : g_children) {
        pid_t none = 0;
        if (slot.compare_exchange_strong(none, pid))
            break;
    }
    if (!file.empty())
        std::snprintf(g_file, sizeof g_file, "%s", file.c_str());
}

void untrack(pid_t pid)
{
    for (auto &slot : g_children) {
        pid_t was = pid;
        slot.compare_exchange_strong(was, 0);
    }
}

void abandon()
{
    for (auto &slot : g_children)
        if (const pid_t pid = slot.load(); pid > 0)
            ::kill(pid, SIGKILL);
    if (g_file[0])
        ::unlink(g_file);
}

std::int64_t nowNs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

} // namespace bench
