// Sentences of a simulated GPS receiver, kept apart from the pseudo-terminal
// so they can be checked without one.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace nmea {

// XOR of the bytes of a sentence body: what lies between '$' and '*'.
std::uint8_t checksum(std::string_view body);

// "$" body "*" two upper-case hex digits, without a line end.
std::string sentence(std::string_view body);

// True when `line` is "$...*hh" (no line end) and hh matches the body.
bool checksumMatches(std::string_view line);

// "ddmm.mmmm,N" / "dddmm.mmmm,E": degrees and minutes, rounded to 1/10000
// minute, with the hemisphere.
std::string latitudeField(double degrees);
std::string longitudeField(double degrees);

struct Fix {
    std::chrono::system_clock::time_point utc;
    double latitude = 0;  // degrees, north positive
    double longitude = 0; // degrees, east positive
    double altitude = 0;  // metres above mean sea level
    double speedKnots = 0;
    double courseDegrees = 0; // true, 0 to 360
};

// Where the simulated receiver is `elapsed` seconds after it started.
Fix track(std::chrono::system_clock::time_point utc, double elapsed);

std::string gga(const Fix &fix);
std::string rmc(const Fix &fix);
// A proprietary sentence with non-ASCII text, in UTF-8.
std::string nonAscii();

} // namespace nmea
