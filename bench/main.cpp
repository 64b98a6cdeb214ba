// What the program costs a person who runs it, beside cat reading the same
// terminal into a file, fed by the same device in the same run; medians of
// --runs runs, each figure also as a ratio to cat's. Sections:
//   pace      115200 baud, steady: % of a core and wake-ups a second, per thread
//   gps       two sentences a second at 9600 baud: the same
//   silent    the port open, nothing arriving: wake-ups a second, per thread
//   speed     full speed: lines a second, CPU per million lines
//   sync      syncs a second, in the background or waited for, by strace
//   memory    peak memory over millions of lines, by /usr/bin/time -v, and growth
//   hugeline  a 50 MB line, then the pace: how much the peak memory grows
//   endless   a 1 GB line without an end until its last bytes: memory, speed
//   callgrind instructions per line at the pace and a second while silent,
//             counted by valgrind from outside (skipped without valgrind)
// Every line sent is checked in the file; --smoke runs each kind briefly and
// fails only when a line is lost, damaged or duplicated.
#include "device.h"
#include "reader.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include <csignal>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

using namespace bench;
using namespace std::chrono_literals;

namespace {

struct Options {
    std::set<std::string> only;
    int runs = 3;
    double seconds = 20; // of each paced or silent run
    std::uint64_t lines = 1'000'000, syncLines = 5'000'000, memoryLines = 5'000'000;
    std::uint64_t endlessBytes = 1ULL << 30, callgrindLines = 2000;
    bool want(const std::string &s) const { return only.empty() || only.count(s); }
};

// --------------------------------------------------------------- figures

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string fmt(const char *f, double v)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, f, v);
    return buf;
}

std::string runs(const std::vector<double> &v, const char *f)
{
    std::string s;
    for (double x : v)
        s += (s.empty() ? "" : ", ") + fmt(f, x);
    return s;
}

std::string ratio(double a, double b)
{
    return b > 0 ? fmt("%.2fx", a / b) : "-";
}

std::string load()
{
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// The table at the end: each figure beside cat's in the same run.
struct Row {
    std::string figure, cat, program, ratio;
};
std::vector<Row> g_table;
Check g_lines;         // every run's, added up
bool g_failed = false; // a line wrong, or a reader that did not run

void note(const std::string &what, const Check &c, const std::string &error)
{
    g_lines += c;
    if (!c.clean() || !error.empty()) {
        g_failed = true;
        std::printf("   ! %s: %s%s\n", what.c_str(), c.text().c_str(), error.empty() ? "" : (", " + error).c_str());
    }
}

// ------------------------------------------------------------ one run

struct Measured {
    bool ok = false;
    Share share, x; // the reader's; the X server's meanwhile
    std::map<std::string, Share> threads;
    double seconds = 0, lateMs = 0;
};

// A reader fed `feed` (or left silent for `silentS`), measured from just
// before the first line until the file holds what was sent. A paced feed
// is measured over its own span, so that bursts are whole.
Measured measure(Kind kind, const Feed &feed, double silentS, const std::string &speed)
{
    Measured m;
    Session s(kind, speed);
    if (!s.ok()) {
        note(name(kind), {}, s.error());
        return m;
    }
    const Usage before = usage(s.pid()), xBefore = usage(g_setup.xserver);
    const std::int64_t t0 = nowNs();
    if (feed.lines || feed.longLine) {
        Device d = s.start(feed);
        const Finished f = s.await(d);
        m.lateMs = f.worstLateMs;
        std::this_thread::sleep_until(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(t0)) +
                                      std::chrono::duration<double>(feed.seconds()));
        s.waitForFile(feed);
    } else {
        std::this_thread::sleep_for(std::chrono::duration<double>(silentS));
    }
    m.seconds = double(nowNs() - t0) / 1e9;
    const Usage after = usage(s.pid()), xAfter = usage(g_setup.xserver);
    m.share = total(before, after, m.seconds);
    m.threads = perThread(before, after, m.seconds);
    m.x = total(xBefore, xAfter, m.seconds);
    const Check c = s.finish();
    note(std::string(name(kind)), c, s.error());
    m.ok = s.ok() && c.clean();
    return m;
}

