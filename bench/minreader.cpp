// The smallest reader that does the program's job: large reads from stdin,
// lines split at LF, CR or CR LF, each line and CR LF written to stdout
// through a 128-byte buffer with a write() each time it fills. SIGTERM (or
// the end of input) reads what has arrived, writes what is buffered and ends
// it.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

// What the port already holds is still read, without waiting for more.
void onTerm(int)
{
    ::fcntl(0, F_SETFL, ::fcntl(0, F_GETFL) | O_NONBLOCK);
}

char block[128];
std::size_t fill = 0;

bool writeAll(const char *data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(1, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= std::size_t(n);
    }
    return true;
}

bool put(const char *data, std::size_t size)
{
    while (size > 0) {
        const std::size_t n = std::min(size, sizeof block - fill);
        std::memcpy(block + fill, data, n);
        fill += n;
        data += n;
        size -= n;
        if (fill == sizeof block) {
            if (!writeAll(block, fill))
                return false;
            fill = 0;
        }
    }
    return true;
}

} // namespace

int main()
{
    // No SA_RESTART: a read waiting on a quiet port returns, and the next
    // one ends it.
    struct sigaction sa {};
    sa.sa_handler = onTerm;
    ::sigaction(SIGTERM, &sa, nullptr);

    static char in[64 * 1024];
    bool skipLf = false;
    bool unfinished = false; // a line begun and not yet ended
    for (;;) {
        const ssize_t n = ::read(0, in, sizeof in);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        const char *p = in;
        const char *end = in + n;
        if (skipLf && *p == '\n')
            ++p;
        skipLf = false;
        while (p < end) {
            const char *q = p;
            while (q < end && *q != '\n' && *q != '\r')
                ++q;
            if (!put(p, std::size_t(q - p)))
                return 1;
            if (q == end) {
                unfinished = q > p || unfinished;
                break;
            }
            if (!put("\r\n", 2))
                return 1;
            unfinished = false;
            if (*q == '\r') {
                if (q + 1 == end)
                    skipLf = true;
                else if (q[1] == '\n')
                    ++q;
            }
            p = q + 1;
        }
    }
    if (unfinished && !put("\r\n", 2))
        return 1;
    return writeAll(block, fill) ? 0 : 1;
}
