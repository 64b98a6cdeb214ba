// The readers as a person runs them: the shipped program with its window on
// an X server of the benchmark's own, the choices made and Start pressed by
// the window driver the tests preload, or cat from the same terminal into a
// file. Either may run under a measuring tool (strace, time, valgrind). What
// a reader costs is read from outside, per thread, in /proc.
#pragma once

#include "device.h"
#include "pseudoterminal.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

namespace bench {

enum class Kind { Program, Cat };
const char *name(Kind k);

// Where the benchmark finds what it runs and puts what it writes.
struct Setup {
    std::string program, driver, dir;
    std::string display; // ":N" of the benchmark's X server
    std::string bus;     // the address of its session bus
    pid_t xserver = -1, busDaemon = -1;
};
extern Setup g_setup;
// Starts the X server and a session bus, as a desktop has them; false (and
// says why) when it cannot.
bool startDesktop();
void stopDesktop();

// A thread's CPU time (ns, from schedstat) and its wake-ups: the context
// switches it made and suffered (voluntary and involuntary).
struct ThreadUse {
    std::string name;
    std::int64_t cpuNs = 0;
    std::uint64_t switches = 0;
};
using Usage = std::map<pid_t, ThreadUse>; // by thread id
Usage usage(pid_t pid);

struct Share {
    double cpuPct = 0, wakeups = 0; // % of a core, a second
};
// The process's share over a span, and each thread's, by a name that holds
// from run to run: its own name, "(main)" for the first thread, "#2" for a
// second of the same name. A thread that ended within the span is missing.
std::vector<std::string> threadNames(const Usage &u); // in the order they started
Share total(const Usage &before, const Usage &after, double seconds);
std::map<std::string, Share> perThread(const Usage &before, const Usage &after, double seconds);

long statusKiB(pid_t pid, const char *field); // "VmRSS:", "VmHWM:"; -1 when gone

// One reader on one terminal, writing one file.
class Session {
public:
    // `speed` is what the program is told; cat ignores it. `timeoutS`: how
    // long it may take to open the port.
    Session(Kind kind, const std::string &speed, std::vector<std::string> wrapper = {}, int timeoutS = 60);
    ~Session();
    bool ok() const { return m_error.empty(); }
    const std::string &error() const { return m_error; }
    Kind kind() const { return m_kind; }
    pid_t pid() const { return m_pid; } // the reader itself, not its wrapper
    const std::string &file() const { return m_file; }
    Pty &pty() { return *m_pty; }

    // Feeds the terminal; with `waitForFile`, returns once the file holds
    // what the reader must have written by then: every byte for cat, the
    // whole 128-byte blocks for the program.
    Finished send(const Feed &feed, bool waitForFile = true);
    Device start(const Feed &feed, const std::string &watch = {});
    // The device's end; it is given up (and ended) when the reader has
    // ended or its file has not grown for half a minute.
    Finished await(Device &d);
    bool waitForFile(const Feed &feed);
    // Ends the reader with SIGTERM, as a desktop ends a program, and checks
    // every line of the file against what was sent.
    Check finish();

private:
    Kind m_kind;
    std::unique_ptr<Pty> m_pty;
    std::string m_file, m_log, m_error;
    pid_t m_top = -1, m_pid = -1;
    Feed m_sent;
};

} // namespace bench
