#include "codepage.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <iconv.h>
#include <langinfo.h>

namespace platform {

const std::string &systemCodePage()
{
    static const std::string name = [] {
        const char *codeset = nl_langinfo(CODESET);
        return std::string(codeset && *codeset ? codeset : "ANSI_X3.4-1968");
    }();
    return name;
}

namespace {

constexpr char16_t kReplacement = 0xFFFD;

// Host order, so that the UTF-16 side is plain char16_t memory with no BOM.
constexpr const char *kUtf16 = std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE";

const iconv_t kNoConverter = reinterpret_cast<iconv_t>(-1);

bool isHighSurrogate(char16_t c)
{
    return c >= 0xD800 && c < 0xDC00;
}
bool isLowSurrogate(char16_t c)
{
    return c >= 0xDC00 && c < 0xE000;
}

// A byte the code page cannot decode travels as a lone surrogate of its own,
// so that writing the line gives the device's byte back.
char16_t escapeByte(unsigned char b)
{
    return b >= 0x80 ? static_cast<char16_t>(0xDC00 + b) : kReplacement;
}
bool isEscapedByte(char16_t c)
{
    return c >= 0xDC80 && c <= 0xDCFF;
}

enum class Kind { Utf8, Ascii, Iconv };

// Lines are mostly ASCII: runs of it are checked and copied eight units at a
// time, which the compiler can do in a few instructions.
constexpr std::size_t kRun = 8;

bool asciiRun(const char *p)
{
    std::uint64_t bits;
    std::memcpy(&bits, p, sizeof bits);
    return (bits & 0x8080808080808080ull) == 0;
}

bool asciiRun(const char16_t *p)
{
    std::uint64_t bits[2];
    std::memcpy(bits, p, sizeof bits);
    return ((bits[0] | bits[1]) & 0xFF80FF80FF80FF80ull) == 0;
}

// Names differ in case and punctuation between locales and users
// ("UTF-8", "utf8"), so compare them folded.
std::string foldName(const std::string &name)
{
    std::string folded;
    for (const char c : name) {
        if (c == '-' || c == '_')
            continue;
        folded += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return folded;
}

Kind kindOf(const std::string &name)
{
    const std::string folded = foldName(name);
    if (folded == "utf8")
        return Kind::Utf8;
    if (folded.empty() || folded == "ansix3.41968" || folded == "ascii" || folded == "usascii")
        return Kind::Ascii;
    return Kind::Iconv;
}

void encodeUtf8(std::u16string_view text, std::string &out)
{
    // At most three bytes per UTF-16 unit: a pair gives four for two units.
    const std::size_t start = out.size();
    out.resize(start + text.size() * 3);
    char *p = out.data() + start;
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n; ++i) {
        while (n - i >= kRun && asciiRun(text.data() + i)) {
            for (std::size_t k = 0; k < kRun; ++k)
                p[k] = static_cast<char>(text[i + k]);
            p += kRun;
            i += kRun;
        }
        if (i == n)
            break;
        const char16_t c = text[i];
        if (c < 0x80) {
            *p++ = static_cast<char>(c);
        } else if (c < 0x800) {
            *p++ = static_cast<char>(0xC0 | (c >> 6));
            *p++ = static_cast<char>(0x80 | (c & 0x3F));
        } else if (isHighSurrogate(c) && i + 1 < n && isLowSurrogate(text[i + 1])) {
            const char32_t cp = 0x10000 + ((char32_t(c) - 0xD800) << 10) + (text[++i] - 0xDC00);
            *p++ = static_cast<char>(0xF0 | (cp >> 18));
            *p++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            *p++ = static_cast<char>(0x80 | (cp & 0x3F));
        } else if (isEscapedByte(c)) {
            *p++ = static_cast<char>(c - 0xDC00);
        } else if (isHighSurrogate(c) || isLowSurrogate(c)) {
            *p++ = '?';
        } else {
            *p++ = static_cast<char>(0xE0 | (c >> 12));
            *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            *p++ = static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    out.resize(p - out.data());
}

void decodeUtf8(std::string_view bytes, std::u16string &out)
{
    const std::size_t start = out.size();
    out.resize(start + bytes.size()); // never more units than bytes
    char16_t *p = out.data() + start;
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        if (n - i >= kRun && asciiRun(bytes.data() + i)) {
            for (std::size_t k = 0; k < kRun; ++k)
                p[k] = static_cast<unsigned char>(bytes[i + k]);
            p += kRun;
            i += kRun;
            continue;
        }
        const unsigned char b = static_cast<unsigned char>(bytes[i]);
        if (b < 0x80) {
            *p++ = b;
            ++i;
            continue;
        }
        int need;
        char32_t cp;
        unsigned char lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            cp = b & 0x0F;
            if (b == 0xE0)
                lo = 0xA0; // overlong
            else if (b == 0xED)
                hi = 0x9F; // surrogates
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            cp = b & 0x07;
            if (b == 0xF0)
                lo = 0x90; // overlong
            else if (b == 0xF4)
                hi = 0x8F; // beyond U+10FFFF
        } else {
            *p++ = escapeByte(b);
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        bool complete = true;
        for (int k = 0; k < need; ++k, ++j) {
            const unsigned char c = j < n ? static_cast<unsigned char>(bytes[j]) : 0;
            if (j >= n || c < lo || c > hi) {
                complete = false;
                break;
            }
            cp = (cp << 6) | (c & 0x3F);
            lo = 0x80;
            hi = 0xBF;
        }
        if (!complete) {
            // The continuation bytes that follow are escaped one by one in
            // turn, as no sequence starts with one.
            *p++ = escapeByte(b);
            ++i;
            continue;
        }
        i = j;
        if (cp >= 0x10000) {
            *p++ = static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            *p++ = static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            *p++ = static_cast<char16_t>(cp);
        }
    }
    out.resize(p - out.data());
}

// How much of `bytes` ends on a character boundary: a UTF-8 sequence cut off
// at the end is left out.
std::size_t utf8CompletePrefix(std::string_view bytes)
{
    const std::size_t n = bytes.size();
    for (std::size_t k = 1; k <= 3 && k <= n; ++k) {
        const auto b = static_cast<unsigned char>(bytes[n - k]);
        if (b >= 0x80 && b <= 0xBF)
            continue;
        const std::size_t length = b >= 0xF0 && b <= 0xF4   ? 4
                                   : b >= 0xE0 && b <= 0xEF ? 3
                                   : b >= 0xC2 && b <= 0xDF ? 2
                                                            : 1;
        return length > k ? n - k : n;
    }
    return n;
}

void encodeAscii(std::u16string_view text, std::string &out)
{
    const std::size_t start = out.size();
    out.resize(start + text.size());
    char *p = out.data() + start;
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n; ++i) {
        const char16_t c = text[i];
        if (c < 0x80 || isEscapedByte(c)) {
            *p++ = static_cast<char>(c < 0x80 ? c : c - 0xDC00);
        } else {
            if (isHighSurrogate(c) && i + 1 < n && isLowSurrogate(text[i + 1]))
                ++i;
            *p++ = '?';
        }
    }
    out.resize(p - out.data());
}

void decodeAscii(std::string_view bytes, std::u16string &out)
{
    const std::size_t start = out.size();
    out.resize(start + bytes.size());
    char16_t *p = out.data() + start;
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        *p++ = b < 0x80 ? b : escapeByte(b);
    }
}

// Runs iconv into `out` from byte `used` on, growing `out` as needed; `in`
// null flushes the shift state. Returns 0 or the errno that stopped it.
int runIconv(iconv_t cd, char **in, std::size_t *inLeft, std::string &out, std::size_t &used)
{
    for (;;) {
        if (out.size() - used < 16)
            out.resize(std::max<std::size_t>(out.size() * 2, used + 64));
        char *outPtr = out.data() + used;
        std::size_t outLeft = out.size() - used;
        const std::size_t rc = ::iconv(cd, in, inLeft, &outPtr, &outLeft);
        const int err = rc == static_cast<std::size_t>(-1) ? errno : 0;
        used = outPtr - out.data();
        if (err != E2BIG)
            return err;
        out.resize(out.size() * 2);
    }
}

} // namespace