// Each reader `o.runs` times, taking turns.
std::map<Kind, std::vector<Measured>> alternate(const Options &o, const Feed &feed, double silentS,
                                                const std::string &speed)
{
    std::map<Kind, std::vector<Measured>> r;
    for (int i = 0; i < o.runs; ++i)
        for (Kind k : {Kind::Program, Kind::Cat})
            r[k].push_back(measure(k, feed, silentS, speed));
    return r;
}

std::vector<double> pick(const std::vector<Measured> &v, const std::function<double(const Measured &)> &f)
{
    std::vector<double> out; // of the runs that went well
    for (const Measured &m : v)
        if (m.ok)
            out.push_back(f(m));
    return out;
}

// CPU and wake-ups at a rate, each beside cat's, and the program's threads.
void shares(const std::string &title, const std::map<Kind, std::vector<Measured>> &r, bool cpu)
{
    const auto &p = r.at(Kind::Program), &c = r.at(Kind::Cat);
    const auto cpuOf = [](const Measured &m) { return m.share.cpuPct; };
    const auto wakeOf = [](const Measured &m) { return m.share.wakeups; };
    const double pc = median(pick(p, cpuOf)), cc = median(pick(c, cpuOf));
    const double pw = median(pick(p, wakeOf)), cw = median(pick(c, wakeOf));
    if (cpu) {
        std::printf("   %% of a core: seriellogg %.3f (runs %s), cat %.3f (runs %s): %s cat\n", pc,
                    runs(pick(p, cpuOf), "%.3f").c_str(), cc, runs(pick(c, cpuOf), "%.3f").c_str(),
                    ratio(pc, cc).c_str());
        g_table.push_back({title + ", % of a core", fmt("%.3f", cc), fmt("%.3f", pc), ratio(pc, cc)});
    }
    std::printf("   wake-ups a second: seriellogg %.1f (runs %s), cat %.1f (runs %s): %s cat\n", pw,
                runs(pick(p, wakeOf), "%.1f").c_str(), cw, runs(pick(c, wakeOf), "%.1f").c_str(),
                ratio(pw, cw).c_str());
    g_table.push_back({title + ", wake-ups a second", fmt("%.1f", cw), fmt("%.1f", pw), ratio(pw, cw)});
    // Each thread's median, the busiest first.
    std::map<std::string, std::vector<double>> tc, tw;
    for (const Measured &m : p)
        for (const auto &[label, s] : m.threads)
            if (m.ok) {
                tc[label].push_back(s.cpuPct);
                tw[label].push_back(s.wakeups);
            }
    std::vector<std::pair<double, std::string>> order;
    for (const auto &[label, w] : tw)
        order.emplace_back(-median(w), label);
    std::sort(order.begin(), order.end());
    std::printf("   seriellogg's threads (median; wake-ups a second, %% of a core):");
    for (const auto &[w, label] : order)
        std::printf(" %s %.1f, %.3f%%;", label.c_str(), -w, median(tc[label]));
    std::printf("\n   the X server meanwhile: %.3f%% of a core, %.1f wake-ups a second (cat's runs: %.3f%%, %.1f)\n",
                median(pick(p, [](const Measured &m) { return m.x.cpuPct; })),
                median(pick(p, [](const Measured &m) { return m.x.wakeups; })),
                median(pick(c, [](const Measured &m) { return m.x.cpuPct; })),
                median(pick(c, [](const Measured &m) { return m.x.wakeups; })));
    double late = 0;
    for (const auto &[k, v] : r)
        for (const Measured &m : v)
            late = std::max(late, m.lateMs);
    if (late > 0)
        std::printf("   the device fell behind its times by at most %.1f ms\n", late);
}

