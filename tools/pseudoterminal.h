// A pseudo-terminal pair standing in for a serial port: the reader opens
// path() (the slave) like a device, the device side talks through the master.
// Shared by the tests, the benchmark and the simulated receiver, so standard
// library and POSIX only.
#pragma once

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

class Pty {
public:
    // Raises std::system_error, with the system's reason, when no pair can
    // be had.
    Pty()
    {
        m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128];
        if (m_master < 0 || ::grantpt(m_master) < 0 || ::unlockpt(m_master) < 0 ||
            ::ptsname_r(m_master, name, sizeof name) != 0)
            fail("cannot create a pseudo-terminal");
        m_path = name;
        // Held open as long as the pair lives: the terminal never hangs up
        // between readers, keeps its settings while a reader holds it
        // exclusively, and what is written while no one reads waits there.
        m_slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_slave < 0)
            fail("cannot open " + m_path);
        // Raw, so bytes arrive as written and nothing is echoed back into
        // the master.
        termios tio{};
        if (::tcgetattr(m_slave, &tio) < 0)
            fail("cannot read the settings of " + m_path);
        ::cfmakeraw(&tio);
        if (::tcsetattr(m_slave, TCSANOW, &tio) < 0)
            fail("cannot make " + m_path + " raw");
    }

    ~Pty()
    {
        closeMaster();
        closeFd(m_slave);
    }

    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;

    const std::string &path() const { return m_path; }
    int masterFd() const { return m_master; }
    int slaveFd() const { return m_slave; }

    // All of `bytes`, waiting while the terminal's buffer is full, also when
    // someone made the master non-blocking.
    bool write(std::string_view bytes)
    {
        while (!bytes.empty()) {
            const ssize_t n = ::write(m_master, bytes.data(), bytes.size());
            if (n > 0) {
                bytes.remove_prefix(static_cast<std::size_t>(n));
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd p{m_master, POLLOUT, 0};
                ::poll(&p, 1, 100);
            } else if (!(n < 0 && errno == EINTR)) {
                return false;
            }
        }
        return true;
    }

    // Bytes written into the master that no one has read at the slave yet;
    // -1 on failure.
    int queuedInput() const
    {
        int queued = 0;
        return ::ioctl(m_slave, TIOCINQ, &queued) < 0 ? -1 : queued;
    }

    // Waits until at least `bytes` are queued, so a reader that looks now is
    // sure to find them.
    bool waitForInput(std::size_t bytes, int timeoutMs = 5000) const
    {
        for (int waited = 0;; waited += 5) {
            const int queued = queuedInput();
            if (queued < 0)
                return false;
            if (static_cast<std::size_t>(queued) >= bytes)
                return true;
            if (waited >= timeoutMs)
                return false;
            ::poll(nullptr, 0, 5);
        }
    }

    // Hangs up the slave side; unread input there is discarded.
    void closeMaster() { closeFd(m_master); }

private:
    [[noreturn]] void fail(const std::string &what)
    {
        const int err = errno;
        closeMaster();
        closeFd(m_slave);
        throw std::system_error(err, std::generic_category(), what);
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
