#include "textfile.h"

#include "codepage.h"
#include "ioerror.h"
#include "posix.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// A long line is encoded a slice at a time, so that encoding it costs a
// bounded amount of memory beside the pending bytes, whatever its length.
constexpr std::size_t kSlice = 16 * 1024;
constexpr std::chrono::seconds kSyncInterval{1};

bool isHighSurrogate(char16_t c)
{
    return c >= 0xD800 && c < 0xDC00;
}
bool isLowSurrogate(char16_t c)
{
    return c >= 0xDC00 && c < 0xE000;
}

// Where the first slice of `line` (longer than kSlice) ends: never inside a
// surrogate pair, and before ASCII where the slice's second half has some, as
// a code page may hold a character back to see whether the next combines with
// it (BIG5-HKSCS), which ASCII never does.
std::size_t sliceEnd(std::u16string_view line)
{
    for (std::size_t i = kSlice; i > kSlice / 2; --i)
        if (line[i] < 0x80)
            return i;
    return isHighSurrogate(line[kSlice - 1]) && isLowSurrogate(line[kSlice]) ? kSlice - 1 : kSlice;
}

// The limit is in characters as the user sees them, not in bytes.
std::size_t codePointCount(const std::string &utf8)
{
    std::size_t count = 0;
    for (const char c : utf8)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
            ++count;
    return count;
}

void checkPath(const std::string &path)
{
    if (codePointCount(path) > static_cast<std::size_t>(kMaxPathChars))
        raiseInOutError(kPathTooLong);
}

[[noreturn]] void closeAndRaise(int fd, int err, const std::string &path)
{
    ::close(fd);
    raiseInOutErrorFromErrno(err, path);
}

// Opened non-blocking so that a FIFO without a reader fails at once instead
// of hanging the window; the lock is taken before the caller changes
// anything, and writes block normally afterwards.
int openLocked(const std::string &path, int flags, bool truncate)
{
    checkPath(path);
    const int fd = retryOnEintr([&] { return ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666); });
    if (fd == -1)
        raiseInOutErrorFromErrno(errno, path);

    // flock, unlike fcntl locks, also conflicts within one process, and it
    // goes away with the descriptor.
    if (retryOnEintr([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) == -1)
        closeAndRaise(fd, errno, path);

    if (truncate) {
        struct stat st;
        if (::fstat(fd, &st) == -1)
            closeAndRaise(fd, errno, path);
        if (S_ISREG(st.st_mode) && retryOnEintr([&] { return ::ftruncate(fd, 0); }) == -1)
            closeAndRaise(fd, errno, path);
    }

    const int status = ::fcntl(fd, F_GETFL);
    if (status == -1 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == -1)
        closeAndRaise(fd, errno, path);
    return fd;
}

} // namespace

// The disk is waited for on a thread of the file's own: the thread that
// writes never stops for it, so a device that streams fast is still read in
// time. Only close() waits, for the sync under way and then for its own.
struct TextFile::Syncer {
    explicit Syncer(int fd) : m_fd(fd), m_thread([this] { run(); }) {}
    ~Syncer()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }

    // False while a sync is still under way.
    bool start()
    {
        std::lock_guard lock(m_mutex);
        if (m_busy)
            return false;
        m_busy = true;
        m_changed.notify_all();
        return true;
    }
    // The errno of a sync that failed since the last call, 0 if none.
    int failure(bool wait)
    {
        std::unique_lock lock(m_mutex);
        if (wait)
            m_changed.wait(lock, [this] { return !m_busy; });
        return std::exchange(m_error, 0);
    }

private:
    void run()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_changed.wait(lock, [this] { return m_busy || m_stop; });
            if (!m_busy)
                return;
            lock.unlock();
            const int err = retryOnEintr([this] { return ::fdatasync(m_fd); }) == -1 ? errno : 0;
            lock.lock();
            if (err)
                m_error = err;
            m_busy = false;
            m_changed.notify_all();
        }
    }

    int m_fd;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_busy = false, m_stop = false;
    int m_error = 0;
    std::thread m_thread; // last: started once the rest is ready
};

TextFile::TextFile() = default;

TextFile::~TextFile()
{
    try {
        close();
    } catch (...) {
        // Nowhere to report it from here.
    }
}

void TextFile::assign(const std::string &path, const std::string &codePage)
{
    m_path = path;
    m_codePage = std::make_unique<CodePage>(codePage);
}

void TextFile::rewrite()
{
    close();
    opened(openLocked(m_path, O_WRONLY | O_CREAT, true));
}

