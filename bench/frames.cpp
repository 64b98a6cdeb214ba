// 4d. The window's CPU per repaint of its list at the 115200-baud pace, and
// after a 100 kB first line. As information: on a shared machine a frame's
// CPU time swings more than this; section 7 counts its instructions instead.
#include "sections.h"

#include <cstdio>
#include <vector>

namespace bench {

void frames(const PaceRuns &runs)
{
    const auto perFrameUs = [](const RunResult &r) { return r.frames ? 1e6 * r.uiCpu / r.frames : 0.0; };
    std::vector<double> frameUs, frameUsLong, framesPerSecond;
    for (const RunResult &r : runs.readers.at(Reader::Program))
        if (r.seconds > 0) {
            frameUs.push_back(perFrameUs(r));
            framesPerSecond.push_back(r.frames / r.seconds);
        }
    for (const RunResult &r : runs.afterLongLine)
        frameUsLong.push_back(perFrameUs(r));
    const double f = median(frameUs), fl = median(frameUsLong);
    std::printf("4d. the window per frame at the 115200-baud pace: %.0f us of its thread's CPU, %.1f frames "
                "a second; after a 100 kB first line %.0f us (%+.1f%%)\n",
                f, median(framesPerSecond), fl, f > 0 ? 100.0 * (fl / f - 1) : 0.0);
}

} // namespace bench
