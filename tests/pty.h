// A pseudo-terminal pair standing in for a serial port: code under test opens
// path() (the slave) like a device, the test talks through the master.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

class Pty {
public:
    // Raises std::runtime_error when no pair can be had. posix_openpt rather
    // than openpty: this header's name hides the system <pty.h>.
    Pty()
    {
        m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128];
        if (m_master < 0 || ::grantpt(m_master) < 0 || ::unlockpt(m_master) < 0
            || ::ptsname_r(m_master, name, sizeof name) != 0)
            fail("cannot create a pseudo-terminal");
        m_path = name;
        m_slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_slave < 0)
            fail("cannot open " + m_path);
        // Raw, so bytes written before anyone configures the slave arrive
        // unchanged and nothing is echoed back into the master.
        termios tio {};
        ::tcgetattr(m_slave, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(m_slave, TCSANOW, &tio);
    }

    ~Pty()
    {
        closeMaster();
        closeSlave();
    }

    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;

    const std::string &path() const { return m_path; }
    int masterFd() const { return m_master; }
    // Kept open so the tty and its settings stay inspectable while the code
    // under test holds the port exclusively.
    int slaveFd() const { return m_slave; }

    // All of `bytes`, blocking while the tty buffer is full.
    bool write(std::string_view bytes)
    {
        while (!bytes.empty()) {
            const ssize_t n = ::write(m_master, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }

    // Waits until the slave's input queue holds at least `bytes` bytes not
    // yet read there, so a reader that looks now is sure to find them.
    bool waitForInput(size_t bytes, int timeoutMs = 5000) const
    {
        for (int waited = 0;; waited += 5) {
            int queued = 0;
            if (::ioctl(m_slave, TIOCINQ, &queued) < 0)
                return false;
            if (static_cast<size_t>(queued) >= bytes)
                return true;
            if (waited >= timeoutMs)
                return false;
            ::poll(nullptr, 0, 5);
        }
    }

    // Hangs up the slave side; unread input there is discarded.
    void closeMaster() { closeFd(m_master); }
    void closeSlave() { closeFd(m_slave); }

private:
    [[noreturn]] void fail(const std::string &what)
    {
        const int err = errno;
        closeMaster();
        closeSlave();
        throw std::runtime_error(what + ": " + std::strerror(err));
    }

    static void closeFd(int &fd)
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

    int m_master = -1;
    int m_slave = -1;
    std::string m_path;
};
