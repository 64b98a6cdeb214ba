/*
 * Turns a position fix into checksummed NMEA text and computes such fixes for a simulated receiver
 * moving on a circle. A Fix from track() goes to gga() or rmc(), which split its time into UTC
 * fields, format its coordinates and pass the joined body to sentence() for the '$' and the
 * checksum. No function keeps state between calls, so the caller supplies both the clock time and
 * the elapsed seconds.
 */
#include "nmea.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <numbers>

namespace nmea {

namespace {

std::string degreesMinutes(double degrees, int degreeDigits, char positive, char negative)
{
    // Rounded as a whole before splitting, so 59.99999 minutes carries into
    // the degrees instead of printing as 60.0000.
    const auto tenThousandths = static_cast<long long>(std::llround(std::fabs(degrees) * 60.0 * 10000.0));
    // 600000 ten-thousandths of a minute make a degree: 69.6469 becomes 41788140, so 69 degrees
    // and 388140, printed as 38.8140 minutes.
    const long long whole = tenThousandths / 600000;
    const long long rest = tenThousandths % 600000;
    char text[32];
    // The sign was dropped before rounding and survives only in the letter; zero counts as
    // positive.
    std::snprintf(text, sizeof text, "%0*lld%02lld.%04lld,%c", degreeDigits, whole, rest / 10000, rest % 10000,
                  degrees < 0 ? negative : positive);
    return text;
}

struct UtcParts {
    std::tm tm{};
    int hundredths = 0;
};

UtcParts split(std::chrono::system_clock::time_point utc)
{
    using namespace std::chrono;
    // Floored, not rounded, so 59.999 s gives 59.99 and cannot spill into the next minute or date.
    const auto centis = floor<duration<long long, std::centi>>(utc.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(centis / 100);
    UtcParts parts;
    gmtime_r(&seconds, &parts.tm);
    parts.hundredths = static_cast<int>(centis % 100);
    return parts;
}

std::string timeField(const UtcParts &t)
{
    char text[16];
    std::snprintf(text, sizeof text, "%02d%02d%02d.%02d", t.tm.tm_hour, t.tm.tm_min, t.tm.tm_sec, t.hundredths);
    return text;
}

} // namespace

std::uint8_t checksum(std::string_view body)
{
    std::uint8_t sum = 0;
    for (char c : body)
        sum ^= static_cast<std::uint8_t>(c);
    return sum;
}

std::string sentence(std::string_view body)
{
    // The star, two digits and the terminating NUL fill these four bytes exactly.
    char tail[4];
    std::snprintf(tail, sizeof tail, "*%02X", checksum(body));
    std::string text;
    text.reserve(body.size() + 4);
    text += '$';
    text += body;
    text += tail;
    return text;
}

bool checksumMatches(std::string_view line)
{
    const auto star = line.rfind('*');
    if (line.size() < 4 || line.front() != '$' || star == std::string_view::npos || star + 3 != line.size())
        return false;
    // Comparing the rebuilt sentence also rejects lower-case digits. The checks before it put the
    // star at index 1 or later, so the length cannot wrap.
    return sentence(line.substr(1, star - 1)) == line;
}

std::string latitudeField(double degrees)
{
    return degreesMinutes(degrees, 2, 'N', 'S');
}

std::string longitudeField(double degrees)
{
    return degreesMinutes(degrees, 3, 'E', 'W');
}

Fix track(std::chrono::system_clock::time_point utc, double elapsed)
{
    // A boat circling in Tromsø harbour: 400 m radius, once in eight minutes.
    constexpr double lat0 = 69.6469, lon0 = 18.9612;
    constexpr double radius = 400.0, period = 480.0;
    constexpr double metresPerDegree = 6371000.0 * std::numbers::pi / 180.0;
    constexpr double omega = 2.0 * std::numbers::pi / period;
    const double angle = omega * elapsed;
    // Angle 0 lies due north of the centre and grows clockwise. The velocity below is the
    // derivative of this position: at the start, 5.24 m/s due east.
    const double north = radius * std::cos(angle), east = radius * std::sin(angle);
    const double vNorth = -radius * omega * std::sin(angle), vEast = radius * omega * std::cos(angle);

    Fix fix;
    fix.utc = utc;
    fix.latitude = lat0 + north / metresPerDegree;
    // A degree of longitude shrinks with the cosine of the latitude; without the factor the circle
    // would be squashed east to west.
    fix.longitude = lon0 + east / (metresPerDegree * std::cos(lat0 * std::numbers::pi / 180.0));
    fix.altitude = 2.0 + 0.4 * std::sin(angle * 7.0);
    fix.speedKnots = std::hypot(vNorth, vEast) * 3600.0 / 1852.0;
    // East comes first to measure clockwise from north. Westward courses come out negative, so
    // -82.5 is folded to 277.5.
    double course = std::atan2(vEast, vNorth) * 180.0 / std::numbers::pi;
    if (course < 0)
        course += 360.0;
    fix.courseDegrees = course;
    return fix;
}

std::string gga(const Fix &fix)
{
    const UtcParts t = split(fix.utc);
    char rest[64];
    std::snprintf(rest, sizeof rest, ",1,08,0.9,%.1f,M,28.4,M,,", fix.altitude);
    return sentence("GPGGA," + timeField(t) + "," + latitudeField(fix.latitude) + "," + longitudeField(fix.longitude) +
                    rest);
}

std::string rmc(const Fix &fix)
{
    const UtcParts t = split(fix.utc);
    // %.1f of 359.96 gives "360.0", which is no course: fold it to 0.
    double course = std::round(fix.courseDegrees * 10.0) / 10.0;
    if (course >= 360.0)
        course -= 360.0;
    char motion[64];
    // tm_mon counts from 0 and tm_year from 1900, so March 2024 is 2 and 124, printed as 0324.
    std::snprintf(motion, sizeof motion, ",%.1f,%.1f,%02d%02d%02d,,,A", fix.speedKnots, course, t.tm.tm_mday,
                  t.tm.tm_mon + 1, t.tm.tm_year % 100);
    return sentence("GPRMC," + timeField(t) + ",A," + latitudeField(fix.latitude) + "," +
                    longitudeField(fix.longitude) + motion);
}

std::string nonAscii()
{
    return sentence("PSIM,Tromsø,æøå ÆØÅ");
}

} // namespace nmea
