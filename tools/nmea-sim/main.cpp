// A simulated GPS receiver on a pseudo-terminal: seriellogg opens the slave
// side like a serial port and records what arrives.
#include "nmea.h"
#include "pseudoterminal.h"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

volatile std::sig_atomic_t g_stop = 0;

void onSignal(int)
{
    g_stop = 1;
}

struct Options {
    double rate = 1.0;
    std::string eol = "\r\n";
    bool nonAscii = false;
    unsigned long long count = 0; // 0: until stopped
    std::string pathFile;
};

const char *const kUsage = "usage: nmea-sim [--rate N] [--eol crlf|lf|cr] [--non-ascii] [--count N] [--path-file F]\n"
                           "\n"
                           "Opens a pseudo-terminal and writes GGA and RMC sentences into it, like a GPS\n"
                           "receiver on a serial port. Type the path it prints into seriellogg's Comport.\n"
                           "\n"
                           "  --rate N         sentence pairs per second, fractions allowed (default 1)\n"
                           "  --eol E          line end: crlf (default), lf or cr\n"
                           "  --non-ascii      also write a $PSIM sentence with non-ASCII text (UTF-8)\n"
                           "  --count N        stop after N sentence pairs, once a reader has taken them\n"
                           "                   (or after 5 s without one)\n"
                           "  --path-file F    also write the port's path into file F\n"
                           "\n"
                           "Ctrl-C ends it.\n";

[[noreturn]] void usageError(const std::string &message)
{
    std::fprintf(stderr, "nmea-sim: %s\n\n%s", message.c_str(), kUsage);
    std::exit(2);
}

std::optional<Options> parse(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                usageError(std::string(arg) + " needs a value");
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return std::nullopt;
        } else if (arg == "--rate") {
            const std::string text = value();
            char *end = nullptr;
            o.rate = std::strtod(text.c_str(), &end);
            if (text.empty() || *end != '\0' || !std::isfinite(o.rate) || o.rate <= 0 || o.rate > 1e6)
                usageError("--rate wants a number above 0 and at most 1000000, not '" + text + "'");
        } else if (arg == "--eol") {
            const std::string text = value();
            if (text == "crlf")
                o.eol = "\r\n";
            else if (text == "lf")
                o.eol = "\n";
            else if (text == "cr")
                o.eol = "\r";
            else
                usageError("--eol wants crlf, lf or cr, not '" + text + "'");
        } else if (arg == "--non-ascii") {
            o.nonAscii = true;
        } else if (arg == "--count") {
            const std::string text = value();
            char *end = nullptr;
            errno = 0;
            o.count = std::strtoull(text.c_str(), &end, 10);
            if (text.empty() || text[0] == '-' || *end != '\0' || errno != 0 || o.count == 0)
                usageError("--count wants a whole number above 0, not '" + text + "'");
        } else if (arg == "--path-file") {
            o.pathFile = value();
        } else {
            usageError("unknown option '" + std::string(arg) + "'");
        }
    }
    return o;
}

bool writePathFile(const std::string &file, const std::string &path)
{
    // Renamed into place, so a script that polls the file never reads half a path.
    const std::string temporary = file + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << path << '\n';
        if (!out.flush())
            return false;
    }
    return std::rename(temporary.c_str(), file.c_str()) == 0;
}

timespec toTimespec(nanoseconds d)
{
    if (d < 0ns)
        d = 0ns;
    return {static_cast<time_t>(d.count() / 1000000000), static_cast<long>(d.count() % 1000000000)};
}

// Waits up to `limit` for the master to become writable (when `wantWrite`)
// or for the limit to pass, throwing away whatever the reader sends us, so
// its writes never block. False once a signal asked us to stop.
bool waitOnMaster(int master, nanoseconds limit, bool wantWrite)
{
    pollfd p{master, static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), 0};
    const timespec timeout = toTimespec(limit);
    const int n = ::ppoll(&p, 1, &timeout, nullptr);
    if (n > 0 && (p.revents & POLLIN)) {
        char discard[4096];
        while (::read(master, discard, sizeof discard) > 0) {
        }
    }
    return !g_stop;
}

