// A text file with a code page, written through a 128-byte buffer.
//
// Every opening for writing holds an exclusive flock on the file, so a second
// opening for writing (by this program or another that locks) fails with code
// 32 while readers are never blocked.
//
// What was written survives a power cut only once it is synced: close() syncs,
// and a recording calls sync() once a second while untilSync() says new
// blocks wait for it.
//
// The file is always a prefix of what was handed in: once a write or a sync
// fails, nothing more is written (no block after a gap), and close() cuts the
// file back to its last whole line, so whatever is appended later starts a
// line of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace platform {

class CodePage;

class TextFile {
public:
    static constexpr std::size_t kBufferSize = 128;
    static constexpr std::size_t kDeferLimit = 64 * 1024;

    TextFile();
    ~TextFile(); // closes without raising; what is buffered is still written
    TextFile(const TextFile &) = delete;
    TextFile &operator=(const TextFile &) = delete;

    // Binds a path (UTF-8) and the code page lines are written in.
    void assign(const std::string &path, const std::string &codePage);

    // Creates the file empty, or empties it; raises EInOutError. The lock is
    // taken before anything is emptied.
    void rewrite();
    // Opens the existing file for appending, without creating it.
    void append();
    // Buffers the line and CR LF; full blocks go to the file. Raises EInOutError.
    void writeLine(std::u16string_view line);
    // Buffers the line and CR LF, keeping full blocks back (up to
    // kDeferLimit bytes) until flushFullBlocks writes them all in one call.
    // Raises EInOutError, also for every call after a failed write.
    void bufferLine(std::u16string_view line);
    // As bufferLine, for a piece of a line that goes on: no CR LF.
    void bufferPart(std::u16string_view part);
    // As bufferLine and bufferPart, for bytes that are in the file's code
    // page already: they go to the file as they are.
    //
    // No line holds a line feed (one would have ended it), and the code page
    // keeps ASCII as it is, as every locale's does: so the line ends that
    // have reached the file are its line feeds, counted as they are written.
    void bufferLineBytes(std::string_view line);
    void bufferPartBytes(std::string_view part);
    void flushFullBlocks();
    bool hasFullBlock() const { return m_pending.size() >= kBufferSize; }
    // Writes every buffered byte, the block not yet full too: for a port
    // fallen silent, whose last lines must not wait in memory for more.
    void flush();
    bool hasPending() const { return !m_pending.empty(); }
    // Writes what is buffered and waits until all that was written is on
    // the disk: before the computer sleeps. Raises as a failed write or sync.
    void save();
    // Writes what is buffered, syncs what was written (after any sync under
    // way) and closes. After a failed write, writes nothing but cuts the file
    // back to its last whole line, and raises that failure again. Raises
    // EInOutError; closed afterwards in every case. Does nothing when not open.
    void close();
    // Bytes that have reached the file since it was opened.
    std::uint64_t bytesWritten() const { return m_written; }
    // Line ends that have reached the file since it was opened.
    long linesWritten() const { return m_linesWritten; }
    // Whether the failure was the disk refusing to sync what was written:
    // then even the lines written may not be on it.
    bool syncRefused() const { return m_syncRefused; }

    // How long until sync() is due: nullopt while no block written since the
    // last sync (or the opening) waits for one, else what is left of the
    // second since then, 0 when due.
    std::optional<std::chrono::milliseconds> untilSync() const;
    // Has the blocks written since the last sync, if any, synced by the
    // kernel in the background, so the caller never waits for the disk
    // (where the kernel cannot, the caller syncs); a sync still under way
    // is left to finish, and this one tried a second later. A FIFO or a
    // terminal is never synced. Raises EInOutError, also for an earlier sync
    // that failed; a failed sync ends the writing as a failed write does.
    void sync();
    // Whether what is written still reaches someone: the path may no longer
    // lead to the open file (deleted, moved, its file system unmounted), or
    // its file system may have become read-only. Only regular files are
    // looked at; others are always Here.
    enum class Presence { Here, Gone, ReadOnly };
    Presence presence();

    bool isOpen() const;
    const std::string &path() const { return m_path; }

private:
    using Clock = std::chrono::steady_clock;

    void opened(int fd);
    void checkWritable() const;
    void encode(std::u16string_view text, bool lineEnds);
    void append(std::string_view bytes, bool lineEnds);
    void flushFull();
    void writeAll(const char *data, std::size_t size);
    void failed(int code);
    void cutToWholeLines();
    void awaitSyncer();
    void syncNow();
    void syncFailed(int err);

    std::string m_path;
    std::unique_ptr<CodePage> m_codePage;
    std::string m_lineEnd; // CR LF in the code page
    int m_fd = -1;
    // Bytes not yet written: under kBufferSize after writeLine and
    // flushFullBlocks, under kDeferLimit after bufferLine.
    std::string m_pending;
    std::uint64_t m_written = 0;       // bytes written since the opening
    std::uint64_t m_writtenAtLook = 0; // m_written at the last presence()
    std::uint64_t m_wholeLines = 0;    // of those, up to the last line end
    long m_linesWritten = 0;
    off_t m_startSize = 0; // the file's size when opened
    int m_failure = 0;     // the code of the write or sync that failed, 0 if none
    bool m_syncRefused = false;
    bool m_regular = false;
    bool m_unsynced = false;
    bool m_syncable = true;
    bool m_asyncSync = true; // until the kernel refuses to sync in the background
    Clock::time_point m_lastSync;
    struct Syncer;
    std::unique_ptr<Syncer> m_syncer; // made at the first sync()
};

} // namespace platform
