// The benchmark's command line and its plan: which sections run, in what
// order. The sections are in files of their own (sections.h); one run of a
// reader, and all the sections share, in run.cpp and common.{h,cpp}.
#include "sections.h"

#include "comport.h"

#include <QApplication>

#include <algorithm>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <langinfo.h>
#include <unistd.h>

using namespace bench;

namespace {

void usage()
{
    std::puts("seriellogg_bench [--only throughput,sync,keepup,latency,cpu,memory,hugeline,endless,instructions]\n"
              "                 [--smoke] [--runs N] [--lines N] [--memory-lines N] [--endless-bytes N] [--dir DIR]\n"
              "                 [--reader seriellogg|cat|minimal]");
}

// Short runs of every kind of writer; only a damaged stream fails it.
int smoke()
{
    Outcome out;
    RunPlan block;
    block.lines = 100'000;
    for (Reader reader : {Reader::Program, Reader::Cat, Reader::Minimal}) {
        const RunResult r = run(reader, block);
        std::printf("smoke block %-10s %s lines/s, %s%s\n", readerName(reader), fmtCount(r.lps()).c_str(),
                    checkText(r.check).c_str(), problems(r).c_str());
        out.add(r);
    }
    RunPlan rate;
    rate.mode = "rate";
    rate.rate = 20'000;
    rate.seconds = 1;
    const RunResult rr = run(Reader::Program, rate);
    std::printf("smoke rate  seriellogg %s sent, %s dropped by the writer, %s%s\n", fmtCount(double(rr.w.sent)).c_str(),
                fmtCount(double(rr.w.dropped)).c_str(), checkText(rr.check).c_str(), problems(rr).c_str());
    out.add(rr);
    RunPlan pace = pacePlan(1);
    pace.latency = true;
    pace.pollMs = 10;
    const RunResult pr = run(Reader::Program, pace);
    std::printf("smoke pace  seriellogg %zu lines timed in the list, %s%s\n", pr.latencyMs.size(),
                checkText(pr.check).c_str(), problems(pr).c_str());
    out.add(pr);
    endlessSmoke(8 << 20, out);
    std::printf("smoke: %s (%s)\n", out.failed ? "FAILED" : "ok", checkText(out.check).c_str());
    return out.failed ? 1 : 0;
}

int full(const Options &o)
{
    Outcome out;
    if (o.want("throughput") || o.want("cpu"))
        throughput(o, out);
    if (o.want("sync") && o.hasProgram())
        syncAtFullSpeed(o, out);
    if (o.want("keepup"))
        keepUp(o, out);
    if (o.want("latency") || o.want("cpu")) {
        const PaceRuns runs = runAtPace(o, out);
        latencyAndCpu(o, runs, out);
        if (o.hasProgram()) {
            syncAtPace(runs, out);
            frames(runs);
        }
        std::fflush(stdout);
    }
    if (o.want("memory"))
        memory(o, out);
    if (o.want("hugeline") && o.hasProgram())
        hugeLine(out);
    if (o.want("endless") && o.hasProgram())
        endlessLine(o, out);
    // Only when asked for: it runs everything under valgrind.
    if (o.only.count("instructions"))
        instructions(o, out);

    std::string summary;
    for (const std::string &v : out.verdicts)
        summary += (summary.empty() ? "" : "; ") + v;
    std::printf("summary: %s; all runs' lines %s%s; load at the end %s\n", summary.c_str(),
                checkText(out.check).c_str(), out.failed ? " -- LINES WRONG" : "", loadAverage().c_str());
    return out.failed ? 1 : 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--writer") == 0)
        return writerMain(argc, argv);
    double callgrindSeconds = 0;
    std::size_t callgrindFirstLine = 0;

    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage();
                std::exit(64);
            }
            return argv[++i];
        };
        if (a == "--smoke") {
            o.smoke = true;
        } else if (a == "--only") {
            std::string list = value();
            for (std::size_t at = 0; at <= list.size();) {
                const std::size_t comma = std::min(list.find(',', at), list.size());
                o.only.insert(list.substr(at, comma - at));
                at = comma + 1;
            }
        } else if (a == "--runs") {
            o.runs = std::max(1, std::atoi(value().c_str()));
        } else if (a == "--lines") {
            o.lines = std::strtoull(value().c_str(), nullptr, 10);
        } else if (a == "--memory-lines") {
            o.memoryLines = std::strtoull(value().c_str(), nullptr, 10);
        } else if (a == "--endless-bytes") {
            o.endlessBytes = std::max<std::uint64_t>(1, std::strtoull(value().c_str(), nullptr, 10));
        } else if (a == "--reader") {
            const std::string which = value();
            o.readers = {which == "cat" ? Reader::Cat : which == "minimal" ? Reader::Minimal : Reader::Program};
        } else if (a == "--dir") {
            o.dir = value();
        } else if (a == "--callgrind-pace") {
            callgrindSeconds = std::atof(value().c_str());
        } else if (a == "--first-line") {
            callgrindFirstLine = std::strtoull(value().c_str(), nullptr, 10);
        } else {
            usage();
            return a == "--help" || a == "-h" ? 0 : 64;
        }
    }

    // As the program starts: the locale's code page, no death by SIGPIPE or
    // a file-size limit.
    std::setlocale(LC_ALL, "");
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);

    const std::string base = o.dir.empty() ? std::filesystem::temp_directory_path().string() : o.dir;
    if (!prepareRuns(base))
        return 2;

    QApplication app(argc, argv);
    comport::registerComPort();
    if (callgrindSeconds > 0) {
        const int rc = callgrindPace(callgrindSeconds, callgrindFirstLine);
        finishRuns();
        return rc;
    }

    std::printf("seriellogg_bench: %ld cores, %s, code page %s, files in %s, load %s%s\n",
                ::sysconf(_SC_NPROCESSORS_ONLN), cpuModel().c_str(), ::nl_langinfo(CODESET), base.c_str(),
                loadAverage().c_str(), o.smoke ? "" : (", 1 ms sleeper late by " + wakeJitter()).c_str());
    std::fflush(stdout);
    const int rc = o.smoke ? smoke() : full(o);
    finishRuns();
    return rc;
}
