/*
 * Configures a serial port by reading the kernel's settings, changing chosen bits, writing them
 * back and reading them again, since the driver has the last word. makeQuiet and setRaw8N1 share
 * the masks that switch off input translation and line editing, but only setRaw8N1 touches speed
 * and framing. The saved settings that makeQuiet fills are opaque bytes: one set serves
 * restoreSettings, the other lets settingsStill detect a later change. No state is kept between
 * calls beyond what the caller holds.
 */
#include "termios2.h"

#include "posix.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

// <sys/ioctl.h> would pull in glibc's struct termios next to the kernel's.
extern "C" int ioctl(int, unsigned long, ...);

namespace comport {

namespace {

// The settings are copied whole into and out of the byte array, so a larger kernel struct would
// overrun it.
static_assert(sizeof(termios2) <= sizeof(SavedSettings::bytes));

using platform::errnoText;

int ioctlRetry(int fd, unsigned long request, termios2 *tio)
{
    return platform::retryOnEintr([&] { return ioctl(fd, request, tio); });
}

struct SpeedCode {
    unsigned code;
    int baud;
};

constexpr SpeedCode kSpeedCodes[] = {
    {B0, 0},
    {B50, 50},
    {B75, 75},
    {B110, 110},
    {B134, 134},
    {B150, 150},
    {B200, 200},
    {B300, 300},
    {B600, 600},
    {B1200, 1200},
    {B1800, 1800},
    {B2400, 2400},
    {B4800, 4800},
    {B9600, 9600},
    {B19200, 19200},
    {B38400, 38400},
    {B57600, 57600},
    {B115200, 115200},
    {B230400, 230400},
    {B460800, 460800},
    {B500000, 500000},
    {B576000, 576000},
    {B921600, 921600},
    {B1000000, 1000000},
    {B1152000, 1152000},
    {B1500000, 1500000},
    {B2000000, 2000000},
    {B2500000, 2500000},
    {B3000000, 3000000},
    {B3500000, 3500000},
    {B4000000, 4000000},
};

// Programs that know only the Bxxx codes (stty, tcgetattr) see a speed set
// through BOTHER as 0, so a speed that has a code gets it.
unsigned codeForSpeed(int baud)
{
    for (const SpeedCode &s : kSpeedCodes)
        if (s.baud == baud)
            return s.code;
    // For example, 250000 has no entry, so the number itself has to travel in c_ispeed and
    // c_ospeed.
    return BOTHER;
}

// Drivers may store an exact standard speed as its Bxxx code instead of
// BOTHER; c_ospeed is then not guaranteed to be filled in.
int speedFromCode(unsigned code, unsigned exact)
{
    if (code == BOTHER)
        return static_cast<int>(exact);
    for (const SpeedCode &s : kSpeedCodes)
        if (s.code == code)
            return s.baud;
    // An unknown code gives -1, which closeEnough rejects for any positive speed wanted.
    return -1;
}

int outputSpeedOf(const termios2 &tio)
{
    return speedFromCode(tio.c_cflag & CBAUD, tio.c_ospeed);
}

int inputSpeedOf(const termios2 &tio)
{
    // The input speed's code sits in the same c_cflag word as the output's, IBSHIFT bits higher.
    const unsigned code = (tio.c_cflag >> IBSHIFT) & CBAUD;
    // B0 as input speed means "same as output".
    return code == B0 ? outputSpeedOf(tio) : speedFromCode(code, tio.c_ispeed);
}

bool closeEnough(int actual, int wanted)
{
    const int64_t diff = static_cast<int64_t>(actual) - wanted;
    // Integer form of the 3% limit: for 115200 the right side is 345600, so a difference of up to
    // 3456 baud passes. The 64-bit type keeps the products from overflowing at high speeds.
    return (diff < 0 ? -diff : diff) * 100 <= static_cast<int64_t>(wanted) * 3;
}

constexpr tcflag_t kInputOff =
    IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | INPCK | IUCLC | IMAXBEL;
constexpr tcflag_t kLocalOff = ECHO | ECHONL | ICANON | ISIG | IEXTEN;
// Serves twice: these bits are cleared before kControlWanted is set, and compared with it after
// the read-back. A parity, second stop bit or flow control bit left on therefore shows as a
// mismatch.
constexpr tcflag_t kControlMask = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CREAD | CLOCAL | CRTSCTS;
constexpr tcflag_t kControlWanted = CS8 | CREAD | CLOCAL;

} // namespace

int makeQuiet(int fd, SavedSettings *original, SavedSettings *quiet, std::string *why)
{
    termios2 tio{};
    if (ioctlRetry(fd, TCGETS2, &tio) < 0) {
        *why = "cannot read the settings (" + errnoText(errno) + ")";
        return kSetupFailed;
    }
    std::memcpy(original->bytes, &tio, sizeof tio);
    // Marked valid before anything is changed, so the caller can restore even if the write below
    // fails.
    original->valid = true;
    tio.c_iflag &= ~kInputOff;
    tio.c_oflag &= ~OPOST;
    tio.c_lflag &= ~kLocalOff;
    // With ICANON off, a blocking read returns as soon as one byte is there, with no timer.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (ioctlRetry(fd, TCSETS2, &tio) < 0) {
        *why = "cannot apply the settings (" + errnoText(errno) + ")";
        return kSetupFailed;
    }
    // As the driver keeps them, which may differ from what was asked.
    termios2 got{};
    // A failed read-back does not fail the call; it leaves `quiet` invalid, and settingsStill then
    // answers false.
    quiet->valid = ioctlRetry(fd, TCGETS2, &got) == 0;
    std::memcpy(quiet->bytes, &got, sizeof got);
    return kSetupOk;
}