// ------------------------------------------------------------ sections

void paced(const Options &o)
{
    if (o.want("pace")) {
        const Feed f = atPace(o.seconds);
        std::printf("pace: 115200 baud, %llu lines of %zu bytes in %.0f s; load %s\n",
                    static_cast<unsigned long long>(f.lines), kLineBytes, f.seconds(), load().c_str());
        shares("115200 baud pace", alternate(o, f, 0, "115200"), true);
    }
    if (o.want("gps")) {
        const Feed f = gps(o.seconds);
        std::printf("gps: two sentences a second at 9600 baud for %.0f s; load %s\n", f.seconds(), load().c_str());
        shares("1 Hz GPS (two sentences a second, 9600 baud)", alternate(o, f, 0, "9600"), true);
    }
    if (o.want("silent")) {
        std::printf("silent: the port open, nothing arriving, %.0f s; load %s\n", o.seconds, load().c_str());
        shares("port open, silent", alternate(o, Feed{}, o.seconds, "9600"), false);
    }
    std::fflush(stdout);
}

void speed(const Options &o)
{
    const Feed f = fullSpeed(o.lines);
    std::printf("speed: %llu lines as fast as the terminal takes them; load %s\n",
                static_cast<unsigned long long>(o.lines), load().c_str());
    const auto r = alternate(o, f, 0, "115200");
    const auto lps = [&](const Measured &m) { return m.seconds > 0 ? double(f.lines) / m.seconds : 0; };
    const auto cpu = [&](const Measured &m) { return m.share.cpuPct / 100 * m.seconds / (double(f.lines) / 1e6); };
    const auto &p = r.at(Kind::Program), &c = r.at(Kind::Cat);
    const double pl = median(pick(p, lps)), cl = median(pick(c, lps));
    const double pc = median(pick(p, cpu)), cc = median(pick(c, cpu));
    std::printf("   lines a second: seriellogg %.0f (runs %s), cat %.0f (runs %s): %s cat\n", pl,
                runs(pick(p, lps), "%.0f").c_str(), cl, runs(pick(c, lps), "%.0f").c_str(), ratio(pl, cl).c_str());
    std::printf("   CPU seconds per million lines: seriellogg %.3f, cat %.3f: %s cat\n", pc, cc, ratio(pc, cc).c_str());
    g_table.push_back({"full speed, lines a second (" + fmt("%.0f", double(o.lines)) + " lines)", fmt("%.0f", cl),
                       fmt("%.0f", pl), ratio(pl, cl)});
    g_table.push_back({"full speed, CPU seconds per million lines", fmt("%.3f", cc), fmt("%.3f", pc), ratio(pc, cc)});
    std::fflush(stdout);
}

