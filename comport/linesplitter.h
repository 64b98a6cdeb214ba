// Received bytes cut into lines. A line ends at LF, at CR, or at CR LF, which
// counts once also when the CR and the LF arrive in different reads.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace comport {

class LineSplitter {
public:
    // Room for `size` more bytes; then received() says how many came.
    char *room(std::size_t size);
    void received(std::size_t size) { m_end += size; }

    // Whether a whole line is waiting.
    bool hasLine();
    // The next whole line without its terminator; valid until room().
    bool takeLine(std::string_view &line);
    // What is left of an unfinished line, once; valid until room().
    bool takeRest(std::string_view &rest);
    // Bytes received and not yet taken.
    std::size_t held() const { return m_end - m_begin; }
    // The beginning of the line that has not ended yet, when no whole line
    // is waiting; consume() takes the first `size` bytes of it.
    std::string_view unfinished();
    void consume(std::size_t size);
    void reset();

    // Bytes of room held, whatever they hold.
    std::size_t capacity() const { return m_capacity; }

private:
    void compact();
    void reallocate(std::size_t capacity);

    struct Free {
        void operator()(char *p) const { std::free(p); }
    };
    std::unique_ptr<char, Free> m_buffer;
    std::size_t m_capacity = 0;
    std::size_t m_begin = 0; // first unconsumed byte
    std::size_t m_end = 0;   // one past the last received byte
    std::size_t m_scan = 0;  // no terminator in [m_begin, m_scan)
    bool m_skipLf = false;
};

} // namespace comport
