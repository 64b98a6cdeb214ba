// The error kinds the program raises. Messages are UTF-8.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace platform {

class Exception : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    std::string message() const { return what(); }
};

// A failing operation on a file; ErrorCode follows the codes the user sees
// ("I/O error 32" and friends), see ioerror.h.
class EInOutError : public Exception {
public:
    EInOutError(int code, const std::string &message) : Exception(message), ErrorCode(code) {}
    int ErrorCode;
};

// A text that is not the number it should be.
class EConvertError : public Exception {
public:
    using Exception::Exception;
};

// A failing status from a component.
class EOleException : public Exception {
public:
    EOleException(const std::string &message, int32_t status) : Exception(message), ErrorCode(status) {}
    int32_t ErrorCode;
};

// Creating a component failed ("<text>, ClassID: {...}").
class EOleSysError : public Exception {
public:
    EOleSysError(const std::string &message, int32_t status) : Exception(message), ErrorCode(status) {}
    int32_t ErrorCode;
};

// The object lacks the interface asked for.
class EIntfCastError : public Exception {
public:
    using Exception::Exception;
};

} // namespace platform