// Runs `argv` and waits; its exit status.
int command(std::vector<std::string> argv)
{
    std::vector<char *> p;
    for (std::string &s : argv)
        p.push_back(s.data());
    p.push_back(nullptr);
    pid_t pid;
    if (::posix_spawnp(&pid, p[0], nullptr, nullptr, p.data(), environ) != 0)
        return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool installed(const char *tool)
{
    return command({"sh", "-c", std::string("command -v ") + tool + " >/dev/null"}) == 0;
}

double realtime()
{
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The syncs that began within [from, to] in the log of `strace -f -ttt -T`:
// fdatasync calls, which the caller waits for, and syncs handed to the
// kernel's asynchronous I/O, which it does not; the seconds the former took.
// The start-up's and the ending's are no part of a rate.
struct Syncs {
    int waited = 0, inBackground = 0;
    double spent = 0;
};
Syncs syncsWithin(const std::string &log, double from, double to)
{
    Syncs r;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        pid_t tid;
        double at = 0;
        fields >> tid >> at;
        const std::size_t took = line.rfind(" <");
        const double seconds = took != std::string::npos && line.back() == '>' ? std::atof(line.c_str() + took + 2) : 0;
        const bool waited = line.find("fdatasync(") != std::string::npos;
        const bool handed =
            line.find("io_submit(") != std::string::npos && line.find("IOCB_CMD_FDSYNC") != std::string::npos;
        if (at >= from && at <= to)
            (waited ? r.waited : r.inBackground) += waited || handed ? 1 : 0;
        if (line.find("fdatasync") != std::string::npos && at - seconds >= from && at - seconds <= to)
            r.spent += seconds;
    }
    return r;
}

void syncs(const Options &o)
{
    if (!installed("strace")) {
        std::printf("sync: needs strace (Debian package strace)\n");
        return;
    }
    std::printf("sync: the program's syncs, by strace; load %s\n", load().c_str());
    const std::string log = g_setup.dir + "/strace.txt";
    struct Case {
        std::string what;
        Feed feed;
    };
    for (const Case &c : {Case{"port open, silent", Feed{}}, Case{"1 Hz GPS", gps(o.seconds)},
                          Case{"115200 baud pace", atPace(o.seconds)}, Case{"full speed", fullSpeed(o.syncLines)}}) {
        // Only the syncs stop the program, nothing else it calls.
        Session s(Kind::Program, "115200",
                  {"strace", "-f", "--seccomp-bpf", "-e", "trace=fdatasync,io_submit", "-ttt", "-T", "-o", log});
        if (!s.ok()) {
            note("under strace", {}, s.error());
            continue;
        }
        const double from = realtime();
        if (c.feed.lines)
            s.send(c.feed);
        else
            std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
        const double to = realtime();
        note("under strace", s.finish(), s.error());
        const Syncs n = syncsWithin(log, from, to);
        const int calls = n.waited + n.inBackground;
        std::printf("   %s, %.1f s: %d syncs, %.2f a second; %d of them in the background, %d waited for (%.1f ms "
                    "each)\n",
                    c.what.c_str(), to - from, calls, calls / (to - from), n.inBackground, n.waited,
                    n.waited ? 1000 * n.spent / n.waited : 0.0);
        g_table.push_back({c.what + ", syncs a second", "0", fmt("%.2f", calls / (to - from)), "-"});
    }
    std::fflush(stdout);
}

// Maximum resident set size from /usr/bin/time -v's report, KiB.
long timePeak(const std::string &path)
{
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (line.find("Maximum resident set size") != std::string::npos)
            return std::atol(line.c_str() + line.rfind(':') + 1);
    return -1;
}

void memory(const Options &o)
{
    if (::access("/usr/bin/time", X_OK) != 0) {
        std::printf("memory: needs /usr/bin/time (Debian package time)\n");
        return;
    }
    std::printf("memory: %llu lines at full speed under /usr/bin/time -v; load %s\n",
                static_cast<unsigned long long>(o.memoryLines), load().c_str());
    const Feed f = fullSpeed(o.memoryLines);
    const std::uint64_t sample = 100'000 * kLineBytes;
    std::map<Kind, long> peak;
    for (Kind k : {Kind::Program, Kind::Cat}) {
        const std::string report = g_setup.dir + "/time.txt";
        Session s(k, "115200", {"/usr/bin/time", "-v", "-o", report});
        if (!s.ok()) {
            note(name(k), {}, s.error());
            continue;
        }
        Device d = s.start(f);
        long early = -1;
        for (int waited = 0; early < 0 && waited < 60'000; ++waited) {
            struct stat st {};
            if (::stat(s.file().c_str(), &st) == 0 && std::uint64_t(st.st_size) >= sample)
                early = statusKiB(s.pid(), "VmRSS:");
            std::this_thread::sleep_for(1ms);
        }
        s.await(d);
        s.waitForFile(f);
        const long late = statusKiB(s.pid(), "VmRSS:");
        note(name(k), s.finish(), s.error());
        peak[k] = timePeak(report);
        std::printf("   %s: peak %.1f MiB; resident %.1f MiB at 100,000 lines, %.1f MiB at the end (%+ld KiB)\n",
                    name(k), double(peak[k]) / 1024, double(early) / 1024, double(late) / 1024, late - early);
    }
    g_table.push_back({"peak memory, MiB, " + fmt("%.0f", double(o.memoryLines)) + " lines",
                       fmt("%.1f", double(peak[Kind::Cat]) / 1024), fmt("%.1f", double(peak[Kind::Program]) / 1024),
                       ratio(double(peak[Kind::Program]), double(peak[Kind::Cat]))});
    std::fflush(stdout);
}

// The peak from here on: the kernel forgets the one before.
void resetPeak(pid_t pid)
{
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

void hugeLine()
{
    Feed f = atPace(5);
    f.longLine = 50'000'000;
    std::printf("hugeline: a line of 50 MB, then 5 s at 115200 baud; load %s\n", load().c_str());
    Session s(Kind::Program, "115200");
    if (!s.ok()) {
        note("hugeline", {}, s.error());
        return;
    }
    resetPeak(s.pid());
    const long before = statusKiB(s.pid(), "VmRSS:");
    s.send(f);
    const long peak = statusKiB(s.pid(), "VmHWM:");
    const Check c = s.finish();
    note("hugeline", c, s.error());
    std::printf("   peak memory %.1f MiB, %.1f MiB above the %.1f MiB before; %s\n", double(peak) / 1024,
                double(peak - before) / 1024, double(before) / 1024, c.text().c_str());
    g_table.push_back(
        {"a 50 MB line, then the pace: peak memory growth, MiB", "-", fmt("%.1f", double(peak - before) / 1024), "-"});
    std::fflush(stdout);
}

void endless(const Options &o)
{
    struct statvfs fs {};
    if (::statvfs(g_setup.dir.c_str(), &fs) == 0 &&
        double(fs.f_bavail) * double(fs.f_frsize) < 1.1 * double(o.endlessBytes)) {
        std::printf("endless: skipped, %s has no room for a file of %llu bytes\n", g_setup.dir.c_str(),
                    static_cast<unsigned long long>(o.endlessBytes));
        return;
    }
    Feed f;
    f.longLine = o.endlessBytes;
    const double mb = double(f.longLine + 2) / 1e6;
    std::printf("endless: one line of %.0f MB, its CR LF only at its end, at full speed; load %s\n", mb,
                load().c_str());
    std::map<Kind, std::vector<double>> mbps, growth, early;
    for (int i = 0; i < o.runs; ++i)
        for (Kind k : {Kind::Program, Kind::Cat}) {
            Session s(k, "115200");
            if (!s.ok()) {
                note(name(k), {}, s.error());
                continue;
            }
            resetPeak(s.pid());
            const long before = statusKiB(s.pid(), "VmRSS:");
            const std::int64_t t0 = nowNs();
            Device d = s.start(f, s.file());
            const Finished fin = s.await(d);
            s.waitForFile(f);
            mbps[k].push_back(mb / (double(nowNs() - t0) / 1e9));
            growth[k].push_back(double(statusKiB(s.pid(), "VmHWM:") - before) / 1024);
            early[k].push_back(100.0 * double(fin.beforeLineEnd) / double(f.longLine));
            note(std::string(name(k)) + ", the long line", s.finish(), s.error());
        }
    const auto &ps = mbps[Kind::Program], &cs = mbps[Kind::Cat];
    std::printf("   MB a second: seriellogg %.1f (runs %s), cat %.1f (runs %s): %s cat\n", median(ps),
                runs(ps, "%.1f").c_str(), median(cs), runs(cs, "%.1f").c_str(), ratio(median(ps), median(cs)).c_str());
    std::printf("   peak memory growth, MiB: seriellogg %s, cat %s\n", runs(growth[Kind::Program], "%.1f").c_str(),
                runs(growth[Kind::Cat], "%.1f").c_str());
    std::printf("   in the file before the line ended, %% of it: seriellogg %s, cat %s\n",
                runs(early[Kind::Program], "%.1f").c_str(), runs(early[Kind::Cat], "%.1f").c_str());
    g_table.push_back({"a 1 GB line at full speed, MB a second", fmt("%.1f", median(cs)), fmt("%.1f", median(ps)),
                       ratio(median(ps), median(cs))});
    g_table.push_back({"the same, peak memory growth, MiB", fmt("%.1f", median(growth[Kind::Cat])),
                       fmt("%.1f", median(growth[Kind::Program])), "-"});
    std::fflush(stdout);
}

// callgrind's counts in the files `prefix`*, each thread's by its number.
std::map<int, double> counted(const std::string &prefix)
{
    std::map<int, double> by;
    const std::filesystem::path p(prefix);
    for (const auto &e : std::filesystem::directory_iterator(p.parent_path())) {
        if (e.path().filename().string().rfind(p.filename().string(), 0) != 0)
            continue;
        std::ifstream in(e.path());
        int thread = 1;
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("thread: ", 0) == 0)
                thread = std::atoi(line.c_str() + 8);
            else if (line.rfind("totals: ", 0) == 0)
                by[thread] += std::atof(line.c_str() + 8);
        }
    }
    return by;
}

