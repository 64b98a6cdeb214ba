// Other programs that hold a terminal open, found through /proc: two readers
// of one serial port split its data between them.
#pragma once

#include <optional>
#include <string>

#include <sys/types.h>

namespace comport {

struct PortUser {
    pid_t pid = 0;
    std::string name; // as /proc/PID/comm has it
};

// A process other than this one that holds the terminal with device number
// `device` open. Not one that also holds the master of that pseudo-terminal:
// that is the device's own side. Processes that may not be looked into are
// passed over.
std::optional<PortUser> findOtherUser(dev_t device);

// Whether this process holds an flock on the file `inode` of the file system
// `fileSystem` (a device node's own st_dev and st_ino, not the device it
// stands for).
bool lockedByThisProcess(dev_t fileSystem, ino_t inode);

} // namespace comport