struct CodePage::Impl {
    Kind kind = Kind::Ascii;
    iconv_t encoder = kNoConverter;
    iconv_t decoder = kNoConverter;
    std::string question = "?"; // "?" as the code page writes it
    std::string decoded;        // decoder output before it becomes char16_t

    std::string reencoded; // what decoded text encodes back to

    void iconvEncode(std::u16string_view text, std::string &out);
    void iconvEncodeRun(std::u16string_view text, std::string &out);
    std::size_t iconvDecode(std::string_view bytes, std::u16string &out, bool whole);
    std::size_t iconvDecodeRun(std::string_view bytes, std::u16string &out, bool whole);
    bool encodesBackTo(std::u16string_view text, std::string_view bytes);
    void iconvDecodeExact(std::string_view bytes, std::u16string &out);
};

CodePage::CodePage(const std::string &name) : m_impl(new Impl)
{
    m_impl->kind = kindOf(name);
    if (m_impl->kind != Kind::Iconv)
        return;

    m_impl->encoder = ::iconv_open(name.c_str(), kUtf16);
    m_impl->decoder = ::iconv_open(kUtf16, name.c_str());
    if (m_impl->encoder == kNoConverter || m_impl->decoder == kNoConverter) {
        // A code page iconv does not know still has to give a usable file.
        if (m_impl->encoder != kNoConverter)
            ::iconv_close(m_impl->encoder);
        if (m_impl->decoder != kNoConverter)
            ::iconv_close(m_impl->decoder);
        m_impl->encoder = m_impl->decoder = kNoConverter;
        m_impl->kind = Kind::Ascii;
        return;
    }

    std::string question;
    std::size_t used = 0;
    const char16_t mark = u'?';
    char *in = const_cast<char *>(reinterpret_cast<const char *>(&mark));
    std::size_t inLeft = sizeof mark;
    if (runIconv(m_impl->encoder, &in, &inLeft, question, used) == 0 &&
        runIconv(m_impl->encoder, nullptr, nullptr, question, used) == 0 && used > 0) {
        question.resize(used);
        m_impl->question = question;
    }
}