double sum(const std::map<int, double> &m)
{
    double s = 0;
    for (const auto &[k, v] : m)
        s += v;
    return s;
}

// valgrind's numbers for the reader's threads, with the names /proc gives
// them, from what its gdbserver says of each ("Thread 2: ... (lwpid 1234)").
std::map<int, std::string> valgrindThreads(pid_t pid, Kind kind)
{
    const std::string out = g_setup.dir + "/threads.txt";
    const Usage u = usage(pid);
    command({"sh", "-c", "vgdb --pid=" + std::to_string(pid) + " v.info scheduler >" + out + " 2>&1"});
    std::vector<std::string> names = threadNames(u);
    if (!names.empty())
        names[0] = std::string(name(kind)) + " (main)"; // valgrind's own name otherwise
    std::map<pid_t, std::string> byTid;
    std::size_t i = 0;
    for (const auto &[tid, t] : u)
        byTid[tid] = names[i++];
    std::map<int, std::string> byNumber;
    std::ifstream in(out);
    for (std::string line; std::getline(in, line);) {
        int number = 0;
        const std::size_t lwp = line.find("(lwpid ");
        if (std::sscanf(line.c_str(), "Thread %d:", &number) == 1 && lwp != std::string::npos)
            if (const pid_t tid = std::atoi(line.c_str() + lwp + 7); byTid.count(tid))
                byNumber[number] = byTid[tid];
    }
    return byNumber;
}

