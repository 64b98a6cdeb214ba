// One place that turns errno into the file error codes the user sees.
#pragma once

#include "exceptions.h"

#include <string>

namespace platform {

enum IoCode : int {
    kFileNotFound = 2,
    kPathNotFound = 3,
    kTooManyOpenFiles = 4,
    kAccessDenied = 5,
    kSharingViolation = 32, // the file is held open for writing elsewhere
    kDiskFull = 112,
    kPathTooLong = 206,
    kOtherIoFailure = 31, // every errno without a code of its own
};

// The longest path a file operation accepts, in characters.
constexpr int kMaxPathChars = 259;

// Code for an errno met while opening or writing `path`. ENOENT gives 3 when
// the folder of `path` is missing, 2 otherwise.
int ioCodeFromErrno(int err, const std::string &path);

// "The specified file was not found", ..., "I/O error %d".
std::string ioErrorMessage(int code);

[[noreturn]] void raiseInOutError(int code);
[[noreturn]] void raiseInOutErrorFromErrno(int err, const std::string &path);

} // namespace platform
