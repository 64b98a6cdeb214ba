// What the benchmark's programs share: the device's lines, clocks, child
// processes and the check of an output file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace bench {

// Every line is this long with its CR LF, so a file's size says how many
// lines it holds and every line can be rebuilt from its sequence number.
constexpr std::size_t kLineBytes = 70;
constexpr std::size_t kSeqDigits = 9;
constexpr std::size_t kSeqOffset = 7; // after "$GPGGA,"

// The line with sequence number `seq`, CR LF included, written into `out`
// (kLineBytes long).
void makeLine(std::uint32_t seq, char *out);
std::string makeLine(std::uint32_t seq);
// The sequence number of a line's text (no terminator), or -1.
std::int64_t parseSeq(std::string_view text);

std::int64_t nowNs(); // CLOCK_MONOTONIC, the same in every process
std::int64_t processCpuNs();
std::int64_t threadCpuNs();

// What the device writer reports when it ends.
struct WriterReport {
    std::int64_t startNs = 0; // before the first write
    std::int64_t endNs = 0;   // after the last byte
    std::uint64_t sent = 0;   // lines handed over whole
    std::uint64_t dropped = 0;
    std::uint64_t total = 0;                                        // sequence numbers used: sent + dropped
    std::int64_t last = -1;                                         // the last line handed over
    std::vector<std::pair<std::uint32_t, std::int64_t>> lastByteNs; // pace mode only
    bool ok = false;
};
WriterReport parseWriterReport(const std::string &text);

// Writer modes, run in a child process (the benchmark started again with
// --writer): `block` writes `lines` as fast as the pty takes them; `rate`
// writes without blocking at `rate` lines/s for `seconds`, dropping whole
// lines the pty refuses; `pace` writes each line whole at its time, blocking,
// and reports when each one's last byte went out.
int writerMain(int argc, char **argv);

struct Child {
    pid_t pid = -1;
    int out = -1; // its stdout, when captured
};
// Starts `argv[0]` with stdin/stdout opened from the given paths ("" leaves
// it), the descriptor `passFd` as 3 (-1: none) and stdout captured when
// `capture`. Raises std::runtime_error.
Child spawn(const std::vector<std::string> &argv, const std::string &stdinPath, const std::string &stdoutPath,
            int passFd, bool capture);
// Those started and not yet waited for, killed (async-signal-safe) when the
// benchmark is interrupted, so no writer is left blocked on a pty.
void killChildren();
void forgetChild(pid_t pid);
// The ns a single-threaded process has run, from /proc/PID/schedstat (-1
// when it cannot be read).
std::int64_t childCpuNs(pid_t pid);
// VmRSS / VmHWM of /proc/PID/status in KiB ("self" for this process).
long residentKiB(const std::string &pid, const char *field = "VmRSS:");

struct Check {
    std::uint64_t valid = 0;
    std::uint64_t lost = 0;
    std::uint64_t damaged = 0;
    std::uint64_t duplicated = 0;
    bool clean() const { return lost == 0 && damaged == 0 && duplicated == 0; }
};
// Reads the file line by line: every line must be one the writer could have
// sent, in order, once. `maxSeq` is one past the highest sequence number,
// `expected` how many distinct lines must be there. The first `skipBytes`
// are not the writer's.
Check checkFile(const std::string &path, std::uint64_t maxSeq, std::uint64_t expected, std::uint64_t skipBytes = 0);

std::string fmtCount(double v); // 1234567 -> "1,234,567"

} // namespace bench
