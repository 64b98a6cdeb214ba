#include "termios2.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

// <sys/ioctl.h> would pull in glibc's struct termios next to the kernel's.
extern "C" int ioctl(int, unsigned long, ...);

namespace comport {

namespace {

std::string errnoText(int err)
{
    const char *text = strerrordesc_np(err);
    return text ? text : "error " + std::to_string(err);
}

int ioctlRetry(int fd, unsigned long request, termios2 *tio)
{
    int rc;
    do
        rc = ioctl(fd, request, tio);
    while (rc < 0 && errno == EINTR);
    return rc;
}

// Drivers may store an exact standard speed as its Bxxx code instead of
// BOTHER; c_ospeed is then not guaranteed to be filled in.
int speedFromCode(unsigned code, unsigned exact)
{
    switch (code) {
    case BOTHER: return static_cast<int>(exact);
    case B0: return 0;
    case B50: return 50;
    case B75: return 75;
    case B110: return 110;
    case B134: return 134;
    case B150: return 150;
    case B200: return 200;
    case B300: return 300;
    case B600: return 600;
    case B1200: return 1200;
    case B1800: return 1800;
    case B2400: return 2400;
    case B4800: return 4800;
    case B9600: return 9600;
    case B19200: return 19200;
    case B38400: return 38400;
    case B57600: return 57600;
    case B115200: return 115200;
    case B230400: return 230400;
    case B460800: return 460800;
    case B500000: return 500000;
    case B576000: return 576000;
    case B921600: return 921600;
    case B1000000: return 1000000;
    case B1152000: return 1152000;
    case B1500000: return 1500000;
    case B2000000: return 2000000;
    case B2500000: return 2500000;
    case B3000000: return 3000000;
    case B3500000: return 3500000;
    case B4000000: return 4000000;
    }
    return -1;
}

int outputSpeedOf(const termios2 &tio)
{
    return speedFromCode(tio.c_cflag & CBAUD, tio.c_ospeed);
}

int inputSpeedOf(const termios2 &tio)
{
    const unsigned code = (tio.c_cflag >> IBSHIFT) & CBAUD;
    // B0 as input speed means "same as output".
    return code == B0 ? outputSpeedOf(tio) : speedFromCode(code, tio.c_ispeed);
}

bool closeEnough(int actual, int wanted)
{
    const int64_t diff = static_cast<int64_t>(actual) - wanted;
    return (diff < 0 ? -diff : diff) * 100 <= static_cast<int64_t>(wanted) * 3;
}

constexpr tcflag_t kInputOff = IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF
                               | IXANY | INPCK | IUCLC | IMAXBEL;
constexpr tcflag_t kLocalOff = ECHO | ECHONL | ICANON | ISIG | IEXTEN;
constexpr tcflag_t kControlMask = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CREAD | CLOCAL | CRTSCTS;
constexpr tcflag_t kControlWanted = CS8 | CREAD | CLOCAL;

} // namespace

int setRaw8N1(int fd, int speed, std::string *why)
{
    termios2 tio {};
    if (ioctlRetry(fd, TCGETS2, &tio) < 0) {
        *why = "cannot read the settings (" + errnoText(errno) + ")";
        return kSetupFailed;
    }
    tio.c_iflag &= ~kInputOff;
    tio.c_oflag &= ~OPOST;
    tio.c_lflag &= ~kLocalOff;
    tio.c_cflag &= ~(kControlMask | CBAUD | (CBAUD << IBSHIFT));
    tio.c_cflag |= kControlWanted | BOTHER | (BOTHER << IBSHIFT);
    tio.c_ispeed = static_cast<speed_t>(speed);
    tio.c_ospeed = static_cast<speed_t>(speed);
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (ioctlRetry(fd, TCSETS2, &tio) < 0) {
        const int err = errno;
        if (err == EINVAL) {
            *why = "the driver refused " + std::to_string(speed) + " baud (" + errnoText(err) + ")";
            return kSetupBadSpeed;
        }
        *why = "cannot apply the settings (" + errnoText(err) + ")";
        return kSetupFailed;
    }

    // A driver may silently keep what it cannot do; only the read-back tells.
    termios2 got {};
    if (ioctlRetry(fd, TCGETS2, &got) < 0) {
        *why = "cannot read the settings back (" + errnoText(errno) + ")";
        return kSetupFailed;
    }
    const int out = outputSpeedOf(got);
    const int in = inputSpeedOf(got);
    if (!closeEnough(out, speed) || !closeEnough(in, speed)) {
        const int actual = closeEnough(out, speed) ? in : out;
        *why = "the driver does not support " + std::to_string(speed) + " baud (it set "
               + std::to_string(actual) + " baud instead)";
        return kSetupBadSpeed;
    }
    if ((got.c_cflag & kControlMask) != kControlWanted || (got.c_iflag & (IXON | IXOFF | IXANY)) != 0
        || (got.c_lflag & (ICANON | ECHO | ISIG)) != 0 || got.c_cc[VMIN] != 1 || got.c_cc[VTIME] != 0) {
        *why = "the driver did not accept raw 8N1 without flow control";
        return kSetupFailed;
    }
    return kSetupOk;
}

bool readSpeed(int fd, int *inputSpeed, int *outputSpeed)
{
    termios2 tio {};
    if (ioctlRetry(fd, TCGETS2, &tio) < 0)
        return false;
    *inputSpeed = inputSpeedOf(tio);
    *outputSpeed = outputSpeedOf(tio);
    return true;
}

} // namespace comport
