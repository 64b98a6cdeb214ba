// The device: writes numbered lines into the pty master it got as fd 3, in
// its own process so that its CPU is not the reader's.
#include "common.h"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

namespace bench {

namespace {

constexpr int kMaster = 3;
// Whole lines per write at full speed, as many as a pty takes at once.
constexpr std::size_t kPerWrite = 64;

void waitWritable(int fd)
{
    pollfd p{fd, POLLOUT, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
}

// All of it, blocking or not.
bool writeAll(int fd, const char *data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            waitWritable(fd);
            continue;
        }
        if (n <= 0)
            return false;
        data += n;
        size -= std::size_t(n);
    }
    return true;
}

void sleepUntil(std::int64_t ns)
{
    timespec ts{time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

void report(const WriterReport &r)
{
    std::string out = "start " + std::to_string(r.startNs) + "\nend " + std::to_string(r.endNs) + "\nsent " +
                      std::to_string(r.sent) + "\ndropped " + std::to_string(r.dropped) + "\ntotal " +
                      std::to_string(r.total) + "\nlast " + std::to_string(r.last) + "\n";
    if (r.lineEndNs)
        out += "lineend " + std::to_string(r.lineEndNs) + "\n";
    for (const auto &[seq, ns] : r.lastByteNs)
        out += "t " + std::to_string(seq) + " " + std::to_string(ns) + "\n";
    out += "ok\n";
    writeAll(1, out.data(), out.size());
}

int blockMode(std::uint64_t lines)
{
    std::vector<char> buf(kPerWrite * kLineBytes);
    WriterReport r;
    r.startNs = nowNs();
    for (std::uint64_t seq = 0; seq < lines;) {
        const std::size_t n = std::size_t(std::min<std::uint64_t>(kPerWrite, lines - seq));
        for (std::size_t i = 0; i < n; ++i)
            makeLine(std::uint32_t(seq + i), buf.data() + i * kLineBytes);
        if (!writeAll(kMaster, buf.data(), n * kLineBytes))
            return 2;
        seq += n;
    }
    r.endNs = nowNs();
    r.sent = r.total = lines;
    r.last = std::int64_t(lines) - 1;
    report(r);
    return 0;
}

// One line, no lines handed over whole until its end. Writes as large as the
// block mode's, so that both are fed alike.
int lineMode(std::uint64_t bytes)
{
    std::vector<char> buf(kPerWrite * kLineBytes);
    WriterReport r;
    r.startNs = nowNs();
    for (std::uint64_t at = 0; at < bytes;) {
        const std::size_t n = std::size_t(std::min<std::uint64_t>(buf.size(), bytes - at));
        makeLongLine(at, buf.data(), n);
        if (!writeAll(kMaster, buf.data(), n))
            return 2;
        at += n;
    }
    r.lineEndNs = nowNs();
    if (!writeAll(kMaster, "\r\n", 2))
        return 2;
    r.endNs = nowNs();
    report(r);
    return 0;
}

// Each tick hands over the lines that have come due. What the pty refuses is
// lost, as on a wire without flow control, but only whole lines: when the pty
// takes just the start of a line, its end goes first in the following ticks.
int rateMode(double rate, double seconds)
{
    const int flags = ::fcntl(kMaster, F_GETFL);
    ::fcntl(kMaster, F_SETFL, flags | O_NONBLOCK);
    const std::uint64_t total = std::uint64_t(std::llround(rate * seconds));
    constexpr std::int64_t kTickNs = 1'000'000;
    std::vector<char> buf;
    std::string rest; // the unsent end of a line begun
    WriterReport r;
    r.total = total;
    std::uint64_t next = 0; // next sequence number to hand over or drop
    r.startNs = nowNs();
    std::int64_t tick = r.startNs;
    while (next < total || !rest.empty()) {
        tick += kTickNs;
        sleepUntil(tick);
        if (!rest.empty()) {
            const ssize_t n = ::write(kMaster, rest.data(), rest.size());
            if (n > 0)
                rest.erase(0, std::size_t(n));
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                return 2;
        }
        const double elapsed = double(nowNs() - r.startNs) / 1e9;
        const std::uint64_t due = std::min<std::uint64_t>(total, std::uint64_t(rate * elapsed));
        if (due <= next)
            continue;
        const std::size_t count = std::size_t(due - next);
        if (!rest.empty()) {
            r.dropped += count; // the wire is still busy with the line begun
            next = due;
            continue;
        }
        buf.resize(count * kLineBytes);
        for (std::size_t i = 0; i < count; ++i)
            makeLine(std::uint32_t(next + i), buf.data() + i * kLineBytes);
        ssize_t n = ::write(kMaster, buf.data(), buf.size());
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return 2;
        n = std::max<ssize_t>(n, 0);
        const std::size_t whole = std::size_t(n) / kLineBytes;
        const std::size_t piece = std::size_t(n) % kLineBytes;
        r.sent += whole;
        std::size_t used = whole;
        if (piece > 0) {
            rest.assign(buf.data() + whole * kLineBytes + piece, kLineBytes - piece);
            ++r.sent;
            ++used;
        }
        if (used > 0)
            r.last = std::int64_t(next + used - 1);
        r.dropped += count - used;
        next = due;
    }
    r.endNs = nowNs();
    ::fcntl(kMaster, F_SETFL, flags);
    report(r);
    return 0;
}

int paceMode(double rate, double seconds)
{
    const std::uint64_t total = std::uint64_t(std::llround(rate * seconds));
    WriterReport r;
    r.total = r.sent = total;
    r.lastByteNs.reserve(total);
    char line[kLineBytes];
    r.startNs = nowNs();
    for (std::uint64_t seq = 0; seq < total; ++seq) {
        sleepUntil(r.startNs + std::int64_t(double(seq) * 1e9 / rate));
        makeLine(std::uint32_t(seq), line);
        if (!writeAll(kMaster, line, kLineBytes))
            return 2;
        r.lastByteNs.emplace_back(std::uint32_t(seq), nowNs());
    }
    r.endNs = nowNs();
    r.last = std::int64_t(total) - 1;
    report(r);
    return 0;
}

} // namespace

// argv: --writer block LINES | line BYTES | rate LINES_PER_S SECONDS | pace LINES_PER_S SECONDS
int writerMain(int argc, char **argv)
{
    // Never left blocked on a pty nobody reads.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() == 1)
        return 2;
    if (argc < 4)
        return 64;
    const std::string mode = argv[2];
    if (mode == "block")
        return blockMode(std::strtoull(argv[3], nullptr, 10));
    if (mode == "line")
        return lineMode(std::strtoull(argv[3], nullptr, 10));
    if (argc < 5)
        return 64;
    const double rate = std::strtod(argv[3], nullptr);
    const double seconds = std::strtod(argv[4], nullptr);
    if (mode == "rate")
        return rateMode(rate, seconds);
    if (mode == "pace")
        return paceMode(rate, seconds);
    return 64;
}

} // namespace bench
