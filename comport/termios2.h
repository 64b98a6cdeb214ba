// Port settings through the kernel's termios2, which takes any speed in baud
// (BOTHER), not only the fixed Bxxx steps glibc knows.
//
// Kept apart from everything else: <asm/termbits.h> cannot share a
// translation unit with <termios.h> or <sys/ioctl.h>.
#pragma once

#include <string>

namespace comport {

enum SetupResult : int {
    kSetupOk = 0,
    kSetupBadSpeed = 1, // the driver refused the speed or set a different one
    kSetupFailed = 2,   // anything else; `why` has the reason
};

// A port's settings as they were before it was set up, to be put back. The
// kernel's struct cannot be named where <termios.h> is, hence the bytes.
struct SavedSettings {
    alignas(8) unsigned char bytes[64];
    bool valid = false;
};

// Keeps the settings found in `original`, then stops the line discipline
// from treating what arrives as typed input: no echo, no line editing, no
// signals, no translation; the speed and the framing stay as they were.
// What it set goes to `quiet`. On failure `why` gets an English reason.
int makeQuiet(int fd, SavedSettings *original, SavedSettings *quiet, std::string *why);

// Whether the port's settings are still `applied`: nobody has changed them
// since.
bool settingsStill(int fd, const SavedSettings &applied);

// Raw mode, 8N1, receiver on, modem lines ignored, no flow control,
// VMIN=1 VTIME=0, `speed` baud in both directions: a speed with a Bxxx code
// gets that code, any other BOTHER. Reads the settings back and checks them;
// a speed within 3% counts as set, since drivers round to what their clock
// can divide. On failure `why` gets an English reason.
int setRaw8N1(int fd, int speed, std::string *why);

// Puts back what setRaw8N1 found, if anything. A port that refuses (hung up)
// is left as it is.
void restoreSettings(int fd, const SavedSettings &saved);

// The speeds the port runs at, in baud. False with errno set on failure.
bool readSpeed(int fd, int *inputSpeed, int *outputSpeed);

} // namespace comport