CodePage::~CodePage()
{
    if (m_impl->encoder != kNoConverter)
        ::iconv_close(m_impl->encoder);
    if (m_impl->decoder != kNoConverter)
        ::iconv_close(m_impl->decoder);
    delete m_impl;
}

void CodePage::encode(std::u16string_view text, std::string &out)
{
    switch (m_impl->kind) {
    case Kind::Utf8:
        encodeUtf8(text, out);
        break;
    case Kind::Ascii:
        encodeAscii(text, out);
        break;
    case Kind::Iconv:
        m_impl->iconvEncode(text, out);
        break;
    }
}

void CodePage::decode(std::string_view bytes, std::u16string &out)
{
    switch (m_impl->kind) {
    case Kind::Utf8:
        decodeUtf8(bytes, out);
        break;
    case Kind::Ascii:
        decodeAscii(bytes, out);
        break;
    case Kind::Iconv:
        m_impl->iconvDecode(bytes, out, true);
        break;
    }
}

std::size_t CodePage::decodePrefix(std::string_view bytes, std::u16string &out)
{
    switch (m_impl->kind) {
    case Kind::Utf8: {
        const std::size_t n = utf8CompletePrefix(bytes);
        decodeUtf8(bytes.substr(0, n), out);
        return n;
    }
    case Kind::Ascii:
        decodeAscii(bytes, out);
        return bytes.size();
    case Kind::Iconv:
        return m_impl->iconvDecode(bytes, out, false);
    }
    return 0;
}

void CodePage::Impl::iconvEncode(std::u16string_view text, std::string &out)
{
    // glibc drops the tag characters U+E0000..U+E007F without a word; like
    // every other character a code page lacks, each becomes "?".
    std::size_t start = 0;
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] == 0xDB40 && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDC7F) {
            iconvEncodeRun(text.substr(start, i - start), out);
            out += question;
            start = i + 2;
            ++i;
        }
    }
    iconvEncodeRun(text.substr(start), out);
}

