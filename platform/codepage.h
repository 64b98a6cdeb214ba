// Conversion between UTF-16 and a code page named as iconv knows it.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The locale's character set, read once (call setlocale(LC_ALL, "") first).
const std::string &systemCodePage();

// A converter for one code page. Characters the code page lacks become "?";
// bytes that are not valid in it decode to U+FFFD. Never fails on content.
class CodePage {
public:
    explicit CodePage(std::string name);
    ~CodePage();
    CodePage(const CodePage &) = delete;
    CodePage &operator=(const CodePage &) = delete;

    const std::string &name() const { return m_name; }

    // Appends the encoded form of `text` to `out`.
    void encode(std::u16string_view text, std::string &out);
    // Appends the decoded form of `bytes` to `out`.
    void decode(std::string_view bytes, std::u16string &out);

private:
    struct Impl;
    std::string m_name;
    Impl *m_impl;
};

} // namespace platform
