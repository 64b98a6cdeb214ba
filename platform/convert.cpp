#include "convert.h"

#include "exceptions.h"

namespace platform {

int32_t StrToInt(const std::string &text)
{
    std::size_t i = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (!text.empty() && (text[0] == '-' || text[0] == '+'))
        ++i;

    // One past INT32_MAX is still fine for a negative number; anything beyond
    // is rejected as soon as it is seen, so no length of digits can overflow.
    const int64_t limit = negative ? 2147483648LL : 2147483647LL;
    int64_t value = 0;
    bool valid = i < text.size();
    for (; valid && i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') {
            valid = false;
            break;
        }
        value = value * 10 + (c - '0');
        if (value > limit)
            valid = false;
    }
    if (!valid)
        throw EConvertError("'" + text + "' is not a valid integer value");
    return static_cast<int32_t>(negative ? -value : value);
}

} // namespace platform
