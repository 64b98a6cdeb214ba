#include "comport.h"

#include "codepage.h"
#include "linesplitter.h"
#include "portusers.h"
#include "posix.h"
#include "termios2.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace comport {

using platform::E_FAIL;
using platform::E_INVALIDARG;
using platform::E_POINTER;
using platform::HRESULT;
using platform::retryOnEintr;
using platform::S_OK;

namespace {

constexpr size_t kChunk = 64 * 1024;
// A read at least this large says more is probably waiting already.
constexpr size_t kStreamingRead = 2048;
// Smaller reads closer together than this say a device sends short lines
// often: the next look waits until this long after the last read, so that
// lines gather. Shorter than a frame of the window's list.
constexpr std::chrono::milliseconds kGather{50};
// ... as long as what arrives in that time fits easily in what the kernel
// holds for a reader (4 KiB): a port that streams must never wait, or its
// sender stalls (a pseudo-terminal) or the kernel drops bytes (a UART).
constexpr size_t kGatherRoom = 2048;
// Close keeps what already arrived, but a port that never stops talking must
// not keep it busy forever.
constexpr size_t kDrainLimit = 4 * 1024 * 1024;
constexpr int32_t kDefaultSpeed = 9600;

std::u16string u16(std::string_view ascii)
{
    return {ascii.begin(), ascii.end()};
}

// The system's reason, for the descriptions.
std::u16string reason(int err)
{
    return u16(platform::errnoText(err));
}

// A stat() result that is certainly not a terminal, put in words; "" when it
// may be one.
const char *notATerminalKind(const struct stat &st)
{
    if (S_ISREG(st.st_mode))
        return "a regular file";
    if (S_ISDIR(st.st_mode))
        return "a directory";
    if (S_ISFIFO(st.st_mode))
        return "a FIFO";
    if (S_ISSOCK(st.st_mode))
        return "a socket";
    if (S_ISBLK(st.st_mode))
        return "a block device";
    return "";
}

// The terminal behind `fd`: /dev/tty stands for whichever terminal controls
// the caller, so its own device number would match no other program's.
dev_t deviceNumber(int fd)
{
    unsigned encoded = 0;
    if (::ioctl(fd, TIOCGDEV, &encoded) == 0)
        return makedev((encoded >> 8) & 0xfff, (encoded & 0xff) | ((encoded >> 12) & 0xfff00));
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? st.st_rdev : 0;
}

class ComPort final : public ACOMPORTLib_TLB::IComPort {
public:
    ComPort() : m_codePage(platform::systemCodePage()) { m_eventFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

    ~ComPort() override
    {
        Close();
        if (m_eventFd >= 0)
            ::close(m_eventFd);
    }

    std::u16string errorInfo() const override
    {
        std::lock_guard lock(m_stateMutex);
        return m_errorInfo;
    }

    HRESULT Set_Device(const std::u16string &value) override
    {
        std::lock_guard lock(m_stateMutex);
        m_device = value;
        return S_OK;
    }

    HRESULT Get_Device(std::u16string *value) override
    {
        if (!value)
            return E_POINTER;
        std::lock_guard lock(m_stateMutex);
        *value = m_device;
        return S_OK;
    }

    HRESULT Set_BaudRate(int32_t value) override
    {
        // Checked by Open, which has a place to report it.
        std::lock_guard lock(m_stateMutex);
        m_speed = value;
        return S_OK;
    }

    HRESULT Get_BaudRate(int32_t *value) override
    {
        if (!value)
            return E_POINTER;
        std::lock_guard lock(m_stateMutex);
        *value = m_speed;
        return S_OK;
    }

    HRESULT Get_asFLOWCONTROL_DISABLE(int32_t *value) override
    {
        if (!value)
            return E_POINTER;
        *value = kFlowControlDisable;
        return S_OK;
    }

    HRESULT Set_HardwareFlowControl(int32_t value) override { return setFlowControl("Hardware", value); }
    HRESULT Set_DSRFlowControl(int32_t value) override { return setFlowControl("DSR", value); }
    HRESULT Set_CTSFlowControl(int32_t value) override { return setFlowControl("CTS", value); }
    HRESULT Set_DTRFlowControl(int32_t value) override { return setFlowControl("DTR", value); }
    HRESULT Set_RTSFlowControl(int32_t value) override { return setFlowControl("RTS", value); }

    HRESULT Open() override
    {
        StopAndLock guard(*this);
        closePort();
        resetBuffer();
        m_state = State::NotOpen;
        {
            std::lock_guard lock(m_stateMutex);
            m_portName = m_device;
            m_openSpeed = m_speed;
        }
        std::u16string text;
        const int32_t code = openPort(&text, nullptr);
        if (code == kOk)
            m_state = State::Open;
        return openResult(code, std::move(text));
    }

    HRESULT Get_LastError(int32_t *value) override
    {
        if (!value)
            return E_POINTER;
        std::lock_guard lock(m_stateMutex);
        *value = m_lastError;
        return S_OK;
    }

    HRESULT GetErrorDescription(int32_t code, std::u16string *text) override
    {
        if (!text)
            return E_POINTER;
        std::lock_guard lock(m_stateMutex);
        if (code == m_lastError && !m_lastErrorText.empty())
            *text = m_lastErrorText;
        else
            *text = genericDescription(code);
        return S_OK;
    }

    HRESULT ReadString(std::u16string *line) override
    {
        if (!line)
            return E_POINTER;
        line->clear();
        std::lock_guard readLock(m_readMutex);
        if (m_state == State::NotOpen)
            return failNotOpen();

        for (;;) {
            if (takeLine(line))
                return S_OK;
            if (closeForWaitingClose())
                continue;
            if (m_state != State::Open) {
                if (takePartial(line))
                    return S_OK;
                if (m_state == State::Gone || m_state == State::Waiting)
                    return failGone();
                return failClosed();
            }
            if (HRESULT hr = waitAndRead(); hr != S_OK)
                return hr;
        }
    }

    HRESULT ReadPart(int32_t milliseconds, std::u16string *text, int32_t *result) override
    {
        return readPart(milliseconds, text, result);
    }

    HRESULT ReadPartBytes(int32_t milliseconds, std::string *bytes, int32_t *result) override
    {
        return readPart(milliseconds, bytes, result);
    }

    HRESULT ReadLinesBytes(int32_t most, std::vector<std::string> *lines, int32_t *count) override
    {
        if (!lines || !count)
            return E_POINTER;
        *count = 0;
        std::lock_guard readLock(m_readMutex);
        std::string_view bytes;
        while (*count < most && m_lines.takeLine(bytes)) {
            if (lines->size() <= static_cast<size_t>(*count))
                lines->emplace_back();
            (*lines)[static_cast<size_t>(*count)].assign(bytes);
            ++*count;
        }
        if (*count > 0)
            sinceLastTake();
        return S_OK;
    }

    // ReadPart as text or as bytes.
    template <class Text> HRESULT readPart(int32_t milliseconds, Text *text, int32_t *result)
    {
        if (!text || !result)
            return E_POINTER;
        text->clear();
        *result = ACOMPORTLib_TLB::rpNothing;
        std::lock_guard readLock(m_readMutex);
        if (m_state == State::NotOpen)
            return failNotOpen();

        using Clock = std::chrono::steady_clock;
        std::optional<Clock::time_point> deadline;
        bool looked = false;
        for (;;) {
            if (takeLine(text)) {
                *result = ACOMPORTLib_TLB::rpLineEnd;
                m_pieceGiven = false;
                sinceLastTake();
                return S_OK;
            }
            if (closeForWaitingClose())
                continue;
            if (m_state == State::Gone || m_state == State::Closed) {
                // The line cut off is ended, also when all of it went out
                // in pieces already.
                if (takePartial(text) || m_pieceGiven) {
                    *result = ACOMPORTLib_TLB::rpLineEnd;
                    m_pieceGiven = false;
                    return S_OK;
                }
                if (m_state == State::Closed)
                    return failClosed();
                m_state = State::Waiting;
                m_heldBy.reset();
                m_nextLook = Clock::now() + kLookInterval;
                *result = ACOMPORTLib_TLB::rpPortGone;
                return S_OK;
            }
            // Asked once a line while lines stream in: no clock unless it waits.
            const Clock::time_point now = Clock::now();
            if (!deadline)
                deadline = milliseconds < 0 ? Clock::time_point::max() : now + std::chrono::milliseconds(milliseconds);
            if (m_state == State::Waiting)
                return lookAgain(*deadline, result);

            const size_t unfinished = m_lines.held();
            if (unfinished >= kPieceBytes || (unfinished > 0 && now - m_partialSince >= kPieceAge)) {
                if (takePiece(text)) {
                    *result = ACOMPORTLib_TLB::rpPart;
                    m_pieceGiven = true;
                    sinceLastTake();
                    return S_OK;
                }
                // Only part of a character so far: its rest is waited for.
                m_partialSince = now;
            }
            Clock::time_point until = *deadline;
            if (unfinished > 0)
                until = std::min(until, m_partialSince + kPieceAge);
            // Even a wait of nothing takes what the port already has.
            if (now >= *deadline && looked)
                return S_OK;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
            const int timeout = until == Clock::time_point::max()
                                    ? -1
                                    : static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT32_MAX));
            if (HRESULT hr = waitAndRead(timeout); hr != S_OK)
                return hr;
            if (woken())
                return S_OK;
            looked = true;
        }
    }