void TextFile::append()
{
    close();
    opened(openLocked(m_path, O_WRONLY | O_APPEND, false));
}

void TextFile::opened(int fd)
{
    m_fd = fd;
    m_pending.clear();
    m_unsynced = false;
    // A FIFO, a terminal or a socket holds nothing to make durable.
    struct stat st;
    m_syncable = ::fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
    m_lastSync = Clock::now();
}

void TextFile::writeLine(std::u16string_view line)
{
    bufferLine(line);
    flushFull();
}

void TextFile::bufferLine(std::u16string_view line)
{
    if (m_fd == -1)
        raiseInOutErrorFromErrno(EBADF, m_path);
    while (line.size() > kSlice) {
        const std::size_t end = sliceEnd(line);
        m_codePage->encode(line.substr(0, end), m_pending);
        line.remove_prefix(end);
        if (m_pending.size() >= kDeferLimit)
            flushFull();
    }
    m_codePage->encode(line, m_pending);
    m_codePage->encode(u"\r\n", m_pending);
    if (m_pending.size() >= kDeferLimit)
        flushFull();
}

void TextFile::flushFullBlocks()
{
    if (m_fd == -1)
        raiseInOutErrorFromErrno(EBADF, m_path);
    flushFull();
}

void TextFile::close()
{
    if (m_fd == -1)
        return;

    std::exception_ptr failure;
    try {
        writeAll(m_pending.data(), m_pending.size());
    } catch (...) {
        failure = std::current_exception();
    }
    m_pending.clear();
    try {
        syncNow();
    } catch (...) {
        if (!failure)
            failure = std::current_exception();
    }

    const int fd = m_fd;
    m_fd = -1;
    // Not retried on EINTR: Linux has released the descriptor already, and
    // a second close could hit one opened by another thread meanwhile.
    if (::close(fd) == -1 && errno != EINTR && !failure)
        raiseInOutErrorFromErrno(errno, m_path);
    if (failure)
        std::rethrow_exception(failure);
}

bool TextFile::isOpen() const
{
    return m_fd != -1;
}

std::optional<std::chrono::milliseconds> TextFile::untilSync() const
{
    if (m_fd == -1 || !m_unsynced || !m_syncable)
        return std::nullopt;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(m_lastSync + kSyncInterval - Clock::now());
    return std::max(left, std::chrono::milliseconds(0));
}

void TextFile::sync()
{
    if (m_fd == -1 || !m_unsynced || !m_syncable)
        return;
    if (!m_syncer)
        m_syncer = std::make_unique<Syncer>(m_fd);
    if (const int err = m_syncer->failure(false))
        syncFailed(err);
    // Timed from the attempt: a disk still busy with the last sync, or one
    // that fails, is asked again a second later, not at every line.
    m_lastSync = Clock::now();
    if (m_syncable && m_syncer->start())
        m_unsynced = false;
}

void TextFile::syncNow()
{
    std::unique_ptr<Syncer> syncer = std::move(m_syncer);
    if (syncer)
        if (const int err = syncer->failure(true))
            syncFailed(err);
    // Nothing written, nothing to wait for: the check that prepares an
    // empty file runs on the window's thread.
    if (!m_syncable || !m_unsynced)
        return;
    m_lastSync = Clock::now();
    if (retryOnEintr([&] { return ::fdatasync(m_fd); }) == -1)
        syncFailed(errno);
    m_unsynced = false;
}

void TextFile::syncFailed(int err)
{
    // A file system that cannot sync is no reason to stop the recording.
    if (err != EINVAL && err != EROFS)
        raiseInOutErrorFromErrno(err, m_path);
    m_syncable = false;
}

void TextFile::flushFull()
{
    const std::size_t full = m_pending.size() - m_pending.size() % kBufferSize;
    if (full == 0)
        return;
    // The blocks leave the buffer whether or not they reach the file, so a
    // failed write is not repeated with the next line.
    try {
        writeAll(m_pending.data(), full);
    } catch (...) {
        m_pending.erase(0, full);
        throw;
    }
    m_pending.erase(0, full);
}

void TextFile::writeAll(const char *data, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = retryOnEintr([&] { return ::write(m_fd, data, size); });
        if (written == -1)
            raiseInOutErrorFromErrno(errno, m_path);
        if (written == 0)
            raiseInOutErrorFromErrno(EIO, m_path); // no progress, no errno: do not spin
        m_unsynced = true;
        // A short write is no error yet; the next call tells why it stopped.
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

} // namespace platform
