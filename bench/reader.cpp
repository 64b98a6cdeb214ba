#include "reader.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace bench {

Setup g_setup;

namespace {

using namespace std::chrono_literals;

// A reader is given up once its file has not grown for this long.
constexpr std::int64_t kStalledNs = 30'000'000'000;

std::uint64_t fileSize(const std::string &path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? std::uint64_t(st.st_size) : 0;
}

std::string firstLine(const std::string &path)
{
    std::ifstream in(path);
    std::string s;
    std::getline(in, s);
    return s;
}

// A child's end, waited for at most `limitMs`; false while it runs.
bool reaped(pid_t pid, int limitMs)
{
    for (int waited = 0; waited <= limitMs; waited += 10) {
        const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD))
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// `top` or a process below it with `path` open; not the measuring tool
// `tool`, which may hold it too, as cat's standard input.
pid_t holder(pid_t top, const std::string &path, const std::string &tool)
{
    std::vector<pid_t> look{top};
    for (std::size_t i = 0; i < look.size(); ++i) {
        const std::string proc = "/proc/" + std::to_string(look[i]);
        std::error_code ec;
        std::string comm;
        std::getline(std::ifstream(proc + "/comm"), comm);
        for (const auto &fd : std::filesystem::directory_iterator(proc + "/fd", ec))
            if (comm != tool && std::filesystem::read_symlink(fd.path(), ec) == path)
                return look[i];
        for (const auto &task : std::filesystem::directory_iterator(proc + "/task", ec)) {
            std::ifstream children(task.path() / "children");
            for (pid_t c; children >> c;)
                look.push_back(c);
        }
    }
    return -1;
}

std::vector<std::string> programEnvironment(const std::string &port, const std::string &speed, const std::string &file)
{
    std::vector<std::string> env;
    bool locale = false, runtime = false;
    for (char **e = environ; *e; ++e) {
        const std::string v = *e;
        const std::string key = v.substr(0, v.find('='));
        if (key == "DISPLAY" || key == "WAYLAND_DISPLAY" || key == "QT_QPA_PLATFORM" || key == "LD_PRELOAD" ||
            key == "DBUS_SESSION_BUS_ADDRESS")
            continue;
        locale = locale || key == "LC_ALL" || key == "LANG";
        runtime = runtime || key == "XDG_RUNTIME_DIR";
        env.push_back(v);
    }
    if (!locale)
        env.push_back("LC_ALL=C.UTF-8");
    if (!runtime)
        env.push_back("XDG_RUNTIME_DIR=" + g_setup.dir);
    env.push_back("DISPLAY=" + g_setup.display);
    if (!g_setup.bus.empty())
        env.push_back("DBUS_SESSION_BUS_ADDRESS=" + g_setup.bus);
    env.push_back("QT_QPA_PLATFORM=xcb");
    env.push_back("LD_PRELOAD=" + g_setup.driver);
    env.push_back("SERIELLOGG_TEST_DRIVE=" + port + "|" + speed + "|" + file);
    return env;
}

std::vector<char *> pointers(std::vector<std::string> &v)
{
    std::vector<char *> p;
    for (std::string &s : v)
        p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

int g_sessions = 0;

// The inodes of the listening sockets a client of display `n` tries first
// (the abstract one).
std::vector<std::string> listeners(int n)
{
    std::vector<std::string> inodes;
    std::ifstream in("/proc/net/unix");
    const std::string path = "@/tmp/.X11-unix/X" + std::to_string(n);
    for (std::string line; std::getline(in, line);) {
        std::istringstream f(line);
        std::string num, refs, protocol, flags, type, state, inode, name;
        if (f >> num >> refs >> protocol >> flags >> type >> state >> inode >> name && name == path)
            inodes.push_back(inode);
    }
    return inodes;
}

bool ownsDisplay(pid_t server, int n)
{
    const std::vector<std::string> inodes = listeners(n);
    std::error_code ec;
    for (const auto &fd : std::filesystem::directory_iterator("/proc/" + std::to_string(server) + "/fd", ec)) {
        const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
        for (const std::string &i : inodes)
            if (target == "socket:[" + i + "]")
                return true;
    }
    return false;
}

bool startDisplay()
{
    // Not -displayfd: where another server's lock file has been removed it
    // names a display whose socket another server holds. A display is ours
    // once the socket a client tries first is held by our server.
    for (int n = 20 + ::getpid() % 40, tries = 0; tries < 20; ++n, ++tries) {
        if (!listeners(n).empty())
            continue;
        std::vector<std::string> argv{"Xvfb", ":" + std::to_string(n), "-nolisten", "tcp", "-screen",
                                      "0",    "1024x768x24",           "-dpi",      "96"};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const int rc = ::posix_spawnp(&g_setup.xserver, "Xvfb", &actions, nullptr, pointers(argv).data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            std::fprintf(stderr, "cannot start Xvfb (Debian package xvfb): %s\n", std::strerror(rc));
            return false;
        }
        track(g_setup.xserver);
        bool ended = false;
        for (int waited = 0; waited < 20'000 && !(ended = reaped(g_setup.xserver, 0)); waited += 20) {
            if (ownsDisplay(g_setup.xserver, n)) {
                g_setup.display = ":" + std::to_string(n);
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        if (ended) {
            untrack(g_setup.xserver);
            g_setup.xserver = -1;
        }
        stopDesktop();
    }
    std::fprintf(stderr, "Xvfb found no free display\n");
    return false;
}

// Without a session bus the toolkit would start one for the display on the
// first run, a daemon that outlives the program (and keeps strace waiting).
bool startBus()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> argv{"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address"};
    const int rc =
        ::posix_spawnp(&g_setup.busDaemon, argv[0].c_str(), &actions, nullptr, pointers(argv).data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        g_setup.busDaemon = -1;
        std::fprintf(stderr, "cannot start dbus-daemon (Debian package dbus): %s\n", std::strerror(rc));
        return false;
    }
    track(g_setup.busDaemon);
    char buf[512] = {};
    for (std::size_t at = 0; at < sizeof buf - 1 && !std::strchr(buf, '\n');) {
        const ssize_t n = ::read(fds[0], buf + at, sizeof buf - 1 - at);
        if (n <= 0)
            break;
        at += std::size_t(n);
    }
    ::close(fds[0]);
    g_setup.bus = std::string(buf).substr(0, std::string(buf).find('\n'));
    return !g_setup.bus.empty();
}

} // namespace

const char *name(Kind k)
{
    return k == Kind::Program ? "seriellogg" : "cat";
}

bool startDesktop()
{
    if (!startDisplay())
        return false;
    if (!startBus())
        std::fprintf(stderr, "the program runs without a session bus\n");
    return true;
}

void stopDesktop()
{
    for (pid_t *pid : {&g_setup.busDaemon, &g_setup.xserver})
        if (*pid > 0) {
            ::kill(*pid, SIGTERM);
            ::waitpid(*pid, nullptr, 0);
            untrack(*pid);
            *pid = -1;
        }
}

Usage usage(pid_t pid)
{
    Usage u;
    std::error_code ec;
    for (const auto &task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        ThreadUse t;
        std::ifstream(task.path() / "schedstat") >> t.cpuNs;
        std::getline(std::ifstream(task.path() / "comm"), t.name);
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.find("ctxt_switches:") != std::string::npos)
                t.switches += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
        u[pid_t(std::atoi(task.path().filename().c_str()))] = t;
    }
    return u;
}

Share total(const Usage &before, const Usage &after, double seconds)
{
    Share s;
    for (const auto &[name, each] : perThread(before, after, seconds)) {
        s.cpuPct += each.cpuPct;
        s.wakeups += each.wakeups;
    }
    return s;
}

std::vector<std::string> threadNames(const Usage &u)
{
    std::vector<std::string> names;
    std::map<std::string, int> seen;
    for (const auto &[tid, t] : u) { // by thread id: the order they started in
        const int n = ++seen[t.name];
        names.push_back(names.empty() ? t.name + " (main)" : n > 1 ? t.name + " #" + std::to_string(n) : t.name);
    }
    return names;
}

std::map<std::string, Share> perThread(const Usage &before, const Usage &after, double seconds)
{
    std::map<std::string, Share> out;
    const std::vector<std::string> names = threadNames(after);
    std::size_t i = 0;
    for (const auto &[tid, t] : after) {
        const auto was = before.find(tid);
        const ThreadUse from = was == before.end() ? ThreadUse{} : was->second;
        out[names[i++]] = {100.0 * double(t.cpuNs - from.cpuNs) / 1e9 / seconds,
                           double(t.switches - from.switches) / seconds};
    }
    return out;
}

long statusKiB(pid_t pid, const char *field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field, 0) == 0)
            return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
    return -1;
}

