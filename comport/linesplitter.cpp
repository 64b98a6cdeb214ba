#include "linesplitter.h"

#include <algorithm>
#include <cstring>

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

} // namespace

// Moving the data down only once the consumed part is at least half the
// buffer keeps it linear overall.
char *LineSplitter::room(std::size_t size)
{
    if (m_begin == m_end) {
        m_begin = m_end = m_scan = 0;
    } else if (m_buffer.size() - m_end < size && m_begin >= m_buffer.size() / 2) {
        std::memmove(m_buffer.data(), m_buffer.data() + m_begin, m_end - m_begin);
        m_end -= m_begin;
        m_scan -= m_begin;
        m_begin = 0;
    }
    if (m_buffer.size() - m_end < size)
        m_buffer.resize(std::max(m_buffer.size() * 2, m_end + size));
    return m_buffer.data() + m_end;
}

bool LineSplitter::hasLine()
{
    // The LF of a CR LF whose CR ended the previous line.
    if (m_skipLf && m_begin < m_end) {
        if (m_buffer[m_begin] == '\n')
            ++m_begin;
        m_skipLf = false;
    }
    m_scan = std::max(m_scan, m_begin);
    const char *data = m_buffer.data();
    m_scan = static_cast<std::size_t>(findTerminator(data + m_scan, data + m_end) - data);
    return m_scan < m_end; // else a long line is searched only once
}

bool LineSplitter::takeLine(std::string_view &line)
{
    if (!hasLine())
        return false;
    const char *data = m_buffer.data();
    line = std::string_view(data + m_begin, m_scan - m_begin);
    m_skipLf = data[m_scan] == '\r';
    m_begin = m_scan = m_scan + 1;
    return true;
}

bool LineSplitter::takeRest(std::string_view &rest)
{
    if (m_begin == m_end)
        return false;
    rest = std::string_view(m_buffer.data() + m_begin, m_end - m_begin);
    m_begin = m_end = m_scan = 0;
    return true;
}

void LineSplitter::reset()
{
    m_begin = m_end = m_scan = 0;
    m_skipLf = false;
}

} // namespace comport
