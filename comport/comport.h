// The serial-port component over POSIX termios.
//
// Principles of operation:
// - Open() never raises: the outcome is in LastError (0 = success) and
//   GetErrorDescription(LastError) says what went wrong, with the system's
//   reason.
// - The port is opened non-blocking with exclusive use (TIOCEXCL and flock),
//   and refused while another program holds it open (kInUse, naming it).
//   Then raw, 8N1, receiver on, modem lines ignored, every flow control off,
//   at any positive speed through termios2 (termios2.cpp), read back. The
//   settings found are put back whenever the port is given up.
// - ReadString() waits in poll() on the port and on an eventfd. A line ends at
//   LF, CR or CR LF (CR LF counted once, also across reads). Bytes are decoded
//   with the system code page.
// - Close() may come from another thread: it wakes a waiting ReadString(),
//   keeps what the kernel had already received, and the reads that follow hand
//   back the remaining lines and then any unfinished line before failing.
// - A vanished device (EIO/ENXIO, POLLHUP/POLLERR, read() of 0 once poll said
//   readable) ends reading with a failing status, never empty strings.
#pragma once

#include "ACOMPORTLib_TLB.h"

namespace comport {

// Registers the component under its class identifier.
void registerComPort();

std::shared_ptr<ACOMPORTLib_TLB::IComPort> makeComPort();

// LastError codes of the component.
enum ComPortError : int32_t {
    kOk = 0,
    kNoDevice = 1,       // Device empty
    kOpenFailed = 2,     // open() failed; the description has the reason
    kNotATerminal = 3,   // a regular file, a directory, a FIFO...
    kInUse = 4,          // another program holds the port
    kBadSpeed = 5,       // zero, negative, or refused by the driver
    kSettingsFailed = 6, // settings could not be applied or read back differently
    kNotOpen = 7,        // read on a port that is not open
    kDeviceGone = 8,     // hung up, unplugged
    kReadFailed = 9,     // another read error
    kClosed = 10,        // Close() was called
};

} // namespace comport
