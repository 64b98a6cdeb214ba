#include "textfile.h"

#include "codepage.h"
#include "ioerror.h"
#include "posix.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>

#include <fcntl.h>
#include <linux/aio_abi.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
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

// The disk is waited for by the kernel: a sync handed to its asynchronous
// I/O runs on a kernel worker, so the thread that writes never stops for the
// disk, and none of ours wakes for it either. Its outcome is collected at
// the next sync, or by close(). Without that interface (an old kernel, a
// sandbox that refuses it) the caller syncs itself.
struct TextFile::Syncer {
    // Null where the kernel offers no asynchronous sync.
    static std::unique_ptr<Syncer> make(int fd)
    {
        aio_context_t context = 0;
        if (::syscall(SYS_io_setup, 1, &context) != 0)
            return nullptr;
        return std::unique_ptr<Syncer>(new Syncer(fd, context));
    }
    ~Syncer()
    {
        // Waits for a sync under way, whose control block is ours.
        ::syscall(SYS_io_destroy, m_context);
    }

    enum class Started { Yes, Busy, Failed, Refused };
    // Busy: the last one is still under way, or the kernel is short of room
    // for another for now. Failed: the last one ended in failure(), and no
    // other is started. Refused: the kernel does not sync in the background
    // here; the caller syncs itself.
    Started start()
    {
        if (m_busy && !collect(false))
            return Started::Busy;
        if (m_error)
            return Started::Failed;
        m_block = iocb{};
        m_block.aio_fildes = static_cast<std::uint32_t>(m_fd);
        m_block.aio_lio_opcode = IOCB_CMD_FDSYNC;
        iocb *blocks[] = {&m_block};
        if (retryOnEintr([&] { return ::syscall(SYS_io_submit, m_context, 1, blocks); }) != 1)
            return errno == EAGAIN ? Started::Busy : Started::Refused;
        m_busy = true;
        return Started::Yes;
    }
    // The errno of a sync that failed since the last call, 0 if none.
    int failure(bool wait)
    {
        if (m_busy)
            collect(wait);
        return std::exchange(m_error, 0);
    }

private:
    Syncer(int fd, aio_context_t context) : m_fd(fd), m_context(context) {}

    // Whether the sync under way has ended.
    bool collect(bool wait)
    {
        io_event event{};
        timespec now{0, 0};
        const long n = retryOnEintr(
            [&] { return ::syscall(SYS_io_getevents, m_context, wait ? 1 : 0, 1, &event, wait ? nullptr : &now); });
        if (n != 1)
            return false;
        m_busy = false;
        if (event.res < 0)
            m_error = static_cast<int>(-event.res);
        return true;
    }

    int m_fd;
    aio_context_t m_context;
    iocb m_block{};
    bool m_busy = false;
    int m_error = 0;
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
    m_lineEnd.clear();
    m_codePage->encode(u"\r\n", m_lineEnd);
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
    m_written = m_wholeLines = m_writtenAtLook = 0;
    m_linesWritten = 0;
    m_failure = 0;
    m_syncRefused = false;
    m_unsynced = false;
    m_asyncSync = true;
    struct stat st;
    const bool known = ::fstat(fd, &st) == 0;
    m_regular = known && S_ISREG(st.st_mode);
    m_startSize = m_regular ? st.st_size : 0;
    // A FIFO, a terminal or a socket holds nothing to make durable.
    m_syncable = known && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
    m_lastSync = Clock::now();
}

void TextFile::writeLine(std::u16string_view line)
{
    bufferLine(line);
    flushFull();
}

void TextFile::bufferLine(std::u16string_view line)
{
    encode(line, true);
}

void TextFile::bufferPart(std::u16string_view part)
{
    encode(part, false);
}

void TextFile::bufferLineBytes(std::string_view line)
{
    append(line, true);
}

void TextFile::bufferPartBytes(std::string_view part)
{
    append(part, false);
}

void TextFile::append(std::string_view bytes, bool lineEnds)
{
    checkWritable();
    m_pending += bytes;
    if (lineEnds)
        m_pending += m_lineEnd;
    if (m_pending.size() >= kDeferLimit)
        flushFull();
}

void TextFile::checkWritable() const
{
    if (m_fd == -1)
        raiseInOutErrorFromErrno(EBADF, m_path);
    if (m_failure)
        raiseInOutError(m_failure);
}

void TextFile::encode(std::u16string_view text, bool lineEnds)
{
    checkWritable();
    while (text.size() > kSlice) {
        const std::size_t end = sliceEnd(text);
        m_codePage->encode(text.substr(0, end), m_pending);
        text.remove_prefix(end);
        if (m_pending.size() >= kDeferLimit)
            flushFull();
    }
    m_codePage->encode(text, m_pending);
    append({}, lineEnds);
}

void TextFile::flushFullBlocks()
{
    checkWritable();
    flushFull();
}

void TextFile::flush()
{
    checkWritable();
    writeAll(m_pending.data(), m_pending.size());
    m_pending.clear();
}

void TextFile::save()
{
    flush();
    awaitSyncer();
    syncNow();
}

