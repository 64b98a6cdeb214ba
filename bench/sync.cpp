// 4c. What making the file durable costs. The program's calls to fdatasync
// pass through the benchmark (run.cpp), which counts and times them and
// switches them off for the runs without.
#include "sections.h"

#include <cstdio>
#include <string>
#include <vector>

namespace bench {

// At full speed: runs long enough for several syncs, with and without,
// taking turns.
void syncAtFullSpeed(const Options &o, Outcome &out)
{
    RunPlan s;
    s.lines = o.syncLines;
    // Indexed by the bool `sync`: [0] collects the runs without fdatasync, [1] those with it.
    std::vector<double> lps[2], cpu[2], syncs, syncMs;
    for (int i = 0; i < o.runs; ++i) {
        for (const bool sync : {true, false}) {
            RunPlan plan = s;
            plan.sync = sync;
            const RunResult r = run(Reader::Program, plan);
            out.add(r, std::string("seriellogg ") + (sync ? "with" : "without") + " fdatasync, run " +
                           std::to_string(i + 1));
            lps[sync].push_back(r.lps());
            // CPU seconds per million lines sent, so 2 s over 4,000,000 lines counts as 0.5.
            cpu[sync].push_back(r.cpu / (double(r.w.sent) / 1e6));
            // A run without a single fdatasync call adds to neither list, as its mean time per
            // call would divide by zero.
            if (sync && r.seconds > 0 && r.syncs > 0) {
                syncs.push_back(double(r.syncs) / r.seconds);
                syncMs.push_back(r.syncMs / double(r.syncs));
            }
        }
    }
    const double with = median(lps[1]), without = median(lps[0]);
    std::printf("4c. what fdatasync costs at full speed (%s lines): %s lines/s with it, %s without (%+.1f%%); CPU "
                "per million lines %.3f s with, %.3f s without; %.1f fdatasync calls a second, each %.1f ms\n",
                fmtCount(double(o.syncLines)).c_str(), fmtCount(with).c_str(), fmtCount(without).c_str(),
                100.0 * (with / without - 1), median(cpu[1]), median(cpu[0]), median(syncs), median(syncMs));
    // The limit is relative: 970,000 lines/s with it against 1,000,000 without is -3.0% and
    // passes, 940,000 is -6.0% and fails.
    out.verdict(fmt("throughput with fdatasync %+.1f%% (>=-5%%)", 100.0 * (with / without - 1)),
                with >= 0.95 * without);
    std::fflush(stdout);
}

void syncAtPace(const PaceRuns &runs, Outcome &out)
{
    std::vector<double> with, without, syncsPerSecond;
    // at() throws std::out_of_range if the program has no entry; the map is const, so operator[]
    // could not be used here.
    for (const RunResult &r : runs.readers.at(Reader::Program))
        if (r.seconds > 0) {
            // coreShare() divides by the run's seconds, hence the check before it; 0.3 s of CPU
            // over 60 s is 0.5%.
            with.push_back(coreShare(r));
            syncsPerSecond.push_back(double(r.syncs) / r.seconds);
        }
    for (const RunResult &r : runs.withoutSync)
        if (r.seconds > 0)
            without.push_back(coreShare(r));
    const double ps = median(with), pn = median(without);
    std::printf("4c. what fdatasync costs at the 115200-baud pace: %.2f%% of a core with it, %.2f%% without "
                "(%+.2f points); %.1f fdatasync calls a second\n",
                ps, pn, ps - pn, median(syncsPerSecond));
    // Judged in percentage points, not as a ratio: 0.50% with and 0.35% without gives +0.15 and
    // passes, as does a negative difference.
    out.verdict(fmt("CPU with fdatasync %+.2f points (<=0.2)", ps - pn), ps - pn <= 0.2);
}

} // namespace bench
