// What every caller of the C library here needs: a system call retried when
// a signal interrupts it, and the system's reason in words.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>

namespace platform {

// Runs `call` again while it fails with EINTR; its last result.
template <class Call> auto retryOnEintr(Call call)
{
    decltype(call()) rc;
    do
        rc = call();
    while (rc == -1 && errno == EINTR);
    return rc;
}

// Always English, whatever LC_MESSAGES says, to match the rest of the text.
inline std::string errnoText(int err)
{
    const char *text = strerrordesc_np(err);
    return text ? std::string(text) : "error " + std::to_string(err);
}

} // namespace platform
