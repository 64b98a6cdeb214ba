// What the benchmark's sections share: the device's lines, clocks, child
// processes and the check of an output file (common.cpp), one run of a
// reader (run.cpp) and the figures' arithmetic (common.cpp). The sections
// themselves are listed in sections.h.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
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
    std::int64_t lineEndNs = 0;                                     // line mode: before the CR LF
    bool ok = false;
};
WriterReport parseWriterReport(const std::string &text);

// Writer modes, run in a child process (the benchmark started again with
// --writer): `block` writes `lines` as fast as the pty takes them; `rate`
// writes without blocking at `rate` lines/s for `seconds`, dropping whole
// lines the pty refuses; `pace` writes each line whole at its time, blocking,
// and reports when each one's last byte went out; `line` writes one line of
// `bytes` (makeLongLine) and its CR LF as fast as the pty takes them.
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

// The one line of the line mode: printable ASCII in 64-byte records, each
// opening with its number, so that any stretch of it can be made from its
// offset alone and a byte out of place shows where it came from.
void makeLongLine(std::uint64_t offset, char *out, std::size_t size);
// Reads the file from its start, a piece at a time: `bytes` of that line and
// CR LF must be there. "" when they are, else what is wrong and where.
std::string checkLongLine(const std::string &path, std::uint64_t bytes);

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

// ---------------------------------------------------------------- one run

enum class Reader { Program, Cat, Minimal };
const char *readerName(Reader r);

struct Options {
    std::set<std::string> only; // empty: everything
    bool smoke = false;
    std::string dir;
    int runs = 3;
    std::uint64_t lines = 1'000'000;
    std::uint64_t memoryLines = 5'000'000;
    std::uint64_t syncLines = 5'000'000;
    double keepUpSeconds = 5;
    double paceSeconds = 20;
    std::uint64_t endlessBytes = 1ULL << 30;
    std::vector<Reader> readers{Reader::Program, Reader::Cat, Reader::Minimal};
    bool want(const std::string &what) const { return only.empty() || only.count(what); }
    bool hasProgram() const { return std::find(readers.begin(), readers.end(), Reader::Program) != readers.end(); }
};

struct RunPlan {
    std::string mode = "block";  // block | rate | pace | line
    std::uint64_t lines = 0;     // block
    std::uint64_t lineBytes = 0; // line
    double rate = 0, seconds = 0;
    bool latency = false;
    std::uint64_t sampleLines = 0; // memory sample when the file holds this many lines
    int pollMs = 1;
    bool sync = true;               // the program makes its file durable
    std::size_t firstLineBytes = 0; // a line this long before the writer's
    bool callgrind = false;         // zero and dump callgrind's counts around the run
    bool peak = false;              // the peak memory from the first byte on (a long line: always)
};
// The 115200-baud pace: 11,520 bytes a second, each line written whole.
RunPlan pacePlan(double seconds);

struct RunResult {
    Reader reader = Reader::Program;
    WriterReport w;
    double seconds = 0; // first byte written .. everything (in whole blocks) in the file
    double cpu = 0;     // the reader's CPU seconds over that span
    double uiCpu = 0;   // of which the program's UI thread
    Check check;
    bool timedOut = false;
    bool listOk = true;
    std::string error;
    std::vector<double> latencyMs;
    long rssAtSample = -1, rssAtEnd = -1, peak = -1; // KiB
    long rssBefore = -1;                             // KiB, before the first byte
    int frames = 0;                                  // repaints of the list
    std::uint64_t syncs = 0;                         // fdatasync calls
    double syncMs = 0;                               // and the time spent in them
    double worstGapMs = 0;                           // the longest the window did not answer
    // Line mode: the file's size while the writer wrote, (ns, bytes), and
    // what was wrong with the line in the file ("" if nothing).
    std::vector<std::pair<std::int64_t, std::uint64_t>> fileSizes;
    std::string lineFault;
    double lps() const { return seconds > 0 ? double(w.sent) / seconds : 0; }
    bool clean() const { return error.empty() && !timedOut && listOk && check.clean(); }
};

// The program in this process through its real window, or a baseline as a
// child process, fed by a writer started from this executable. Never raises:
// what went wrong is in the result's error.
RunResult run(Reader reader, const RunPlan &plan);

// Set by prepareRuns: this executable (for the writer) and the folder the
// output files go to.
extern std::string g_self;
extern std::string g_dir;
// Finds the executables and makes the folder below `base`, which an
// interrupted benchmark removes too; false when it cannot.
bool prepareRuns(const std::string &base);
void finishRuns();

// The callgrind client requests around the program's run; they do nothing
// when the benchmark was built without valgrind's header (instructions.cpp).
void callgrindZero();
void callgrindDump();
// Where callgrind leaves a reader's counts.
std::string callgrindFile(Reader reader);

// ------------------------------------------------------------ the figures

double median(std::vector<double> v);
double percentile(std::vector<double> v, double p);
std::string fmt(const char *f, double v); // one printf number
std::string ratio(double a, double b);    // "0.75x"
// The values in `v`, each through `f`, spaced.
std::string joined(const std::vector<double> &v, std::string (*f)(double) = fmtCount);
std::string checkText(const Check &c);
std::string problems(const RunResult &r); // "" for a run that went well

// What the sections add up: every run's lines, and a verdict for each figure
// that has a goal.
struct Outcome {
    Check check;
    bool failed = false;
    std::vector<std::string> verdicts;
    // Counts a run's lines; one that went wrong is noted under `label`.
    void add(const RunResult &r, const std::string &label = {});
    void verdict(const std::string &what, bool ok);
};

std::string loadAverage();
// How late a 1 ms sleeper wakes on an idle moment.
std::string wakeJitter();
std::string cpuModel();

} // namespace bench
