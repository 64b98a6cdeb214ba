#pragma once

#include <cstdint>
#include <string>

namespace platform {

// A signed 32-bit decimal integer, optional sign, nothing else; raises
// EConvertError "'%s' is not a valid integer value" otherwise.
int32_t StrToInt(const std::string &text);

} // namespace platform
