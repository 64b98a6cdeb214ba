// 8. A line that does not end until its last bytes: 1 GB of it at full
// speed must reach the file while it arrives, whole and exact, in bounded
// memory. Beside it, the same bytes as ordinary lines, fed and timed alike.
#include "sections.h"

#include <cstdio>
#include <string>
#include <vector>

#include <sys/statvfs.h>

namespace bench {

namespace {

constexpr double kMB = 1e6;
// The verdict's text in endlessLine spells this limit out as "<=64"; change both together.
constexpr double kGrowthGoalMB = 64;

// The run's figures are in KiB, the result in units of 10^6 bytes: from 10,000 to 30,000 KiB is
// 20.48 MB. The run must have recorded its peak, which outside line mode takes plan.peak.
double growthMB(const RunResult &r)
{
    return double(r.peak - r.rssBefore) * 1024 / kMB;
}

// A run that never got a duration counts as 0 instead of dividing by zero.
double mbPerSecond(std::uint64_t bytes, const RunResult &r)
{
    return r.seconds > 0 ? double(bytes) / r.seconds / kMB : 0;
}

// Has the signature joined() expects, so it can format whole lists too.
std::string mb(double v)
{
    return fmt("%.1f", v);
}

// What the file held while the line was still arriving, that is before the
// writer began its CR LF: at a quarter, half and three quarters of that
// time, and whether it grew.
struct MidLine {
    // Three values, or none when no sample was taken before the line's end.
    std::vector<double> quartersMB;
    bool growing = false;
};

// Relies on fileSizes being in order of time. With the start at 0 s and the CR LF at 8 s, it looks
// at 2, 4 and 6 s and takes the last sample at or before each.
MidLine midLine(const RunResult &r)
{
    MidLine m;
    std::vector<std::pair<std::int64_t, std::uint64_t>> before;
    for (const auto &s : r.fileSizes)
        if (s.first < r.w.lineEndNs)
            before.push_back(s);
    if (before.empty())
        return m;
    const double span = double(r.w.lineEndNs - r.w.startNs);
    for (double q : {0.25, 0.5, 0.75}) {
        const std::int64_t at = r.w.startNs + std::int64_t(q * span);
        // The fallback when even the first sample is later than the moment asked for.
        auto best = before.front();
        for (const auto &s : before)
            if (s.first <= at)
                best = s;
        m.quartersMB.push_back(double(best.second) / kMB);
    }
    // Growth is measured from the first size that is not zero, so one write alone does not count:
    // 0, 4096, 4096 is not growing, 0, 4096, 8192 is.
    std::uint64_t first = 0;
    for (const auto &s : before) {
        if (first == 0)
            first = s.second;
        else if (s.second > first)
            m.growing = true;
    }
    return m;
}

std::string midLineText(const MidLine &m)
{
    if (m.quartersMB.empty())
        return "no look at the file before the line's end";
    return "in the file a quarter, half and three quarters into the line " + joined(m.quartersMB, mb) +
           " MB, growing before its end: " + (m.growing ? "yes" : "NO");
}

RunResult lineRun(std::uint64_t bytes)
{
    RunPlan plan;
    plan.mode = "line";
    plan.lineBytes = bytes;
    return run(Reader::Program, plan);
}

} // namespace

// A single run with its findings printed in one line. It is added without a label, since
// problems() is already part of that line.
void endlessSmoke(std::uint64_t bytes, Outcome &out)
{
    const RunResult r = lineRun(bytes);
    std::printf("smoke line  seriellogg one line of %s bytes: %s MB/s, peak memory growth %s MB, %s; %s%s\n",
                fmtCount(double(bytes)).c_str(), mb(mbPerSecond(bytes + 2, r)).c_str(), mb(growthMB(r)).c_str(),
                midLineText(midLine(r)).c_str(), checkText(r.check).c_str(), problems(r).c_str());
    out.add(r);
}

// Runs the long line and the ordinary lines in turn, not in two blocks, so that a change in the
// machine's load falls on both. Medians over the runs then feed the summary and the two verdicts.
void endlessLine(const Options &o, Outcome &out)
{
    const std::uint64_t bytes = o.endlessBytes;
    // Rounded down: 1,073,741,824 bytes make 15,339,168 lines, 64 bytes short of the long line.
    const std::uint64_t lines = bytes / kLineBytes;
    struct statvfs fs {};
    // Asks for a tenth more than the line itself. When statvfs fails the section runs anyway; when
    // there is too little room it returns without adding a verdict.
    if (::statvfs(g_dir.c_str(), &fs) == 0 && double(fs.f_bavail) * double(fs.f_frsize) < double(bytes) * 1.1) {
        std::printf("8. a line of %s bytes: skipped, %s has room for less than its file\n",
                    fmtCount(double(bytes)).c_str(), g_dir.c_str());
        return;
    }
    const std::string loadBefore = loadAverage();
    std::vector<double> growth, lineMBps, linesMBps, lineCpu, linesCpu, linesGrowth;
    int growing = 0;
    for (int i = 0; i < o.runs; ++i) {
        const RunResult r = lineRun(bytes);
        out.add(r, "the long line");
        const MidLine m = midLine(r);
        // Adds 1 for a run whose file grew, to be held against the number of runs at the end.
        growing += m.growing;
        growth.push_back(growthMB(r));
        lineMBps.push_back(mbPerSecond(bytes + 2, r));
        lineCpu.push_back(r.cpu);
        std::printf("8. run %d of %d, one line of %s bytes: %s MB/s, peak memory growth %s MB, CPU %.1f s; %s; %s%s\n",
                    i + 1, o.runs, fmtCount(double(bytes)).c_str(), mb(lineMBps.back()).c_str(),
                    mb(growth.back()).c_str(), r.cpu, midLineText(m).c_str(), checkText(r.check).c_str(),
                    problems(r).c_str());
        // Shows the result before the next long run, even when the output goes to a pipe or file.
        std::fflush(stdout);

        RunPlan plan;
        plan.lines = lines;
        // Has to be asked for here, as only line mode records the peak by itself; growthMB needs
        // it.
        plan.peak = true;
        const RunResult l = run(Reader::Program, plan);
        out.add(l, "the ordinary lines");
        // Counts the lines the writer really handed over, not the number planned. The long line's
        // rate includes its CR LF through the + 2.
        linesMBps.push_back(mbPerSecond(l.w.sent * kLineBytes, l));
        linesCpu.push_back(l.cpu);
        linesGrowth.push_back(growthMB(l));
        std::printf("   the same bytes as %s ordinary lines: %s MB/s (%s lines/s), peak memory growth %s MB, CPU "
                    "%.1f s; %s%s\n",
                    fmtCount(double(lines)).c_str(), mb(linesMBps.back()).c_str(), fmtCount(l.lps()).c_str(),
                    mb(linesGrowth.back()).c_str(), l.cpu, checkText(l.check).c_str(), problems(l).c_str());
        std::fflush(stdout);
    }
    // The goal is judged on the median, so a single run above it does not cause a MISS.
    const double g = median(growth);
    std::printf("8. one line of %s bytes, its CR LF only at the end, at full speed (median of %d; load before %s, "
                "after %s; MB = 10^6 bytes):\n"
                "   peak memory growth %s MB (runs %s), within %.0f MB: %s; ordinary lines %s MB\n"
                "   %s MB/s (runs %s), CPU %.1f s; ordinary lines, the same bytes: %s MB/s (runs %s), CPU %.1f s; "
                "the line at %s their speed\n"
                "   bytes reached the file while the line arrived, and it grew: in %d of %d runs\n",
                fmtCount(double(bytes)).c_str(), o.runs, loadBefore.c_str(), loadAverage().c_str(), mb(g).c_str(),
                joined(growth, mb).c_str(), kGrowthGoalMB, g <= kGrowthGoalMB ? "yes" : "NO",
                mb(median(linesGrowth)).c_str(), mb(median(lineMBps)).c_str(), joined(lineMBps, mb).c_str(),
                median(lineCpu), mb(median(linesMBps)).c_str(), joined(linesMBps, mb).c_str(), median(linesCpu),
                ratio(median(lineMBps), median(linesMBps)).c_str(), growing, o.runs);
    out.verdict("memory growth for a line of " + fmtCount(double(bytes)) + " bytes " + mb(g) + " MB (<=64)",
                g <= kGrowthGoalMB);
    // Stricter than the memory verdict: one run in which the file was not seen growing is enough
    // for a MISS.
    out.verdict("that line in the file before its end", growing == o.runs);
    std::fflush(stdout);
}

} // namespace bench
