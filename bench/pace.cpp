// 3. Latency, and 4b: the CPU share at the 115200-baud pace. A few wake-ups
// a second cost very differently from one run to the next on a shared
// machine, so every reader runs o.runs times and the medians count.
#include "sections.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace bench {

PaceRuns runAtPace(const Options &o, Outcome &out)
{
    PaceRuns runs;
    runs.plan = pacePlan(o.paceSeconds);
    const RunPlan &s = runs.plan;
    for (int i = 0; i < o.runs; ++i) {
        const std::string nth = "run " + std::to_string(i + 1);
        if (o.hasProgram()) {
            RunPlan without = s;
            without.sync = false;
            runs.withoutSync.push_back(run(Reader::Program, without));
            out.add(runs.withoutSync.back(), "seriellogg without fdatasync, " + nth);
            RunPlan longFirst = s;
            longFirst.firstLineBytes = 100'000;
            runs.afterLongLine.push_back(run(Reader::Program, longFirst));
            out.add(runs.afterLongLine.back(), "seriellogg after a 100 kB line, " + nth);
        }
        for (Reader reader : o.readers) {
            // The program's lines are timed in its list, for free. A
            // baseline's are timed by watching its file, and waking the
            // watcher would be charged to the baseline: one short run is
            // watched, the others only measured.
            RunPlan plan = s;
            plan.latency = reader == Reader::Program || i == 0;
            if (reader != Reader::Program)
                plan.seconds = i == 0 ? std::min(s.seconds, 5.0) : s.seconds / 2;
            runs.readers[reader].push_back(run(reader, plan));
            out.add(runs.readers[reader].back(), std::string(readerName(reader)) + " " + nth);
        }
    }
    return runs;
}

void latencyAndCpu(const Options &o, const PaceRuns &runs, Outcome &out)
{
    std::map<Reader, std::vector<double>> latency, share, uiShare;
    for (const auto &[reader, results] : runs.readers) {
        for (std::size_t i = 0; i < results.size(); ++i) {
            const RunResult &r = results[i];
            latency[reader].insert(latency[reader].end(), r.latencyMs.begin(), r.latencyMs.end());
            if ((reader == Reader::Program || i > 0 || o.runs == 1) && r.seconds > 0) {
                share[reader].push_back(coreShare(r));
                uiShare[reader].push_back(100.0 * r.uiCpu / r.seconds);
            }
        }
    }
    auto lat = [&](Reader r, double p) { return percentile(latency[r], p); };
    const double p50 = lat(Reader::Program, 50), p99 = lat(Reader::Program, 99);
    std::printf("3. latency at 11,520 bytes/s (%s lines timed in %d runs of %.0f s): last byte written -> line "
                "in the list: median %.2f ms, p99 %.2f ms, max %.2f ms | into the file: cat %.3f / %.3f ms, "
                "minimal %.2f / %.2f ms (median / p99)\n",
                fmtCount(double(latency[Reader::Program].size())).c_str(), o.runs, runs.plan.seconds, p50, p99,
                lat(Reader::Program, 100), lat(Reader::Cat, 50), lat(Reader::Cat, 99), lat(Reader::Minimal, 50),
                lat(Reader::Minimal, 99));
    out.verdict(fmt("latency p99 %.1f ms (<=100)", p99), p99 <= 100);
    const double ps = median(share[Reader::Program]), cs = median(share[Reader::Cat]),
                 ms = median(share[Reader::Minimal]);
    const std::string each = joined(share[Reader::Program], [](double v) { return fmt("%.2f%%", v); });
    std::printf("4b. CPU at the 115200-baud pace: seriellogg %.2f%% of a core (runs %s; window included, UI "
                "thread %.2f%%) = %s cat's %.2f%%, %s minimal's %.2f%%\n",
                ps, each.c_str(), median(uiShare[Reader::Program]), ratio(ps, cs).c_str(), cs, ratio(ps, ms).c_str(),
                ms);
    out.verdict("CPU at 115200 " + ratio(ps, cs) + " cat's (<=3x)", ps <= 3 * cs);
}

} // namespace bench