// All of `bytes`, waiting (not spinning) while the terminal's buffer is
// full. False when stopped by a signal or on a write error.
bool writeAll(int master, std::string_view bytes)
{
    while (!bytes.empty()) {
        if (g_stop)
            return false;
        const ssize_t n = ::write(master, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitOnMaster(master, 200ms, true))
                return false;
            // A pty may report room for a few bytes only; a short rest keeps
            // a reader that takes a little at a time from making us spin.
            const timespec rest = toTimespec(2ms);
            ::nanosleep(&rest, nullptr);
        } else if (!(n < 0 && errno == EINTR)) {
            std::fprintf(stderr, "nmea-sim: writing to the pseudo-terminal: %s\n", std::strerror(errno));
            return false;
        }
    }
    return true;
}

// With --count: the sentences still waiting in the terminal are lost when
// the master closes, so give a reader the chance to take them first.
void lingerForReader(const Pty &pty)
{
    const auto until = steady_clock::now() + 5s;
    int emptyChecks = 0;
    while (!g_stop && steady_clock::now() < until && emptyChecks < 2) {
        waitOnMaster(pty.masterFd(), 50ms, false);
        // Bytes just written may still be on their way into the queue, so
        // it must be seen empty twice.
        const int queued = pty.queuedInput();
        if (queued < 0)
            return;
        emptyChecks = queued == 0 ? emptyChecks + 1 : 0;
    }
}

int run(const Options &o)
{
    std::optional<Pty> created;
    try {
        created.emplace();
    } catch (const std::system_error &e) {
        std::fprintf(stderr, "nmea-sim: cannot set up a pseudo-terminal: %s\n", e.code().message().c_str());
        return 1;
    }
    Pty &pty = *created;
    // Non-blocking: writeAll waits in ppoll instead, reading away what the
    // reader sends back.
    const int flags = ::fcntl(pty.masterFd(), F_GETFL);
    if (flags < 0 || ::fcntl(pty.masterFd(), F_SETFL, flags | O_NONBLOCK) < 0) {
        std::fprintf(stderr, "nmea-sim: cannot set up a pseudo-terminal: %s\n", std::strerror(errno));
        return 1;
    }
    if (!o.pathFile.empty() && !writePathFile(o.pathFile, pty.path())) {
        std::fprintf(stderr, "nmea-sim: cannot write %s: %s\n", o.pathFile.c_str(), std::strerror(errno));
        return 1;
    }
    std::printf("Type this port into seriellogg: %s\n", pty.path().c_str());
    std::fflush(stdout);

    const duration<double> period(1.0 / o.rate);
    const auto steadyStart = steady_clock::now();
    const auto utcStart = system_clock::now();
    // Pairs are due at base + k * period. After a stall (no reader, full
    // buffer) the schedule starts again from now instead of bursting.
    auto base = steadyStart;
    unsigned long long k = 0, sent = 0;
    const auto dueAt = [&](unsigned long long index) {
        return base + duration_cast<steady_clock::duration>(period * static_cast<double>(index));
    };
    std::string batch;
    while (!g_stop && (o.count == 0 || sent < o.count)) {
        const auto now = steady_clock::now();
        const auto next = dueAt(k);
        if (now < next) {
            waitOnMaster(pty.masterFd(), duration_cast<nanoseconds>(next - now), false);
            continue;
        }
        if (now - next > 1s) {
            base = now;
            k = 0;
        }
        batch.clear();
        // Bounded, so a very high rate does not build one huge write.
        for (int inBatch = 0; inBatch < 4096 && dueAt(k) <= now && (o.count == 0 || sent < o.count);
             ++inBatch, ++k, ++sent) {
            const auto when = dueAt(k);
            const double elapsed = duration<double>(when - steadyStart).count();
            const auto utc = utcStart + duration_cast<system_clock::duration>(when - steadyStart);
            const nmea::Fix fix = nmea::track(utc, elapsed);
            batch += nmea::gga(fix) + o.eol;
            batch += nmea::rmc(fix) + o.eol;
            if (o.nonAscii)
                batch += nmea::nonAscii() + o.eol;
        }
        if (!writeAll(pty.masterFd(), batch))
            return g_stop ? 0 : 1;
    }
    if (!g_stop)
        lingerForReader(pty);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const std::optional<Options> options = parse(argc, argv);
    if (!options)
        return 0;

    // No SA_RESTART: a signal must cut a wait short so the loop sees it.
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(sig, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    return run(*options);
}