struct Counted {
    double perLine = 0, silent = 0; // instructions
    std::map<std::string, std::pair<double, double>> threads;
};

// A reader under callgrind: its counts zeroed and dumped by callgrind_control
// around `silentS` of silence, then around the lines of `feed`.
Counted count(Kind kind, const Feed &feed, double silentS)
{
    Counted c;
    const std::string out = g_setup.dir + "/callgrind." + name(kind);
    Session s(kind, "115200", {"valgrind", "--tool=callgrind", "--separate-threads=yes", "--callgrind-out-file=" + out},
              600);
    if (!s.ok()) {
        note(std::string(name(kind)) + " under callgrind", {}, s.error());
        return c;
    }
    if (kind == Kind::Program)
        std::this_thread::sleep_for(5s); // its start-up is slow there
    const auto control = [&](const char *what) {
        command({"sh", "-c",
                 std::string("callgrind_control ") + what + " " + std::to_string(s.pid()) + " >/dev/null 2>&1"});
    };
    control("-z");
    const std::int64_t t0 = nowNs();
    std::this_thread::sleep_for(std::chrono::duration<double>(silentS));
    control("-d");
    const double seconds = double(nowNs() - t0) / 1e9;
    const auto quiet = counted(out + ".1-");
    control("-z");
    s.send(feed);
    std::this_thread::sleep_for(200ms); // the window's last frame
    const std::map<int, std::string> names = valgrindThreads(s.pid(), kind);
    control("-d");
    const auto busy = counted(out + ".2-");
    note(std::string(name(kind)) + " under callgrind", s.finish(), s.error());
    c.perLine = sum(busy) / double(feed.lines);
    c.silent = sum(quiet) / seconds;
    for (const auto &[thread, n] : busy)
        c.threads[names.count(thread) ? names.at(thread) : "thread " + std::to_string(thread) + " (ended)"] = {
            n / double(feed.lines), quiet.count(thread) ? quiet.at(thread) / seconds : 0.0};
    return c;
}