    HRESULT WaitLine(int32_t milliseconds, int32_t *ready) override
    {
        if (!ready)
            return E_POINTER;
        *ready = 1;
        std::lock_guard readLock(m_readMutex);
        // Not open, or a Close waiting: ReadString will not wait either.
        const auto readyNow = [this] {
            return m_state != State::Open || m_stopRequests.load() > 0 || m_lines.hasLine();
        };
        // Asked once a line while lines stream in: no clock unless it waits.
        if (readyNow())
            return S_OK;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(milliseconds, 0));
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            const int timeout = static_cast<int>(std::max<int64_t>(left.count(), 0));
            if (waitAndRead(timeout) != S_OK || readyNow() || woken())
                return S_OK;
            if (timeout == 0) {
                *ready = 0;
                return S_OK;
            }
        }
    }

    HRESULT Get_PortUser(std::u16string *name, int32_t *pid) override
    {
        if (!name || !pid)
            return E_POINTER;
        std::lock_guard lock(m_stateMutex);
        *name = m_portUserName;
        *pid = m_portUserPid;
        return S_OK;
    }

    HRESULT Wake() override
    {
        m_wakeRequests.fetch_add(1);
        if (m_eventFd >= 0) {
            const uint64_t one = 1;
            retryOnEintr([&] { return ::write(m_eventFd, &one, sizeof one); });
        }
        return S_OK;
    }

    HRESULT Close() override
    {
        StopAndLock guard(*this);
        if (m_state == State::Open)
            drain();
        closePort();
        // What was received before stays to be read.
        if (m_state != State::NotOpen)
            m_state = State::Closed;
        return S_OK;
    }

