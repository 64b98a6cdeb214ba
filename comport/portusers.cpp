#include "portusers.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace comport {

namespace {

// The index of a pseudo-terminal slave, -1 for any other device.
long ptsIndex(dev_t device)
{
    // The kernel numbers slaves with majors 136 to 143, 256 minors each.
    const unsigned deviceMajor = major(device);
    if (deviceMajor < 136 || deviceMajor > 143)
        return -1;
    return static_cast<long>(deviceMajor - 136) * 256 + static_cast<long>(minor(device));
}

// Up to `size` - 1 bytes of a small /proc file, NUL-terminated; false when
// it cannot be read.
bool readSmallFile(int dir, const char *path, char *text, size_t size)
{
    const int fd = ::openat(dir, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const ssize_t n = ::read(fd, text, size - 1);
    ::close(fd);
    if (n < 0)
        return false;
    text[n] = '\0';
    return true;
}

// Which pseudo-terminal the master descriptor `fd` of a process is for, as
// its fdinfo says; -1 when it does not say.
long masterIndex(int processDir, const char *fd)
{
    const std::string path = std::string("fdinfo/") + fd;
    char info[512];
    if (!readSmallFile(processDir, path.c_str(), info, sizeof info))
        return -1;
    const char *field = std::strstr(info, "tty-index:");
    return field ? std::strtol(field + std::strlen("tty-index:"), nullptr, 10) : -1;
}

bool isMaster(const char *target)
{
    return std::strcmp(target, "/dev/ptmx") == 0 || std::strcmp(target, "/dev/pts/ptmx") == 0;
}

// Whether the process whose /proc directory is `processDir` holds `device`
// other than as the device side of the pseudo-terminal `index`.
bool holdsAsReader(int processDir, dev_t device, long index)
{
    const int fdDir = ::openat(processDir, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fdDir < 0)
        return false;
    DIR *fds = ::fdopendir(fdDir);
    if (!fds) {
        ::close(fdDir);
        return false;
    }
    bool slave = false;
    bool master = false;
    while (const dirent *entry = ::readdir(fds)) {
        if (entry->d_name[0] == '.')
            continue;
        // The link's text costs far less than a stat, and only a device can
        // be the port.
        char target[256];
        const ssize_t n = ::readlinkat(fdDir, entry->d_name, target, sizeof target - 1);
        if (n < 0 && errno == EACCES)
            break; // the others will not be readable either
        if (n < 5 || std::memcmp(target, "/dev/", 5) != 0)
            continue;
        target[n] = '\0';
        if (index >= 0 && isMaster(target)) {
            if (masterIndex(processDir, entry->d_name) == index) {
                master = true;
                break;
            }
            continue;
        }
        // The device number, not the path: a link such as
        // /dev/serial/by-id/... names the same port differently.
        struct stat st {};
        if (!slave && ::fstatat(fdDir, entry->d_name, &st, 0) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == device) {
            slave = true;
            if (index < 0)
                break;
        }
    }
    ::closedir(fds);
    return slave && !master;
}

} // namespace

std::optional<PortUser> findOtherUser(dev_t device)
{
    DIR *proc = ::opendir("/proc");
    if (!proc)
        return std::nullopt;
    const long index = ptsIndex(device);
    const pid_t self = ::getpid();
    std::optional<PortUser> found;
    while (const dirent *entry = ::readdir(proc)) {
        char *end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (*end != '\0' || pid <= 0 || pid == self)
            continue;
        const int processDir = ::openat(::dirfd(proc), entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (processDir < 0)
            continue;
        if (holdsAsReader(processDir, device, index)) {
            char name[64] = "";
            if (readSmallFile(processDir, "comm", name, sizeof name))
                name[std::strcspn(name, "\n")] = '\0';
            found = PortUser{static_cast<pid_t>(pid), name};
        }
        ::close(processDir);
        if (found)
            break;
    }
    ::closedir(proc);
    return found;
}

bool lockedByThisProcess(dev_t fileSystem, ino_t inode)
{
    // "1: FLOCK  ADVISORY  WRITE 1234 00:19:4 0 EOF"; a waiter's line has
    // "->" after the number.
    FILE *locks = std::fopen("/proc/locks", "re");
    if (!locks)
        return false;
    const long self = ::getpid();
    bool found = false;
    char line[256];
    while (!found && std::fgets(line, sizeof line, locks)) {
        char kind[16], access[16], mode[16];
        long pid = 0;
        unsigned fsMajor = 0, fsMinor = 0;
        unsigned long node = 0;
        if (std::sscanf(line, "%*d: %15s %15s %15s %ld %x:%x:%lu", kind, access, mode, &pid, &fsMajor, &fsMinor,
                        &node) == 7)
            found = std::strcmp(kind, "FLOCK") == 0 && pid == self && makedev(fsMajor, fsMinor) == fileSystem &&
                    node == inode;
    }
    std::fclose(locks);
    return found;
}

} // namespace comport
