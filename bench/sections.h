// The benchmark's sections, a file each; main.cpp's plan says which run and
// in what order. A section runs its readers through run() and prints its
// figures; its runs' lines and its verdicts go to the Outcome.
#pragma once

#include "common.h"

#include <map>
#include <vector>

namespace bench {

// throughput.cpp: 1. lines a second from a blocking writer and 4a. the CPU
// they cost; 2. the lines a writer that never blocks could not hand over.
void throughput(const Options &o, Outcome &out);
void keepUp(const Options &o, Outcome &out);

// pace.cpp: the runs at the 115200-baud pace, and from them 3. latency and
// 4b. the CPU share. They take turns: the program without fdatasync (for
// sync.cpp) and after a 100 kB first line (for frames.cpp), then every reader.
struct PaceRuns {
    RunPlan plan;
    std::map<Reader, std::vector<RunResult>> readers; // each reader's runs, in turn
    std::vector<RunResult> withoutSync, afterLongLine;
};
PaceRuns runAtPace(const Options &o, Outcome &out);
void latencyAndCpu(const Options &o, const PaceRuns &runs, Outcome &out);
// Percent of a core over the run.
inline double coreShare(const RunResult &r)
{
    return 100.0 * r.cpu / r.seconds;
}

// sync.cpp: 4c. what making the file durable costs, at full speed, and at
// the pace from the pace runs (with the program among their readers).
void syncAtFullSpeed(const Options &o, Outcome &out);
void syncAtPace(const PaceRuns &runs, Outcome &out);

// frames.cpp: 4d. the window's CPU per repaint of its list, from the pace
// runs (with the program among their readers).
void frames(const PaceRuns &runs);

// memory.cpp: 5. memory over millions of lines.
void memory(const Options &o, Outcome &out);

// longlines.cpp: 6. a 50 MB line.
void hugeLine(Outcome &out);

// endless.cpp: 8. one line of `Options::endlessBytes` without an end until
// its last bytes, beside as many bytes of ordinary lines; in the smoke run,
// the line alone and shorter.
void endlessLine(const Options &o, Outcome &out);
void endlessSmoke(std::uint64_t bytes, Outcome &out);

// instructions.cpp: 7. instructions per line and per frame under callgrind;
// callgrindPace is the program's run there, in the child it starts.
void instructions(const Options &o, Outcome &out);
int callgrindPace(double seconds, std::size_t firstLineBytes);

} // namespace bench
