// 1. Throughput from a writer that blocks when the pty is full, with every
// line checked, and 4a. the CPU it costs; 2. keeping up without flow
// control: a writer that never blocks drops the lines the pty refuses.
#include "sections.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace bench {

void throughput(const Options &o, Outcome &out)
{
    RunPlan s;
    s.lines = o.lines;
    std::map<Reader, std::vector<double>> lps, cpu, ui;
    // Summed over the program's runs, not reduced to a median, so that one bad run among several
    // still shows in the verdict.
    Check check;
    // Rounds outside, readers inside: the readers take turns, so a machine that slows down over
    // time weighs on all of them, not just on the last.
    for (int i = 0; i < o.runs; ++i) {
        for (Reader reader : o.readers) {
            const RunResult r = run(reader, s);
            lps[reader].push_back(r.lps());
            cpu[reader].push_back(r.cpu / (double(r.w.sent) / 1e6));
            ui[reader].push_back(r.uiCpu / (double(r.w.sent) / 1e6));
            out.add(r, std::string(readerName(reader)) + " run " + std::to_string(i + 1));
            if (reader == Reader::Program) {
                check.lost += r.check.lost;
                check.damaged += r.check.damaged;
                check.duplicated += r.check.duplicated;
            }
        }
    }
    // operator[] adds an empty list for a reader that is not in o.readers, so median() can be
    // given no samples here.
    const double p = median(lps[Reader::Program]), c = median(lps[Reader::Cat]), m = median(lps[Reader::Minimal]);
    std::printf("1. throughput, %s lines, blocking writer: seriellogg %s lines/s (runs %s) = %s cat's %s, "
                "%s minimal's %s; %s\n",
                fmtCount(double(o.lines)).c_str(), fmtCount(p).c_str(), joined(lps[Reader::Program]).c_str(),
                ratio(p, c).c_str(), fmtCount(c).c_str(), ratio(p, m).c_str(), fmtCount(m).c_str(),
                checkText(check).c_str());
    // Higher is better, so the limit is a floor: 900,000 lines/s against 1,000,000 is 0.9 and
    // passes.
    out.verdict("throughput " + ratio(p, m) + " minimal's (>=0.8)", p >= 0.8 * m);
    out.verdict("lines lost/damaged/duplicated " + std::to_string(check.lost + check.damaged + check.duplicated),
                check.clean());
    const double pc = median(cpu[Reader::Program]), cc = median(cpu[Reader::Cat]), mc = median(cpu[Reader::Minimal]);
    std::printf("4a. CPU per million lines at full speed: seriellogg %.3f s (UI thread %.3f s) = %s cat's "
                "%.3f s, %s minimal's %.3f s\n",
                pc, median(ui[Reader::Program]), ratio(pc, cc).c_str(), cc, ratio(pc, mc).c_str(), mc);
    // Lower is better, so here the limit is a ceiling: 0.6 s against 0.5 s is 1.2 and passes, 0.8
    // s is 1.6 and fails.
    out.verdict("CPU/Mlines " + ratio(pc, mc) + " minimal's (<=1.5)", pc <= 1.5 * mc);
    std::fflush(stdout);
}

void keepUp(const Options &o, Outcome &out)
{
    // With the writer's tick of 1 ms, about 4, 20 and 200 lines come due each time.
    for (double rate : {4300.0, 20000.0, 200000.0}) {
        RunPlan s;
        s.mode = "rate";
        s.rate = rate;
        s.seconds = o.keepUpSeconds;
        s.pollMs = 5;
        std::map<Reader, std::vector<double>> drops;
        for (int i = 0; i < o.runs; ++i) {
            for (Reader reader : o.readers) {
                const RunResult r = run(reader, s);
                // Whole lines only: one the pty took in part is finished later by the writer and
                // counts as sent.
                drops[reader].push_back(double(r.w.dropped));
                out.add(r, std::string(readerName(reader)) + " run " + std::to_string(i + 1));
            }
        }
        // Captures by reference because operator[] may insert a list for a reader that did not
        // run.
        auto list = [&](Reader r) {
            const std::string runs = joined(drops[r]);
            return runs.empty() ? std::string("-") : runs + " (median " + fmtCount(median(drops[r])) + ")";
        };
        std::printf("2. keeping up at %s lines/s for %.0f s, lines the writer could not hand over: seriellogg %s "
                    "| cat %s | minimal %s\n",
                    fmtCount(rate).c_str(), o.keepUpSeconds, list(Reader::Program).c_str(), list(Reader::Cat).c_str(),
                    list(Reader::Minimal).c_str());
        // The 200,000 rate is printed but not judged. The check for an empty list keeps
        // max_element from returning end(), which must not be dereferenced.
        if (rate < 100000 && !drops[Reader::Program].empty()) {
            // The worst run decides, not the median: drops of 0, 0 and 3 have the median 0 and
            // still fail.
            const double worst = *std::max_element(drops[Reader::Program].begin(), drops[Reader::Program].end());
            out.verdict("drops at " + fmtCount(rate) + "/s " + joined(drops[Reader::Program]) + " (cat " +
                            fmtCount(median(drops[Reader::Cat])) + ")",
                        worst == 0);
        }
        // Flushed after each rate, as a redirected stdout would otherwise hold the figures back
        // while the next rate runs.
        std::fflush(stdout);
    }
}

} // namespace bench