Session::Session(Kind kind, const std::string &speed, std::vector<std::string> wrapper, int timeoutS) : m_kind(kind)
{
    try {
        m_pty = std::make_unique<Pty>();
    } catch (const std::exception &e) {
        m_error = e.what();
        return;
    }
    const std::string n = std::to_string(++g_sessions);
    m_file = g_setup.dir + "/out" + n + ".csv";
    m_log = g_setup.dir + "/log" + n + ".txt";
    std::filesystem::remove(m_file);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::vector<std::string> env;
    const std::string tool = wrapper.empty() ? "" : std::filesystem::path(wrapper[0]).filename().string();
    std::vector<std::string> argv = std::move(wrapper);
    if (kind == Kind::Program) {
        // No command line: the driver makes the three choices and presses Start.
        argv.push_back(g_setup.program);
        env = programEnvironment(m_pty->path(), speed, m_file);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, m_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    } else {
        // As `cat < /dev/pts/N > file` in a shell.
        argv.push_back("cat");
        for (char **e = environ; *e; ++e)
            env.push_back(*e);
        posix_spawn_file_actions_addopen(&actions, 0, m_pty->path().c_str(), O_RDONLY | O_NOCTTY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, m_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    posix_spawn_file_actions_addopen(&actions, 2, m_log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, g_setup.dir.c_str());
    const int rc =
        ::posix_spawnp(&m_top, argv[0].c_str(), &actions, nullptr, pointers(argv).data(), pointers(env).data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        m_top = -1;
        m_error = "cannot start " + argv[0] + ": " + std::strerror(rc);
        return;
    }
    track(m_top, m_file);
    for (int waited = 0; m_pid < 0; waited += 20) {
        m_pid = holder(m_top, m_pty->path(), tool);
        const bool ended = m_pid < 0 && reaped(m_top, 0);
        if (ended || (m_pid < 0 && waited > timeoutS * 1000)) {
            if (ended) {
                untrack(m_top);
                m_top = -1;
            }
            m_error = std::string(name(kind)) + " did not open the port: " + firstLine(m_log);
            return;
        }
        std::this_thread::sleep_for(20ms);
    }
    // Whatever the start-up left to do is no part of what is measured.
    std::this_thread::sleep_for(kind == Kind::Program ? 1000ms : 100ms);
}

Session::~Session()
{
    if (m_top > 0) {
        ::kill(m_top, SIGKILL);
        if (m_pid > 0)
            ::kill(m_pid, SIGKILL);
        ::waitpid(m_top, nullptr, 0);
        untrack(m_top);
    }
    if (ok()) {
        std::filesystem::remove(m_file);
        std::filesystem::remove(m_log);
    }
}

Device Session::start(const Feed &feed, const std::string &watch)
{
    m_sent = feed;
    return startDevice(m_pty->masterFd(), feed, watch);
}

Finished Session::send(const Feed &feed, bool wait)
{
    Device d = start(feed);
    const Finished f = await(d);
    if (f.ok && wait)
        waitForFile(feed);
    return f;
}

Finished Session::await(Device &d)
{
    std::uint64_t last = 0;
    for (std::int64_t since = nowNs(); d.pid > 0;) {
        pollfd p{d.report, POLLIN, 0};
        if (::poll(&p, 1, 1000) > 0)
            break;
        const std::uint64_t size = fileSize(m_file);
        if (size != last) {
            last = size;
            since = nowNs();
        }
        if (::kill(m_pid, 0) != 0 || nowNs() - since > kStalledNs) {
            ::kill(d.pid, SIGKILL);
            break;
        }
    }
    const Finished f = waitDevice(d);
    if (!f.ok && m_error.empty())
        m_error = "the device could not hand over its lines";
    return f;
}

bool Session::waitForFile(const Feed &feed)
{
    std::uint64_t want = (feed.longLine ? feed.longLine + 2 : 0) + feed.lines * kLineBytes;
    if (m_kind == Kind::Program)
        want = want / 128 * 128;
    std::uint64_t last = 0;
    for (std::int64_t since = nowNs();;) {
        const std::uint64_t size = fileSize(m_file);
        if (size >= want)
            return true;
        if (size != last) {
            last = size;
            since = nowNs();
        } else if (nowNs() - since > kStalledNs) {
            m_error = "the file stopped at " + std::to_string(size) + " of " + std::to_string(want) + " bytes";
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
}

Check Session::finish()
{
    if (m_top > 0) {
        ::kill(m_pid, SIGTERM);
        // Long under valgrind, which writes its counts as the reader ends.
        if (!reaped(m_top, 120'000)) {
            m_error = std::string(name(m_kind)) + " did not end";
            ::kill(m_top, SIGKILL);
            ::waitpid(m_top, nullptr, 0);
        }
        untrack(m_top);
        m_top = -1;
    }
    return checkFile(m_file, m_sent);
}

} // namespace bench
