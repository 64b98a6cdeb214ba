// Any bytes, cut into reads of any sizes, give the same lines as the plain
// rule applied to all of them at once: a line ends at LF, CR or CR LF, and a
// CR LF split between two reads counts once.
#include "linesplitter.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<std::string> plainRule(const uint8_t *data, std::size_t size)
{
    std::vector<std::string> lines;
    std::string line;
    bool afterCr = false;
    for (std::size_t i = 0; i < size; ++i) {
        const char c = static_cast<char>(data[i]);
        if (c == '\n' && afterCr) {
            afterCr = false;
            continue;
        }
        afterCr = c == '\r';
        if (c == '\n' || c == '\r') {
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty())
        lines.push_back(line);
    return lines;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    // The first byte seeds the read sizes; the rest is what the port sends.
    uint32_t seed = data[0] * 2654435761u + 1;
    ++data;
    --size;

    comport::LineSplitter splitter;
    std::vector<std::string> lines;
    std::string_view line;
    std::size_t at = 0;
    while (at < size) {
        seed = seed * 1103515245u + 12345u;
        const std::size_t chunk = std::min<std::size_t>(size - at, 1 + (seed >> 16) % 97);
        std::memcpy(splitter.room(chunk), data + at, chunk);
        splitter.received(chunk);
        at += chunk;
        while (splitter.takeLine(line))
            lines.emplace_back(line);
    }
    if (splitter.takeRest(line))
        lines.emplace_back(line);
    if (splitter.takeRest(line))
        std::abort(); // the rest comes back once

    if (lines != plainRule(data, size))
        std::abort();
    return 0;
}
