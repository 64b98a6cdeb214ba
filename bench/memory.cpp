// 5. Memory over millions of lines: the peak, and how much the resident set
// grows between the 100,000th line and the last.
#include "sections.h"

#include <cstdio>
#include <map>

namespace bench {

// Growth is taken from two readings in the same run, so what a reader needs just to start does not
// count as growth.
void memory(const Options &o, Outcome &out)
{
    RunPlan s;
    s.lines = o.memoryLines;
    // follow takes the first reading once the file holds 100,000 lines' bytes; a value above zero
    // also makes runProgram reset the kernel's peak before the run.
    s.sampleLines = 100'000;
    s.pollMs = 2;
    std::map<Reader, RunResult> res;
    for (Reader reader : o.readers) {
        res[reader] = run(reader, s);
        out.add(res[reader], readerName(reader));
    }
    auto growth = [&](Reader r) { return double(res[r].rssAtEnd - res[r].rssAtSample); };
    // The reference stays good although res[...] below may add default entries for readers that
    // were not run: inserting into a std::map moves no element.
    const RunResult &p = res[Reader::Program];
    std::printf("5. memory over %s lines: seriellogg peak %s KiB (cat %s, minimal %s), growth 100,000 -> %s "
                "lines %s KiB (RSS %s -> %s; cat %s KiB, minimal %s KiB)\n",
                fmtCount(double(o.memoryLines)).c_str(), fmtCount(double(p.peak)).c_str(),
                fmtCount(double(res[Reader::Cat].peak)).c_str(), fmtCount(double(res[Reader::Minimal].peak)).c_str(),
                fmtCount(double(o.memoryLines)).c_str(), fmtCount(growth(Reader::Program)).c_str(),
                fmtCount(double(p.rssAtSample)).c_str(), fmtCount(double(p.rssAtEnd)).c_str(),
                fmtCount(growth(Reader::Cat)).c_str(), fmtCount(growth(Reader::Minimal)).c_str());
    out.verdict("memory growth " + fmtCount(growth(Reader::Program)) + " KiB (<1024)", growth(Reader::Program) < 1024);
    std::fflush(stdout);
}

} // namespace bench
