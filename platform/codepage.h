// Conversion between UTF-16 and a code page named as iconv knows it.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The locale's character set, read once (call setlocale(LC_ALL, "") first).
const std::string &systemCodePage();

// A converter for one code page. Never fails on content.
//
// Devices send bytes that are not text in the code page (a Latin-1 degree
// sign under UTF-8, status bytes, binary frames), and those must reach the
// file unchanged. So a byte 0x80..0xFF that cannot be decoded becomes the
// lone surrogate U+DC80 + (byte - 0x80), and encoding turns each such lone
// surrogate back into its byte: for a code page that keeps ASCII as it is,
// encoding the decoded bytes gives the bytes back. A byte below 0x80 that
// cannot be decoded becomes U+FFFD. A character the code page lacks, and a
// lone surrogate outside U+DC80..U+DCFF, are encoded as "?".
class CodePage {
public:
    explicit CodePage(const std::string &name);
    ~CodePage();
    CodePage(const CodePage &) = delete;
    CodePage &operator=(const CodePage &) = delete;

    // Appends the encoded form of `text` to `out`.
    void encode(std::u16string_view text, std::string &out);
    // Appends the decoded form of `bytes` to `out`. Whatever the code page,
    // encoding what this appends gives `bytes` back: a sequence that would
    // come back as other bytes (two spellings of one character) is kept as
    // escaped bytes too.
    void decode(std::string_view bytes, std::u16string &out);
    // As decode, for the beginning of bytes that go on: a character cut off
    // at the end is left for later. Returns how many bytes were decoded.
    std::size_t decodePrefix(std::string_view bytes, std::u16string &out);

private:
    struct Impl;
    Impl *m_impl;
};

} // namespace platform
