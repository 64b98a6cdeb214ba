// 7. Instructions per line and per frame at the 115200-baud pace, counted by
// valgrind's callgrind, which the machine's load cannot skew. The program's
// run is counted from Start to its end in a child started under callgrind
// (--callgrind-pace); the baselines are whole processes under it.
//
// valgrind's header is not among the build's packages: without it the
// client requests do nothing and the section says what it needs.
#include "sections.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
constexpr bool kCallgrindHeader = true;
#else
#define CALLGRIND_ZERO_STATS ((void)0)
#define CALLGRIND_DUMP_STATS_AT(what) ((void)(what))
constexpr bool kCallgrindHeader = false;
#endif

namespace bench {

void callgrindZero()
{
    CALLGRIND_ZERO_STATS;
}

void callgrindDump()
{
    CALLGRIND_DUMP_STATS_AT("pace run");
}

std::string callgrindFile(Reader reader)
{
    return g_dir + "/callgrind." + readerName(reader);
}

namespace {

// The instruction count a callgrind output file reports, 0 when none.
std::uint64_t callgrindTotal(const std::string &path)
{
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("totals: ", 0) == 0 || line.rfind("summary: ", 0) == 0)
            return std::strtoull(line.c_str() + line.find(' ') + 1, nullptr, 10);
    return 0;
}

struct Counted {
    double lines = 0, frames = 0, seconds = 0, instructions = 0;
};

// The program's pace run under callgrind, counted from Start to its end
// (the writer runs natively).
Counted countProgram(double seconds, std::size_t firstLineBytes)
{
    const std::string out = callgrindFile(Reader::Program) + std::to_string(firstLineBytes);
    const Child child =
        spawn({"/usr/bin/valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, g_self, "--callgrind-pace",
               fmt("%.0f", seconds), "--first-line", std::to_string(firstLineBytes), "--dir", g_dir},
              "", "", -1, true);
    std::string report;
    char buf[4096];
    for (ssize_t n; (n = ::read(child.out, buf, sizeof buf)) > 0;)
        report.append(buf, std::size_t(n));
    ::close(child.out);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    forgetChild(child.pid);
    Counted c;
    std::sscanf(report.c_str(), "lines %lf frames %lf seconds %lf", &c.lines, &c.frames, &c.seconds);
    c.instructions = double(callgrindTotal(out + ".1"));
    return c;
}

} // namespace

int callgrindPace(double seconds, std::size_t firstLineBytes)
{
    RunPlan s = pacePlan(seconds);
    s.callgrind = true;
    s.firstLineBytes = firstLineBytes;
    const RunResult r = run(Reader::Program, s);
    std::printf("lines %llu frames %d seconds %.2f%s\n", static_cast<unsigned long long>(r.w.sent), r.frames, r.seconds,
                r.clean() ? "" : problems(r).c_str());
    return r.clean() ? 0 : 1;
}

void instructions(const Options &o, Outcome &out)
{
    if (!kCallgrindHeader) {
        std::printf("7. instructions per line: needs valgrind (Debian package valgrind) installed before the build; "
                    "this one was built without its valgrind/callgrind.h\n");
        return;
    }
    if (::access("/usr/bin/valgrind", X_OK) != 0) {
        std::printf("7. instructions per line: valgrind is not installed (Debian package valgrind)\n");
        return;
    }
    const Counted plain = countProgram(o.paceSeconds, 0), longFirst = countProgram(o.paceSeconds, 100'000);
    // The baselines: whole processes under callgrind, fed the same way.
    std::map<Reader, double> baseline;
    for (Reader reader : {Reader::Cat, Reader::Minimal}) {
        RunPlan s = pacePlan(o.paceSeconds);
        s.callgrind = true;
        const RunResult r = run(reader, s);
        ::usleep(500'000); // callgrind writes its counts as the reader ends
        baseline[reader] = r.w.sent ? double(callgrindTotal(callgrindFile(reader))) / double(r.w.sent) : 0;
    }
    const auto per = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    const double frame = per(plain.instructions, plain.frames),
                 frameLong = per(longFirst.instructions, longFirst.frames);
    std::printf("7. instructions at the 115200-baud pace (callgrind, %.0f lines, %.1f frames a second under "
                "valgrind): per line seriellogg %s, cat %s, minimal %s; per frame %s, after a 100 kB first line %s "
                "(%+.1f%%)\n",
                plain.lines, per(plain.frames, plain.seconds), fmtCount(per(plain.instructions, plain.lines)).c_str(),
                fmtCount(baseline[Reader::Cat]).c_str(), fmtCount(baseline[Reader::Minimal]).c_str(),
                fmtCount(frame).c_str(), fmtCount(frameLong).c_str(),
                frame > 0 ? 100.0 * (frameLong / frame - 1) : 0.0);
    out.verdict(fmt("instructions per frame after a 100 kB line %+.1f%% (<=10%%)",
                    frame > 0 ? 100.0 * (frameLong / frame - 1) : 0.0),
                frameLong <= 1.1 * frame);
    std::fflush(stdout);
}

} // namespace bench
