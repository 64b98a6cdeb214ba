// Any UTF-16, unpaired surrogates included, encodes to valid text in each
// code page, with "?" for what the code page lacks; decoding that and
// encoding again gives the same bytes.
#include "codepage.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

bool validUtf8(const std::string &s)
{
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        int more = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
        if (more < 0 || i + more >= s.size() + (more == 0 ? 1 : 0))
            return false;
        char32_t cp = more == 0 ? c : c & (0x3F >> more);
        for (int k = 1; k <= more; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d >> 6) != 2)
                return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        const char32_t min[] = {0, 0x80, 0x800, 0x10000};
        if (cp < min[more] || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000))
            return false;
        i += more + 1;
    }
    return true;
}

std::size_t codePoints(const std::u16string &s)
{
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++i, ++n)
        if (s[i] >= 0xD800 && s[i] < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000)
            ++i;
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    static platform::CodePage utf8("UTF-8"), ascii("ANSI_X3.4-1968"), latin1("ISO-8859-1"), cp1252("CP1252");
    std::u16string text;
    for (std::size_t i = 0; i + 1 < size; i += 2)
        text.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));

    for (platform::CodePage *cp : {&utf8, &ascii, &latin1, &cp1252}) {
        std::string bytes;
        cp->encode(text, bytes);
        if (cp == &utf8 && !validUtf8(bytes))
            std::abort();
        if (cp == &ascii)
            for (char c : bytes)
                if (static_cast<unsigned char>(c) >= 0x80)
                    std::abort();
        // Single-byte code pages: one byte for each character, "?" or not.
        if (cp != &utf8 && bytes.size() != codePoints(text))
            std::abort();
        std::u16string back;
        cp->decode(bytes, back);
        std::string again;
        cp->encode(back, again);
        if (again != bytes)
            std::abort();
    }
    return 0;
}