private:
    // Gone: the device disappeared, its descriptor is closed, and what it
    // had sent may still be read. Waiting: all of it has been read, and the
    // device is looked for again (ReadPart only).
    enum class State { NotOpen, Open, Gone, Waiting, Closed };
    static constexpr int32_t kFlowControlDisable = 0;
    // A line that has been arriving this long, or is this long, is handed
    // over in pieces.
    static constexpr std::chrono::seconds kPieceAge{1};
    static constexpr size_t kPieceBytes = 64 * 1024;
    // How often a device that disappeared is looked for.
    static constexpr std::chrono::milliseconds kLookInterval{250};

    // Close is waiting for the read lock: its work is done here, so the
    // caller still gets what was already received. Whether it was.
    bool closeForWaitingClose()
    {
        if (m_state != State::Open || m_stopRequests.load() == 0)
            return false;
        drain();
        closePort();
        m_state = State::Closed;
        return true;
    }

    HRESULT failNotOpen() { return fail(kNotOpen, u"Cannot read from the serial port: it is not open."); }

    HRESULT failGone()
    {
        return fail(kDeviceGone, u"Reading from serial port " + m_portName +
                                     u" stopped: the device was disconnected or hung up" + m_goneReason + u".");
    }

    HRESULT failClosed()
    {
        return fail(kClosed, u"Reading from serial port " + m_portName + u" stopped: the port was closed.");
    }

    // Whether Wake was called since the last look; the event it wrote is
    // cleared by whoever read it.
    bool woken() { return m_wakeRequests.exchange(0) > 0; }

    // Who holds the device that refused us while we wait for it; whether
    // that is news since the last look.
    bool heldByAnother()
    {
        PortUser holder;
        if (m_refusedBy) {
            holder = *m_refusedBy;
        } else {
            // Refused by its lock or its exclusive use: the holder has it open.
            struct stat st {};
            if (::stat(devicePath().c_str(), &st) == 0)
                holder = findOtherUser(st.st_rdev).value_or(PortUser{});
        }
        if (m_heldBy && m_heldBy->pid == holder.pid && m_heldBy->name == holder.name)
            return false;
        m_heldBy = holder;
        std::u16string name;
        m_codePage.decode(holder.name, name);
        std::lock_guard lock(m_stateMutex);
        m_portUserName = std::move(name);
        m_portUserPid = holder.pid;
        return true;
    }

    // Whether the program that held the device at the last look has it
    // still: then it is not opened again, which would turn the port raw
    // under that program four times a second, only to be refused.
    bool holderStillThere()
    {
        if (!m_heldBy || m_heldBy->pid <= 0)
            return false;
        struct stat st {};
        if (::stat(devicePath().c_str(), &st) != 0)
            return false;
        const std::optional<PortUser> holder = findOtherUser(st.st_rdev);
        return holder && holder->pid == m_heldBy->pid;
    }

    std::string devicePath()
    {
        std::string path;
        m_codePage.encode(m_portName, path);
        return path;
    }

    // Waiting: tries the device name again once kLookInterval has passed
    // since the last try, and returns after it, or at `deadline`, or when a
    // Close comes.
    HRESULT lookAgain(std::chrono::steady_clock::time_point deadline, int32_t *result)
    {
        using Clock = std::chrono::steady_clock;
        for (;;) {
            Clock::time_point now = Clock::now();
            if (now >= m_nextLook && holderStillThere()) {
                m_nextLook = now + kLookInterval;
                return S_OK;
            }
            if (now >= m_nextLook) {
                std::u16string why;
                int err = 0;
                const int32_t code = openPort(&why, &err);
                if (code == kOk) {
                    m_state = State::Open;
                    *result = ACOMPORTLib_TLB::rpPortBack;
                    return S_OK;
                }
                // Back to the caller after each look, so that it wakes no
                // more often than the look does.
                m_nextLook = Clock::now() + kLookInterval;
                // Back, but another program has it: not ours yet. A desktop's
                // modem manager probes a device that looks like a modem for
                // several seconds after it appears.
                if (code == kInUse) {
                    if (heldByAnother())
                        *result = ACOMPORTLib_TLB::rpPortHeld;
                    return S_OK;
                }
                // Not there yet. Permission too: udev hands a new node to
                // its group a moment after it appears.
                if (err != ENOENT && err != ENXIO && err != ENODEV && err != EIO && err != EACCES) {
                    m_state = State::NotOpen;
                    return fail(code, why);
                }
                return S_OK;
            }
            if (now >= deadline)
                return S_OK;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(std::min(deadline, m_nextLook) - now);
            pollfd event{m_eventFd, POLLIN, 0};
            retryOnEintr([&] { return ::poll(&event, 1, static_cast<int>(left.count())); });
            if (event.revents) {
                // A Close waits for the lock: let it have it.
                if (m_stopRequests.load() > 0)
                    return S_OK;
                clearEvent();
                if (woken())
                    return S_OK;
            }
        }
    }

    // Takes the read lock, first waking a ReadString that waits in poll()
    // and would otherwise hold it for good. A counter, not a flag, so one
    // caller finishing cannot cancel another that still waits for the lock.
    class StopAndLock {
    public:
        explicit StopAndLock(ComPort &port) : m_port(port)
        {
            m_port.m_stopRequests.fetch_add(1);
            if (m_port.m_eventFd >= 0) {
                const uint64_t one = 1;
                retryOnEintr([&] { return ::write(m_port.m_eventFd, &one, sizeof one); });
            }
            m_port.m_readMutex.lock();
        }
        // The event is cleared under the lock, so no ReadString can find it
        // cleared while the counter still says stop, nor the other way round.
        ~StopAndLock()
        {
            m_port.clearEvent();
            m_port.m_stopRequests.fetch_sub(1);
            m_port.m_readMutex.unlock();
        }
        StopAndLock(const StopAndLock &) = delete;
        StopAndLock &operator=(const StopAndLock &) = delete;

    private:
        ComPort &m_port;
    };

    HRESULT setFlowControl(const char *kind, int32_t value)
    {
        if (value == kFlowControlDisable)
            return S_OK;
        std::lock_guard lock(m_stateMutex);
        m_errorInfo = u16(kind) + u" flow control value " + u16(std::to_string(value)) +
                      u" is not supported; only 0 (disabled) is.";
        return E_INVALIDARG;
    }

    HRESULT openResult(int32_t code, std::u16string text)
    {
        std::lock_guard lock(m_stateMutex);
        m_lastError = code;
        m_lastErrorText = std::move(text);
        return S_OK;
    }

    HRESULT fail(int32_t code, std::u16string text)
    {
        std::lock_guard lock(m_stateMutex);
        m_lastError = code;
        m_lastErrorText = text;
        m_errorInfo = std::move(text);
        return E_FAIL;
    }

    static std::u16string genericDescription(int32_t code)
    {
        switch (code) {
        case kOk:
            return u"No error.";
        case kNoDevice:
            return u"No serial port device is set.";
        case kOpenFailed:
            return u"The serial port could not be opened.";
        case kNotATerminal:
            return u"The device is not a serial port.";
        case kInUse:
            return u"The serial port is in use by another program.";
        case kBadSpeed:
            return u"The serial port does not support the speed.";
        case kSettingsFailed:
            return u"The serial port settings could not be applied.";
        case kNotOpen:
            return u"The serial port is not open.";
        case kDeviceGone:
            return u"The serial port device was disconnected or hung up.";
        case kReadFailed:
            return u"Reading from the serial port failed.";
        case kClosed:
            return u"The serial port was closed.";
        }
        return u"Unknown serial port error " + u16(std::to_string(code)) + u".";
    }

    // Opens m_portName at m_openSpeed into m_fd; the code and, on failure,
    // the description. `openErrno` gets the errno of a failed open().
    int32_t openPort(std::u16string *text, int *openErrno)
    {
        const std::u16string prefix = u"Cannot open serial port " + m_portName + u": ";
        if (m_portName.empty()) {
            *text = u"Cannot open the serial port: no device is set.";
            return kNoDevice;
        }
        if (m_openSpeed <= 0) {
            *text = u"Cannot open serial port " + m_portName + u" at " + u16(std::to_string(m_openSpeed)) +
                    u" baud: the speed must be a positive number.";
            return kBadSpeed;
        }
        if (m_eventFd < 0) {
            *text = prefix + u"cannot create an event descriptor.";
            return kOpenFailed;
        }

        m_refusedBy.reset();
        const std::string path = devicePath();

        // Looked at before opening, so a FIFO or a file is not touched at all
        // (opening a FIFO would release a writer waiting for its reader).
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && *notATerminalKind(st)) {
            *text = prefix + u"it is " + u16(notATerminalKind(st)) + u", not a serial port.";
            return kNotATerminal;
        }

        const int fd = retryOnEintr([&] { return ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); });
        if (fd < 0) {
            const int err = errno;
            if (openErrno)
                *openErrno = err;
            if (err == EISDIR) {
                *text = prefix + u"it is a directory, not a serial port.";
                return kNotATerminal;
            }
            if (err == EBUSY) {
                *text =
                    prefix + (heldHere(path) ? kHeldHere : u"it is in use by another program (" + reason(err) + u").");
                return kInUse;
            }
            *text = prefix + reason(err) + (err == EACCES ? groupAdvice(path) : u".");
            return kOpenFailed;
        }
        if (!::isatty(fd)) {
            const int err = errno;
            ::close(fd);
            *text = prefix + u"it is not a serial port (" + reason(err) + u").";
            return kNotATerminal;
        }
        m_fd = fd;

        // Raw at once: until then the line discipline would treat what
        // arrives as typed input, echo it back to the device and act on
        // control characters. The full settings follow once the port is ours.
        std::string why;
        SavedSettings quiet;
        if (makeQuiet(fd, &m_savedSettings, &quiet, &why) != kSetupOk) {
            closePort();
            *text = u"Cannot configure serial port " + m_portName + u": " + u16(why) + u".";
            return kSettingsFailed;
        }
        // Before TIOCEXCL: a failed lock must leave the other owner's
        // exclusive flag alone.
        if (retryOnEintr([fd] { return ::flock(fd, LOCK_EX | LOCK_NB); }) < 0) {
            const int err = errno;
            keepOthersSettings(quiet);
            closePort();
            if (err != EWOULDBLOCK) {
                *text = prefix + u"cannot lock it (" + reason(err) + u").";
                return kOpenFailed;
            }
            *text = prefix + (heldHere(path) ? kHeldHere : u"it is in use by another program.");
            return kInUse;
        }
        // Keeps out programs that do not use flock; root is not kept out.
        m_exclusive = ::ioctl(fd, TIOCEXCL) == 0;

        // Nothing new can come in now, but a program that had the port open
        // before would go on taking lines from it.
        if (const std::optional<PortUser> user = findOtherUser(deviceNumber(fd))) {
            m_refusedBy = user;
            keepOthersSettings(quiet);
            closePort();
            std::u16string name;
            m_codePage.decode(user->name, name);
            *text = prefix + u"it is in use by another program (" + name + u", process " +
                    u16(std::to_string(user->pid)) + u").";
            return kInUse;
        }

        switch (setRaw8N1(fd, m_openSpeed, &why)) {
        case kSetupOk:
            break;
        case kSetupBadSpeed:
            closePort();
            *text = u"Cannot set serial port " + m_portName + u" to " + u16(std::to_string(m_openSpeed)) + u" baud: " +
                    u16(why) + u".";
            return kBadSpeed;
        default:
            closePort();
            *text = u"Cannot configure serial port " + m_portName + u": " + u16(why) + u".";
            return kSettingsFailed;
        }

        int lines = TIOCM_DTR | TIOCM_RTS;
        const int rc = retryOnEintr([&] { return ::ioctl(fd, TIOCMBIS, &lines); });
        // Pseudo-terminals and adapters without modem lines say ENOTTY/EINVAL.
        if (rc < 0 && errno != ENOTTY && errno != EINVAL) {
            const int err = errno;
            closePort();
            *text = u"Cannot raise DTR and RTS on serial port " + m_portName + u": " + reason(err) + u".";
            return kSettingsFailed;
        }
        return kOk;
    }

    // Whether an earlier opening in this process holds the port's lock: a
    // recording stopped but still waiting for its last line.
    static bool heldHere(const std::string &path)
    {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 && lockedByThisProcess(st.st_dev, st.st_ino);
    }
    static constexpr const char16_t *kHeldHere =
        u"an earlier recording in this program still holds it, until the port's next line arrives.";

    // What ends the description of a port that may not be opened: how to get
    // access, where the device is a serial port, its group is the system's
    // group for serial ports and would grant it, and the user is not in that
    // group (the usual first hurdle with a serial adapter); else just the
    // full stop. Never other groups: joining root's or disk's would hand out
    // far more than a port. Called under the read lock, so the code page is
    // ours.
    std::u16string groupAdvice(const std::string &path)
    {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode) || !isSerialTty(st.st_rdev) ||
            (st.st_mode & (S_IRGRP | S_IWGRP)) != (S_IRGRP | S_IWGRP) || inGroup(st.st_gid))
            return u".";
        const std::optional<std::string> group = serialGroup(st.st_gid);
        if (!group)
            return u".";
        std::u16string name;
        m_codePage.decode(*group, name);
        return u": add yourself to the group " + name + u" (sudo adduser $USER " + name + u") and log in again.";
    }

    // Whether the kernel files the character device under its terminals.
    static bool isSerialTty(dev_t device)
    {
        const std::string link =
            "/sys/dev/char/" + std::to_string(major(device)) + ":" + std::to_string(minor(device)) + "/subsystem";
        char target[256];
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0)
            return false;
        const std::string_view subsystem(target, static_cast<size_t>(n));
        return subsystem.substr(subsystem.rfind('/') + 1) == "tty";
    }

    // The name of `gid` when it is the group that owns serial ports here:
    // dialout on Debian, Ubuntu and Fedora, uucp on Arch and openSUSE.
    static std::optional<std::string> serialGroup(gid_t gid)
    {
        for (const char *name : {"dialout", "uucp"}) {
            std::vector<char> scratch(16384);
            struct group entry {};
            struct group *found = nullptr;
            if (::getgrnam_r(name, &entry, scratch.data(), scratch.size(), &found) == 0 && found)
                return found->gr_gid == gid ? std::optional<std::string>(name) : std::nullopt;
        }
        return std::nullopt;
    }

    static bool inGroup(gid_t gid)
    {
        if (::getegid() == gid)
            return true;
        std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
        const int n = ::getgroups(static_cast<int>(groups.size()), groups.data());
        return std::find(groups.begin(), groups.begin() + std::max(n, 0), gid) != groups.begin() + std::max(n, 0);
    }

    // Waits at most `timeoutMs` (-1: for ever) for the port, and reads.
    HRESULT waitAndRead(int timeoutMs = -1)
    {
        // While data streams in, the next read most likely finds more: try
        // it before paying for a poll. Anything but data goes the long way.
        if (m_streaming && readChunk() > 0)
            return S_OK;
        // Small reads in quick succession: a device that sends short lines
        // often. A moment's wait lets them gather, so that one wake-up takes
        // several instead of one each; the kernel holds far more meanwhile.
        if (m_trickling && timeoutMs != 0) {
            m_trickling = false;
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(m_lastRead + kGather - std::chrono::steady_clock::now());
            int pause = static_cast<int>(std::max<int64_t>(left.count(), 0));
            if (timeoutMs > 0)
                pause = std::min(pause, timeoutMs);
            pollfd event{m_eventFd, POLLIN, 0};
            if (pause > 0 && retryOnEintr([&] { return ::poll(&event, 1, pause); }) > 0) {
                if (m_stopRequests.load() == 0)
                    clearEvent();
                return S_OK;
            }
            if (timeoutMs > 0)
                timeoutMs -= pause;
        }
        pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_eventFd, POLLIN, 0}};
        const int rc = retryOnEintr([&] { return ::poll(fds, 2, timeoutMs); });
        if (rc < 0)
            return fail(kReadFailed, u"Cannot wait for serial port " + m_portName + u": " + reason(errno) + u".");
        if (fds[1].revents) {
            // The loop notices the stop request; an event without one is
            // stale and would make poll() spin.
            if (m_stopRequests.load() == 0)
                clearEvent();
            return S_OK;
        }
        const short revents = fds[0].revents;
        if (!revents)
            return S_OK;
        // Read even on POLLHUP: bytes that came before the hang-up come first.
        const ssize_t n = readChunk();
        if (n > 0)
            return S_OK;
        const int err = n < 0 ? errno : 0;
        if (n == 0 || err == EIO || err == ENXIO || (revents & (POLLHUP | POLLERR | POLLNVAL))) {
            m_state = State::Gone;
            m_goneReason = err ? u" (" + reason(err) + u")" : std::u16string();
            // At once: while a descriptor of the old device is open, the
            // kernel gives the device a new name when it comes back.
            closePort();
            return S_OK;
        }
        if (err == EAGAIN || err == EWOULDBLOCK)
            return S_OK;
        return fail(kReadFailed, u"Cannot read from serial port " + m_portName + u": " + reason(err) + u".");
    }

    // One read into the line buffer; what read() returned.
    ssize_t readChunk()
    {
        char *room = m_lines.room(kChunk);
        const bool nothingHeld = m_lines.held() == 0;
        const ssize_t n = retryOnEintr([&] { return ::read(m_fd, room, kChunk); });
        if (n > 0) {
            m_lines.received(static_cast<size_t>(n));
            const auto now = std::chrono::steady_clock::now();
            // Bytes received in this span of kGather and the one before.
            if (now - m_spanStart >= kGather) {
                m_bytesBefore = now - m_spanStart < 2 * kGather ? m_bytesInSpan : 0;
                m_bytesInSpan = 0;
                m_spanStart = now;
            }
            m_bytesInSpan += static_cast<size_t>(n);
            m_trickling = static_cast<size_t>(n) < kStreamingRead && now - m_lastRead < kGather &&
                          std::max(m_bytesInSpan, m_bytesBefore) < kGatherRoom;
            m_lastRead = now;
            if (nothingHeld)
                m_partialSince = m_lastRead;
        }
        m_streaming = n > 0 && static_cast<size_t>(n) >= kStreamingRead;
        return n;
    }

    // What the kernel has already received, without waiting for more.
    void drain()
    {
        size_t total = 0;
        while (m_fd >= 0 && total < kDrainLimit) {
            const ssize_t n = readChunk();
            if (n <= 0)
                break;
            total += static_cast<size_t>(n);
        }
    }

    void closePort()
    {
        if (m_fd < 0)
            return;
        // As terminal programs do: a terminal opened as the port must not be
        // left raw and silent for whoever uses it next.
        restoreSettings(m_fd, m_savedSettings);
        m_savedSettings.valid = false;
        // The exclusive flag belongs to the tty, which may outlive this
        // descriptor (a pty whose other side stays open); only ours is
        // taken back, not that of the program that holds the port.
        if (m_exclusive)
            ::ioctl(m_fd, TIOCNXCL);
        m_exclusive = false;
        ::close(m_fd); // also drops the flock
        m_fd = -1;
    }

    // Refused: the port is another program's, which may have changed its
    // settings since they were read; those are left as that program has them.
    void keepOthersSettings(const SavedSettings &quiet)
    {
        if (!settingsStill(m_fd, quiet))
            m_savedSettings.valid = false;
    }

    void clearEvent()
    {
        uint64_t count;
        retryOnEintr([&] { return ::read(m_eventFd, &count, sizeof count); });
    }

    void resetBuffer()
    {
        m_lines.reset();
        m_streaming = false;
        m_trickling = false;
        m_pieceGiven = false;
    }

    void put(std::string_view bytes, std::u16string *text) { m_codePage.decode(bytes, *text); }
    static void put(std::string_view bytes, std::string *out) { out->assign(bytes); }

    template <class Text> bool takeLine(Text *line)
    {
        std::string_view bytes;
        if (!m_lines.takeLine(bytes))
            return false;
        put(bytes, line);
        return true;
    }

    // The beginning of the unfinished line: as text up to a whole character,
    // as bytes all that came.
    bool takePiece(std::u16string *text)
    {
        const size_t n = m_codePage.decodePrefix(m_lines.unfinished(), *text);
        m_lines.consume(n);
        return n > 0;
    }
    bool takePiece(std::string *bytes)
    {
        const std::string_view unfinished = m_lines.unfinished();
        bytes->assign(unfinished);
        m_lines.consume(unfinished.size());
        return !unfinished.empty();
    }

    // What is left after a take arrived at the latest with the last read.
    void sinceLastTake()
    {
        if (m_lines.held() > 0)
            m_partialSince = m_lastRead;
    }

    template <class Text> bool takePartial(Text *line)
    {
        std::string_view bytes;
        if (!m_lines.takeRest(bytes))
            return false;
        put(bytes, line);
        return true;
    }

    mutable std::mutex m_stateMutex; // settings and error reporting
    std::u16string m_device;
    int32_t m_speed = kDefaultSpeed;
    int32_t m_lastError = kOk;
    std::u16string m_lastErrorText;
    std::u16string m_errorInfo;
    std::u16string m_portUserName; // as PortUser tells it
    int32_t m_portUserPid = 0;

    std::atomic<int> m_stopRequests{0};
    std::atomic<int> m_wakeRequests{0};
    int m_eventFd = -1;

    // Held by ReadString for its whole call, and by Open and Close; guards
    // everything below.
    std::mutex m_readMutex;
    State m_state = State::NotOpen;
    int m_fd = -1;
    SavedSettings m_savedSettings; // as the port was before Open
    bool m_exclusive = false;      // the exclusive flag is ours
    std::u16string m_portName;     // the device as it was when opened
    platform::CodePage m_codePage;
    LineSplitter m_lines;
    bool m_streaming = false;  // the last read was large
    bool m_trickling = false;  // the last two reads were small and close together
    bool m_pieceGiven = false; // ReadPart handed out a piece of a line not yet ended
    std::u16string m_goneReason;
    std::optional<PortUser> m_refusedBy; // found by the last open, if it was refused so
    std::optional<PortUser> m_heldBy;    // Waiting: the holder last told of
    int32_t m_openSpeed = kDefaultSpeed;
    std::chrono::steady_clock::time_point m_lastRead;  // the last read that got bytes
    std::chrono::steady_clock::time_point m_spanStart; // of the span whose bytes m_bytesInSpan counts
    size_t m_bytesInSpan = 0, m_bytesBefore = 0;
    std::chrono::steady_clock::time_point m_partialSince; // the unfinished line's first bytes
    std::chrono::steady_clock::time_point m_nextLook;     // Waiting: when to look again
};

} // namespace

std::shared_ptr<ACOMPORTLib_TLB::IComPort> makeComPort()
{
    return std::make_shared<ComPort>();
}

void registerComPort()
{
    platform::registerClass(ACOMPORTLib_TLB::CLASS_ComPort,
                            [] { return std::static_pointer_cast<platform::ComObject>(makeComPort()); });
}

} // namespace comport