void CodePage::Impl::iconvEncodeRun(std::u16string_view text, std::string &out)
{
    ::iconv(encoder, nullptr, nullptr, nullptr, nullptr);
    std::size_t used = out.size();
    out.resize(used + text.size() * 2 + 16);
    const char *base = reinterpret_cast<const char *>(text.data());
    char *in = const_cast<char *>(base);
    std::size_t inLeft = text.size() * sizeof(char16_t);
    while (inLeft > 0) {
        if (runIconv(encoder, &in, &inLeft, out, used) == 0 || inLeft == 0)
            break;
        // glibc stops at a character the code page lacks (or a lone
        // surrogate) instead of substituting, so substitute and go on.
        const std::size_t i = (in - base) / sizeof(char16_t);
        const std::size_t units =
            isHighSurrogate(text[i]) && i + 1 < text.size() && isLowSurrogate(text[i + 1]) ? 2 : 1;
        runIconv(encoder, nullptr, nullptr, out, used); // "?" belongs in the initial shift state
        if (units == 1 && isEscapedByte(text[i])) {
            out[used++] = static_cast<char>(text[i] - 0xDC00);
        } else {
            out.replace(used, question.size(), question);
            used += question.size();
        }
        in += units * sizeof(char16_t);
        inLeft -= units * sizeof(char16_t);
    }
    runIconv(encoder, nullptr, nullptr, out, used);
    out.resize(used);
}

std::size_t CodePage::Impl::iconvDecode(std::string_view bytes, std::u16string &out, bool whole)
{
    const std::size_t start = out.size();
    const std::size_t used = iconvDecodeRun(bytes, out, whole);
    // Some code pages spell one character two ways; the device's spelling
    // must reach the file, so such text is taken apart character by
    // character. Rare: most lines encode back at once.
    if (!encodesBackTo(std::u16string_view(out).substr(start), bytes.substr(0, used))) {
        out.resize(start);
        iconvDecodeExact(bytes.substr(0, used), out);
    }
    return used;
}

std::size_t CodePage::Impl::iconvDecodeRun(std::string_view bytes, std::u16string &out, bool whole)
{
    ::iconv(decoder, nullptr, nullptr, nullptr, nullptr);
    decoded.clear();
    std::size_t used = 0;
    char *in = const_cast<char *>(bytes.data());
    std::size_t inLeft = bytes.size();
    while (inLeft > 0) {
        const int err = runIconv(decoder, &in, &inLeft, decoded, used);
        if (err == 0 || inLeft == 0)
            break;
        // The bytes end inside a character: left for the bytes that follow.
        if (err == EINVAL && !whole)
            break;
        // An invalid sequence, or the bytes end inside a character: the
        // first byte is escaped and the rest decoded again from the next.
        const char16_t unit = escapeByte(static_cast<unsigned char>(*in));
        runIconv(decoder, nullptr, nullptr, decoded, used); // what it held back comes first
        if (decoded.size() - used < sizeof unit)
            decoded.resize(used + 64);
        std::memcpy(decoded.data() + used, &unit, sizeof unit);
        used += sizeof unit;
        ++in;
        --inLeft;
    }
    // A code page may hold a character back to see whether the next one
    // combines with it; at the end there is no next one.
    runIconv(decoder, nullptr, nullptr, decoded, used);
    const std::size_t start = out.size();
    out.resize(start + used / sizeof(char16_t));
    std::memcpy(out.data() + start, decoded.data(), used);
    return bytes.size() - inLeft;
}

bool CodePage::Impl::encodesBackTo(std::u16string_view text, std::string_view bytes)
{
    reencoded.clear();
    iconvEncode(text, reencoded);
    return reencoded == bytes;
}

void CodePage::Impl::iconvDecodeExact(std::string_view bytes, std::u16string &out)
{
    // Long enough for any character of the code pages iconv knows.
    constexpr std::size_t kLongestCharacter = 8;
    std::u16string one;
    std::size_t i = 0;
    while (i < bytes.size()) {
        bool taken = false;
        for (std::size_t length = 1; length <= kLongestCharacter && i + length <= bytes.size(); ++length) {
            const std::string_view character = bytes.substr(i, length);
            one.clear();
            if (iconvDecodeRun(character, one, false) < length)
                continue; // not yet a whole character
            if (one.empty() || !encodesBackTo(one, character) ||
                std::any_of(one.begin(), one.end(), [](char16_t c) { return isEscapedByte(c) || c == kReplacement; }))
                break;
            out += one;
            i += length;
            taken = true;
            break;
        }
        if (!taken)
            out += escapeByte(static_cast<unsigned char>(bytes[i++]));
    }
}

} // namespace platform
