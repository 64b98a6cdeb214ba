/*
 * Translates an errno into a user-visible code, the code into a message, and throws both together
 * as EInOutError. The errno travels as an argument, so the stat made to settle ENOENT cannot
 * disturb it.
 */
#include "ioerror.h"

#include "posix.h"

#include <cerrno>
#include <string>

#include <sys/stat.h>

namespace platform {

namespace {

// ENOENT is ambiguous: the file or a folder on the way. Only a look at the
// folder tells which one the user has to fix.
bool folderExists(const std::string &path)
{
    std::string folder = path;
    // Trailing slashes go first, so "/a/b/" yields "/a" and not "/a/b".
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    // A bare name lies in the current folder, and "/x" keeps its slash to yield "/" instead of an
    // empty path.
    const auto slash = folder.rfind('/');
    if (slash == std::string::npos)
        folder = ".";
    else
        folder.erase(slash == 0 ? 1 : slash);

    struct stat st;
    return retryOnEintr([&] { return ::stat(folder.c_str(), &st); }) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

int ioCodeFromErrno(int err, const std::string &path)
{
    switch (err) {
    case ENOENT:
        return folderExists(path) ? kFileNotFound : kPathNotFound;
    case ENOTDIR:
    case ELOOP:
        return kPathNotFound;
    case EMFILE:
    case ENFILE:
        return kTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
    case ETXTBSY:
        return kAccessDenied;
    // Where both names share one value, a second case label would not compile, hence the guard.
    case EWOULDBLOCK:
#if EAGAIN != EWOULDBLOCK
    case EAGAIN:
#endif
    case EBUSY:
        return kSharingViolation;
    case ENOSPC:
    case EFBIG:
    case EDQUOT:
        return kDiskFull;
    case ENAMETOOLONG:
        return kPathTooLong;
    default:
        return kOtherIoFailure;
    }
}

std::string ioErrorMessage(int code)
{
    switch (code) {
    case kFileNotFound:
        return "The specified file was not found";
    case kTooManyOpenFiles:
        return "Too many open files";
    case kAccessDenied:
        return "File access denied";
    // Codes without wording show their number: kDiskFull gives "I/O error 112".
    default:
        return "I/O error " + std::to_string(code);
    }
}

void raiseInOutError(int code)
{
    throw EInOutError(code, ioErrorMessage(code));
}

void raiseInOutErrorFromErrno(int err, const std::string &path)
{
    raiseInOutError(ioCodeFromErrno(err, path));
}

} // namespace platform