void TextFile::close()
{
    if (m_fd == -1)
        return;

    std::exception_ptr failure;
    const auto keep = [&failure] {
        if (!failure)
            failure = std::current_exception();
    };
    try {
        awaitSyncer();
    } catch (...) {
        keep();
    }
    if (!m_failure) {
        try {
            writeAll(m_pending.data(), m_pending.size());
            syncNow();
        } catch (...) {
            keep();
        }
    }
    m_pending.clear();
    if (m_failure) {
        cutToWholeLines();
        // The cut itself reaches the disk if it still can, or a crash could
        // bring the half line back; the failure before it is the news.
        if (m_syncable)
            retryOnEintr([&] { return ::fdatasync(m_fd); });
    }

    const int fd = m_fd;
    m_fd = -1;
    // Not retried on EINTR: Linux has released the descriptor already, and
    // a second close could hit one opened by another thread meanwhile.
    if (::close(fd) == -1 && errno != EINTR && !failure && !m_failure)
        raiseInOutErrorFromErrno(errno, m_path);
    if (failure)
        std::rethrow_exception(failure);
    if (m_failure)
        raiseInOutError(m_failure);
}

bool TextFile::isOpen() const
{
    return m_fd != -1;
}

TextFile::Presence TextFile::presence()
{
    if (m_fd == -1 || !m_regular)
        return Presence::Here;
    struct stat open, named;
    if (::fstat(m_fd, &open) == -1)
        return Presence::Here;
    // Another error (a folder that may not be searched now) says nothing
    // about the file itself.
    if (open.st_nlink == 0)
        return Presence::Gone;
    if (retryOnEintr([&] { return ::stat(m_path.c_str(), &named); }) == -1)
        return errno == ENOENT || errno == ENOTDIR ? Presence::Gone : Presence::Here;
    if (named.st_dev != open.st_dev || named.st_ino != open.st_ino)
        return Presence::Gone;
    // A file system that went read-only on an error may still say "rw";
    // a write of nothing asks it, when no write since the last look has.
    const bool written = std::exchange(m_writtenAtLook, m_written) != m_written;
    struct statvfs fs;
    if ((::fstatvfs(m_fd, &fs) == 0 && (fs.f_flag & ST_RDONLY)) ||
        (!written && ::write(m_fd, "", 0) == -1 && errno == EROFS))
        return Presence::ReadOnly;
    return Presence::Here;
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
    if (m_fd == -1)
        return;
    // A sync that failed is news even when nothing was written since.
    if (m_syncer)
        if (const int err = m_syncer->failure(false))
            syncFailed(err);
    if (!m_unsynced || !m_syncable)
        return;
    if (!m_syncer && m_asyncSync)
        m_syncer = Syncer::make(m_fd);
    if (!m_syncer) {
        m_asyncSync = false;
        syncNow();
        return;
    }
    // Timed from the attempt: a disk still busy with the last sync, or one
    // that fails, is asked again a second later, not at every line.
    m_lastSync = Clock::now();
    switch (m_syncer->start()) {
    case Syncer::Started::Yes:
        m_unsynced = false;
        break;
    case Syncer::Started::Busy:
        break;
    case Syncer::Started::Failed:
        syncFailed(m_syncer->failure(false));
        break;
    case Syncer::Started::Refused:
        m_syncer.reset();
        m_asyncSync = false;
        syncNow();
        break;
    }
}

void TextFile::awaitSyncer()
{
    std::unique_ptr<Syncer> syncer = std::move(m_syncer);
    if (syncer)
        if (const int err = syncer->failure(true))
            syncFailed(err);
}

void TextFile::syncNow()
{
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
    // A file system that cannot sync is no reason to stop the recording; a
    // regular file whose file system turned read-only is.
    if (err == EINVAL || (err == EROFS && !m_regular)) {
        m_syncable = false;
        return;
    }
    // What was written may never reach the disk: stop there, as after a
    // failed write, so the file ends in a whole line.
    m_syncRefused = true;
    failed(ioCodeFromErrno(err, m_path));
}

void TextFile::flushFull()
{
    const std::size_t full = m_pending.size() - m_pending.size() % kBufferSize;
    if (full == 0)
        return;
    writeAll(m_pending.data(), full);
    m_pending.erase(0, full);
}

void TextFile::writeAll(const char *data, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = retryOnEintr([&] { return ::write(m_fd, data, size); });
        if (written == -1)
            failed(ioCodeFromErrno(errno, m_path));
        if (written == 0)
            failed(ioCodeFromErrno(EIO, m_path)); // no progress, no errno: do not spin
        m_unsynced = true;
        // A line end is the only line feed there is: a line feed in what the
        // device sent ends its line.
        const char *end = data + written;
        for (const char *lf = data; (lf = static_cast<const char *>(std::memchr(lf, '\n', end - lf))); ++lf) {
            m_wholeLines = m_written + static_cast<std::uint64_t>(lf + 1 - data);
            ++m_linesWritten;
        }
        // A short write is no error yet; the next call tells why it stopped.
        data = end;
        size -= static_cast<std::size_t>(written);
        m_written += static_cast<std::uint64_t>(written);
    }
}

void TextFile::failed(int code)
{
    // The bytes that failed are not written again later: what follows them
    // would then stand behind a gap.
    m_failure = code;
    raiseInOutError(code);
}

void TextFile::cutToWholeLines()
{
    // Nothing to be done for a FIFO or a terminal: what they got is gone.
    // If the cut itself fails, the half line stays; the failure was reported.
    if (m_regular)
        retryOnEintr([&] { return ::ftruncate(m_fd, m_startSize + static_cast<off_t>(m_wholeLines)); });
}

} // namespace platform