bool settingsStill(int fd, const SavedSettings &applied)
{
    termios2 now{};
    // Compares the whole struct, speeds and control characters included; settings that cannot be
    // read count as changed.
    return applied.valid && ioctlRetry(fd, TCGETS2, &now) == 0 && std::memcmp(&now, applied.bytes, sizeof now) == 0;
}

int setRaw8N1(int fd, int speed, std::string *why)
{
    termios2 tio{};
    if (ioctlRetry(fd, TCGETS2, &tio) < 0) {
        *why = "cannot read the settings (" + errnoText(errno) + ")";
        return kSetupFailed;
    }
    tio.c_iflag &= ~kInputOff;
    tio.c_oflag &= ~OPOST;
    tio.c_lflag &= ~kLocalOff;
    const tcflag_t code = codeForSpeed(speed);
    // Both speed fields must be emptied first, or bits of the old code would mix with the new one.
    tio.c_cflag &= ~(kControlMask | CBAUD | (CBAUD << IBSHIFT));
    tio.c_cflag |= kControlWanted | code | (code << IBSHIFT);
    tio.c_ispeed = static_cast<speed_t>(speed);
    tio.c_ospeed = static_cast<speed_t>(speed);
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (ioctlRetry(fd, TCSETS2, &tio) < 0) {
        // Kept at once, as building the message may overwrite errno.
        const int err = errno;
        if (err == EINVAL) {
            *why = "the driver refused " + std::to_string(speed) + " baud (" + errnoText(err) + ")";
            return kSetupBadSpeed;
        }
        *why = "cannot apply the settings (" + errnoText(err) + ")";
        return kSetupFailed;
    }

    // A driver may silently keep what it cannot do; only the read-back tells.
    termios2 got{};
    if (ioctlRetry(fd, TCGETS2, &got) < 0) {
        *why = "cannot read the settings back (" + errnoText(errno) + ")";
        return kSetupFailed;
    }
    const int out = outputSpeedOf(got);
    const int in = inputSpeedOf(got);
    if (!closeEnough(out, speed) || !closeEnough(in, speed)) {
        // Reports the direction that is off: with 9600 wanted, output 9600 and input 19200, the
        // message names 19200.
        const int actual = closeEnough(out, speed) ? in : out;
        *why = "the driver does not support " + std::to_string(speed) + " baud (it set " + std::to_string(actual) +
               " baud instead)";
        return kSetupBadSpeed;
    }
    if ((got.c_cflag & kControlMask) != kControlWanted || (got.c_iflag & (IXON | IXOFF | IXANY)) != 0 ||
        (got.c_lflag & (ICANON | ECHO | ISIG)) != 0 || got.c_cc[VMIN] != 1 || got.c_cc[VTIME] != 0) {
        *why = "the driver did not accept raw 8N1 without flow control";
        return kSetupFailed;
    }
    return kSetupOk;
}

void restoreSettings(int fd, const SavedSettings &saved)
{
    if (!saved.valid)
        return;
    termios2 tio;
    std::memcpy(&tio, saved.bytes, sizeof tio);
    ioctlRetry(fd, TCSETS2, &tio);
}

// On failure neither output is written; a speed whose code is not in the table comes back as -1.
bool readSpeed(int fd, int *inputSpeed, int *outputSpeed)
{
    termios2 tio{};
    if (ioctlRetry(fd, TCGETS2, &tio) < 0)
        return false;
    *inputSpeed = inputSpeedOf(tio);
    *outputSpeed = outputSpeedOf(tio);
    return true;
}

} // namespace comport