void callgrind(const Options &o)
{
    if (!installed("valgrind") || !installed("callgrind_control")) {
        std::printf("callgrind: needs valgrind (Debian package valgrind)\n");
        return;
    }
    const Feed f = atPace(double(o.callgrindLines) * kLineBytes * 10 / 115200);
    std::printf("callgrind: instructions at the pace of 115200 baud, %llu lines, and while silent, by valgrind "
                "--tool=callgrind; load %s\n",
                static_cast<unsigned long long>(f.lines), load().c_str());
    std::map<Kind, Counted> c;
    for (Kind k : {Kind::Program, Kind::Cat}) {
        c[k] = count(k, f, o.seconds);
        std::printf("   %s: %.0f instructions a line, %.0f a second while silent; by thread (a line, a second "
                    "silent):",
                    name(k), c[k].perLine, c[k].silent);
        for (const auto &[thread, n] : c[k].threads)
            std::printf(" %s %.0f, %.0f;", thread.c_str(), n.first, n.second);
        std::printf("\n");
    }
    const Counted &p = c[Kind::Program], &k = c[Kind::Cat];
    g_table.push_back({"instructions a line at the pace (callgrind)", fmt("%.0f", k.perLine), fmt("%.0f", p.perLine),
                       ratio(p.perLine, k.perLine)});
    // At full speed the reading costs more than the window.
    const Feed full = fullSpeed(o.callgrindLines * 100);
    std::map<Kind, Counted> fast;
    for (Kind kind : {Kind::Program, Kind::Cat}) {
        fast[kind] = count(kind, full, 0.2);
        std::printf("   %s at full speed, %llu lines: %.0f instructions a line; by thread:", name(kind),
                    static_cast<unsigned long long>(full.lines), fast[kind].perLine);
        for (const auto &[thread, n] : fast[kind].threads)
            std::printf(" %s %.0f;", thread.c_str(), n.first);
        std::printf("\n");
    }
    g_table.push_back({"instructions a line at full speed (callgrind)", fmt("%.0f", fast[Kind::Cat].perLine),
                       fmt("%.0f", fast[Kind::Program].perLine),
                       ratio(fast[Kind::Program].perLine, fast[Kind::Cat].perLine)});
    // cat sleeps in read: its count is what callgrind_control's visit costs.
    g_table.push_back({"instructions a second, silent (callgrind)", "0 (" + fmt("%.0f", k.silent) + " the visit)",
                       fmt("%.0f", p.silent), "-"});
    std::fflush(stdout);
}

