// The device: numbered lines into a pseudo-terminal, at a serial line's pace
// or as fast as the terminal takes them, and the check of what a reader made
// of them. Every line is kLineBytes long with its CR LF and carries its
// sequence number, so a file shows each line lost, damaged or duplicated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace bench {

constexpr std::size_t kLineBytes = 70;

// What the device sends: first, when longLine > 0, one line of that many
// bytes without a line end until its last, then `lines` numbered lines.
struct Feed {
    std::uint64_t longLine = 0;
    std::uint64_t lines = 0;
    // 0: as fast as the terminal takes them. Otherwise each line is written
    // whole when its last byte would arrive at this speed (10 bits a byte),
    std::uint32_t baud = 0;
    // in bursts of this many lines at the start of every second (0: one
    // steady stream).
    int burst = 0;
    double seconds() const; // how long the paced lines take
};
Feed atPace(double seconds); // 115200 baud, steady
Feed gps(double seconds);    // two sentences a second at 9600 baud
Feed fullSpeed(std::uint64_t lines);

// The device in a process of its own, so that its work is no reader's.
struct Device {
    pid_t pid = -1;
    int report = -1; // what it says when done (Finished)
};
// `watch`: a file whose size the device notes just before it ends the long line.
Device startDevice(int master, const Feed &feed, const std::string &watch = {});
struct Finished {
    bool ok = false;
    std::int64_t startNs = 0, endNs = 0;
    double worstLateMs = 0;          // how far the paced lines fell behind their times
    std::uint64_t beforeLineEnd = 0; // the watched file's size then
};
Finished waitDevice(Device &d);

struct Check {
    std::uint64_t valid = 0, lost = 0, damaged = 0, duplicated = 0;
    bool clean() const { return lost == 0 && damaged == 0 && duplicated == 0; }
    Check &operator+=(const Check &o);
    std::string text() const;
};
// Reads the file: the long line byte for byte, then every numbered line, in
// order and once.
Check checkFile(const std::string &path, const Feed &feed);

std::int64_t nowNs(); // CLOCK_MONOTONIC

// The processes the benchmark started and the file being written, so that
// an interrupted benchmark leaves no device blocked on a terminal, no reader
// and no large file behind.
void track(pid_t pid, const std::string &file = {});
void untrack(pid_t pid);
void abandon(); // async-signal-safe

} // namespace bench
