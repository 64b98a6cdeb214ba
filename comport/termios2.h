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

// Raw mode, 8N1, receiver on, modem lines ignored, no flow control,
// VMIN=1 VTIME=0, `speed` baud in both directions. Reads the settings back
// and checks them; a speed within 3% counts as set, since drivers round to
// what their clock can divide. On failure `why` gets an English reason.
int setRaw8N1(int fd, int speed, std::string *why);

// The speeds the port runs at, in baud. False with errno set on failure.
bool readSpeed(int fd, int *inputSpeed, int *outputSpeed);

} // namespace comport