// Each kind of feed briefly; only lines lost, damaged or duplicated fail it.
void smoke()
{
    Options o;
    o.runs = 1;
    for (Kind k : {Kind::Program, Kind::Cat}) {
        const Measured m = measure(k, fullSpeed(100'000), 0, "115200");
        std::printf("smoke: %s, 100,000 lines at full speed: %.0f lines a second\n", name(k), 1e5 / m.seconds);
    }
    for (const Feed &f : {atPace(1), gps(2)}) {
        const Measured m = measure(Kind::Program, f, 0, "115200");
        std::printf("smoke: seriellogg, %llu paced lines: %.1f wake-ups a second\n",
                    static_cast<unsigned long long>(f.lines), m.share.wakeups);
    }
    Feed longLine = fullSpeed(1000);
    longLine.longLine = 8 << 20;
    measure(Kind::Program, longLine, 0, "115200");
    std::printf("smoke: seriellogg, a line of 8 MiB and 1,000 lines after it\n");
}

void usageText()
{
    std::puts("seriellogg_bench [--dir DIR] [--runs N] [--seconds S] [--lines N] [--sync-lines N]\n"
              "                 [--memory-lines N] [--endless-bytes N] [--callgrind-lines N]\n"
              "                 [--only pace,gps,silent,speed,sync,memory,hugeline,endless,callgrind] [--smoke]");
}

void onSignal(int sig)
{
    abandon();
    ::_exit(128 + sig);
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    bool smokeRun = false;
    std::string base = std::filesystem::temp_directory_path(), section;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--smoke") {
            smokeRun = true;
            continue;
        }
        if (i + 1 >= argc) {
            usageText();
            return a == "--help" || a == "-h" ? 0 : 64;
        }
        const std::string v = argv[++i];
        const auto count = [&] { return std::strtoull(v.c_str(), nullptr, 10); };
        if (a == "--dir")
            base = v;
        else if (a == "--runs")
            o.runs = std::max(1, std::atoi(v.c_str()));
        else if (a == "--seconds")
            o.seconds = std::max(1.0, std::atof(v.c_str()));
        else if (a == "--lines")
            o.lines = count();
        else if (a == "--sync-lines")
            o.syncLines = count();
        else if (a == "--memory-lines")
            o.memoryLines = std::max<std::uint64_t>(200'000, count());
        else if (a == "--endless-bytes")
            o.endlessBytes = std::max<std::uint64_t>(1, count());
        else if (a == "--callgrind-lines")
            o.callgrindLines = std::max<std::uint64_t>(1, count());
        else if (a == "--only")
            for (std::stringstream list(v); std::getline(list, section, ',');)
                o.only.insert(section);
        else {
            usageText();
            return 64;
        }
    }

    g_setup.program = SERIELLOGG_PATH;
    g_setup.driver = DRIVEWINDOW_PATH;
    std::string dir = base + "/seriellogg_bench.XXXXXX";
    if (!::mkdtemp(dir.data())) {
        std::fprintf(stderr, "cannot make a folder in %s\n", base.c_str());
        return 2;
    }
    g_setup.dir = std::filesystem::absolute(dir);
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    if (!startDesktop())
        return 2;
    std::printf("seriellogg_bench: %ld cores, files in %s, X server %s, load %s\n", ::sysconf(_SC_NPROCESSORS_ONLN),
                base.c_str(), g_setup.display.c_str(), load().c_str());
    std::fflush(stdout);

    if (smokeRun) {
        smoke();
    } else {
        paced(o);
        if (o.want("speed"))
            speed(o);
        if (o.want("sync"))
            syncs(o);
        if (o.want("memory"))
            memory(o);
        if (o.want("hugeline"))
            hugeLine();
        if (o.want("endless"))
            endless(o);
        if (o.want("callgrind"))
            callgrind(o);
        std::printf("\n| figure | cat | seriellogg | seriellogg / cat |\n| --- | --- | --- | --- |\n");
        for (const Row &r : g_table)
            std::printf("| %s | %s | %s | %s |\n", r.figure.c_str(), r.cat.c_str(), r.program.c_str(), r.ratio.c_str());
        std::printf("median of %d runs; load at the end %s\n", o.runs, load().c_str());
    }
    std::printf("every run's lines: %s%s\n", g_lines.text().c_str(), g_failed ? " -- FAILED" : "");
    stopDesktop();
    std::filesystem::remove_all(g_setup.dir);
    return g_failed ? 1 : 0;
}
