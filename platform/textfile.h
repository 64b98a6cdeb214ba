// A text file with a code page, written through a 128-byte buffer.
//
// Every opening for writing holds an exclusive flock on the file, so a second
// opening for writing (by this program or another that locks) fails with code
// 32 while readers are never blocked.
#pragma once

#include <memory>
#include <string>
#include <string_view>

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
    // Raises EInOutError.
    void bufferLine(std::u16string_view line);
    void flushFullBlocks();
    bool hasFullBlock() const { return m_pending.size() >= kBufferSize; }
    // Writes what is buffered and closes. Raises EInOutError; closed afterwards
    // in every case. Does nothing when not open.
    void close();

    bool isOpen() const;
    const std::string &path() const { return m_path; }

private:
    void flushFull();
    void writeAll(const char *data, std::size_t size);

    std::string m_path;
    std::unique_ptr<CodePage> m_codePage;
    int m_fd = -1;
    // Bytes not yet written: under kBufferSize after writeLine and
    // flushFullBlocks, under kDeferLimit after bufferLine.
    std::string m_pending;
};

} // namespace platform
