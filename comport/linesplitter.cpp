#include "linesplitter.h"

#include <algorithm>
#include <cstring>
#include <new>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace comport {

namespace {

// The first LF or CR in [p, end), or end. Lines are short and many, so
// sixteen bytes are looked at at once.
const char *findTerminator(const char *p, const char *end)
{
#ifdef __SSE2__
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i cr = _mm_set1_epi8('\r');
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        const int hits = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr)));
        if (hits)
            return p + __builtin_ctz(static_cast<unsigned>(hits));
        p += 16;
    }
#endif
    while (p < end && *p != '\n' && *p != '\r')
        ++p;
    return p;
}

// Room never given back below this; what reads of the usual size and a
// partial line need.
constexpr std::size_t kKeptCapacity = 256 * 1024;

} // namespace

char *LineSplitter::room(std::size_t size)
{
    const std::size_t held = m_end - m_begin;
    if (held == 0)
        m_begin = m_end = m_scan = 0;
    if (m_capacity > kKeptCapacity && held + size <= m_capacity / 4) {
        // A huge line has gone: its room is not kept for the rest of the run.
        compact();
        reallocate(std::max(kKeptCapacity, 2 * (held + size)));
    } else if (m_capacity - m_end < size) {
        // Moved down only when no more than what was consumed since the last
        // move, which keeps it linear overall.
        if (m_begin >= held)
            compact();
        if (m_capacity - m_end < size)
            reallocate(std::max(2 * m_capacity, m_end + size));
    }
    return m_buffer.get() + m_end;
}

void LineSplitter::compact()
{
    if (m_begin == 0)
        return;
    std::memmove(m_buffer.get(), m_buffer.get() + m_begin, m_end - m_begin);
    m_end -= m_begin;
    m_scan -= m_begin;
    m_begin = 0;
}

// realloc: a large block grows by moving its pages, not by copying the line,
// and nothing is filled in before read() writes it.
void LineSplitter::reallocate(std::size_t capacity)
{
    char *buffer = static_cast<char *>(std::realloc(m_buffer.get(), capacity));
    if (!buffer)
        throw std::bad_alloc();
    static_cast<void>(m_buffer.release()); // realloc has freed or kept it
    m_buffer.reset(buffer);
    m_capacity = capacity;
}

bool LineSplitter::hasLine()
{
    // The LF of a CR LF whose CR ended the previous line.
    if (m_skipLf && m_begin < m_end) {
        if (m_buffer.get()[m_begin] == '\n')
            ++m_begin;
        m_skipLf = false;
    }
    m_scan = std::max(m_scan, m_begin);
    const char *data = m_buffer.get();
    m_scan = static_cast<std::size_t>(findTerminator(data + m_scan, data + m_end) - data);
    return m_scan < m_end; // else a long line is searched only once
}

bool LineSplitter::takeLine(std::string_view &line)
{
    if (!hasLine())
        return false;
    const char *data = m_buffer.get();
    line = std::string_view(data + m_begin, m_scan - m_begin);
    m_skipLf = data[m_scan] == '\r';
    m_begin = m_scan = m_scan + 1;
    return true;
}

std::string_view LineSplitter::unfinished()
{
    if (hasLine())
        return {};
    return std::string_view(m_buffer.get() + m_begin, m_end - m_begin);
}

void LineSplitter::consume(std::size_t size)
{
    m_begin += size;
    m_scan = std::max(m_scan, m_begin);
}

bool LineSplitter::takeRest(std::string_view &rest)
{
    if (m_begin == m_end)
        return false;
    rest = std::string_view(m_buffer.get() + m_begin, m_end - m_begin);
    m_begin = m_end = m_scan = 0;
    return true;
}

void LineSplitter::reset()
{
    m_begin = m_end = m_scan = 0;
    m_skipLf = false;
}

} // namespace comport
