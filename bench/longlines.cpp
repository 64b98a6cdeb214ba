// 6. Lines far longer than the device's: a 50 MB line reaches the file
// whole, the window keeps answering, and memory stays within a few times
// the line.
#include "sections.h"

#include <cstdio>

namespace bench {

void hugeLine(Outcome &out)
{
    RunPlan s = pacePlan(5);
    s.firstLineBytes = 50'000'000;
    const RunResult r = run(Reader::Program, s);
    out.add(r);
    const double growth = double(r.peak - r.rssBefore) * 1024 / double(s.firstLineBytes);
    std::printf("6. a 50 MB line, then 5 s at the 115200-baud pace: the window's longest pause %.0f ms; peak "
                "memory %s KiB, %.2f times the line above the %s KiB before; %s%s\n",
                r.worstGapMs, fmtCount(double(r.peak)).c_str(), growth, fmtCount(double(r.rssBefore)).c_str(),
                checkText(r.check).c_str(), problems(r).c_str());
    out.verdict(fmt("window pause with a 50 MB line %.0f ms (<=100)", r.worstGapMs), r.worstGapMs <= 100);
    out.verdict(fmt("memory for a 50 MB line %.2fx (<5)", growth), growth < 5);
    std::fflush(stdout);
}

} // namespace bench
