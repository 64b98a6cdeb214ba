// Any bytes decode and encode back to the same bytes in each code page, also
// those that hold a character back or spell one character two ways, and
// also when decoded in two parts, the first cut where a character may not
// have ended; a decode yields no lone surrogate but the escaped bytes
// U+DC80..U+DCFF; any UTF-16, unpaired surrogates included, encodes in one
// byte per character in the single-byte code pages.
#include "codepage.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>

namespace {

std::size_t codePoints(const std::u16string &s)
{
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++i, ++n)
        if (s[i] >= 0xD800 && s[i] < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000)
            ++i;
    return n;
}

bool onlyEscapesAlone(const std::u16string &s)
{
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char16_t c = s[i];
        if (c >= 0xD800 && c < 0xDC00) {
            if (i + 1 == s.size() || s[i + 1] < 0xDC00 || s[i + 1] >= 0xE000)
                return false;
            ++i;
        } else if (c >= 0xDC00 && c < 0xE000 && (c < 0xDC80 || c > 0xDCFF)) {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    static platform::CodePage utf8("UTF-8"), ascii("ANSI_X3.4-1968"), latin1("ISO-8859-1"), latin9("ISO-8859-15"),
        cp1252("CP1252"), gb18030("GB18030"), cp1255("CP1255"), tcvn("TCVN5712-1"), armscii("ARMSCII-8"),
        big5hkscs("BIG5-HKSCS");
    static platform::CodePage *const all[] = {&utf8,    &ascii,  &latin1, &latin9,  &cp1252,
                                              &gb18030, &cp1255, &tcvn,   &armscii, &big5hkscs};
    // One character may take several bytes: multi-byte, or decomposed on the way.
    static platform::CodePage *const multiByte[] = {&utf8, &gb18030, &big5hkscs, &cp1255, &tcvn};
    const std::string input(reinterpret_cast<const char *>(data), size);
    std::u16string text;
    for (std::size_t i = 0; i + 1 < size; i += 2)
        text.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));

    for (platform::CodePage *cp : all) {
        std::u16string decoded;
        cp->decode(input, decoded);
        if (!onlyEscapesAlone(decoded))
            std::abort();
        std::string again;
        cp->encode(decoded, again);
        if (again != input)
            std::abort();

        std::u16string parts;
        const std::size_t first = cp->decodePrefix(input, parts);
        if (first > input.size() || input.size() - first > 8)
            std::abort();
        cp->decode(std::string_view(input).substr(first), parts);
        again.clear();
        cp->encode(parts, again);
        if (again != input)
            std::abort();

        std::string bytes;
        cp->encode(text, bytes);
        // Single-byte code pages: one byte for each character, "?" or not.
        if (std::find(std::begin(multiByte), std::end(multiByte), cp) == std::end(multiByte) &&
            bytes.size() != codePoints(text))
            std::abort();
    }
    return 0;
}
