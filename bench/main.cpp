// Measures the capture path end to end: the real window on the offscreen
// platform, the real serial component on a pseudo-terminal, the real output
// file and handoff to the list, against two baselines fed the same way: cat,
// and the minimal reader beside this file.
//
// The device writer is this program started again (--writer), so its CPU is
// nobody's. The program's CPU is this process's (all threads, the UI thread
// included) less the thread that follows the run; a baseline's is its own
// process's, from /proc/PID/schedstat. A run ends when the file holds every
// whole block of what was sent (cat: every byte); its lines are then checked
// one by one against what the writer handed over.
//
// Run under callgrind (--only instructions starts it there by itself), the
// program's pace run counts only its own span: the statistics are zeroed at
// Start and dumped when the run ends.
#include "common.h"
#include "pseudoterminal.h"

#include "Unit8.h"
#include "comport.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QListWidget>
#include <QThread>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <atomic>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <valgrind/callgrind.h>

using namespace bench;

// What making the file durable costs: the program's calls to fdatasync land
// here, in this binary, and are switched off for the runs without it.
std::atomic<bool> g_sync{true};
std::atomic<std::uint64_t> g_syncs{0};
std::atomic<std::int64_t> g_syncNs{0}; // spent waiting in them
extern "C" int fdatasync(int fd)
{
    if (!g_sync)
        return 0;
    ++g_syncs;
    const std::int64_t start = bench::nowNs();
    const int rc = static_cast<int>(::syscall(SYS_fdatasync, fd));
    g_syncNs += bench::nowNs() - start;
    return rc;
}

namespace {

enum class Reader { Program, Cat, Minimal };
const char *readerName(Reader r)
{
    return r == Reader::Program ? "seriellogg" : r == Reader::Cat ? "cat" : "minimal";
}

struct Options {
    std::set<std::string> only; // empty: everything
    bool smoke = false;
    std::string dir;
    int runs = 3;
    std::uint64_t lines = 1'000'000;
    std::uint64_t memoryLines = 5'000'000;
    std::uint64_t syncLines = 5'000'000;
    double keepUpSeconds = 5;
    double paceSeconds = 20;
    std::vector<Reader> readers{Reader::Program, Reader::Cat, Reader::Minimal};
    bool want(const std::string &what) const { return only.empty() || only.count(what); }
    bool hasProgram() const { return std::find(readers.begin(), readers.end(), Reader::Program) != readers.end(); }
};

std::string g_self;    // this executable, for the writer
std::string g_minimal; // the minimal reader
std::string g_dir;     // where the output files go
int g_fileCounter = 0;

// ---------------------------------------------------------------- one run

struct RunPlan {
    std::string mode = "block"; // block | rate | pace
    std::uint64_t lines = 0;    // block
    double rate = 0, seconds = 0;
    bool latency = false;
    std::uint64_t sampleLines = 0; // memory sample when the file holds this many lines
    int pollMs = 1;
    bool sync = true;               // the program makes its file durable
    std::size_t firstLineBytes = 0; // a line this long before the writer's
    bool callgrind = false;         // zero and dump callgrind's counts around the run
};

struct RunResult {
    Reader reader = Reader::Program;
    WriterReport w;
    double seconds = 0; // first byte written .. everything (in whole blocks) in the file
    double cpu = 0;     // the reader's CPU seconds over that span
    double uiCpu = 0;   // of which the program's UI thread
    Check check;
    bool timedOut = false;
    bool listOk = true;
    std::string error;
    std::vector<double> latencyMs;
    long rssAtSample = -1, rssAtEnd = -1, peak = -1; // KiB
    long rssBefore = -1;                             // KiB, before the first byte
    int frames = 0;                                  // repaints of the list
    std::uint64_t syncs = 0;                         // fdatasync calls
    double syncMs = 0;                               // and the time spent in them
    double worstGapMs = 0;                           // the longest the window did not answer
    double lps() const { return seconds > 0 ? double(w.sent) / seconds : 0; }
    bool clean() const { return error.empty() && !timedOut && listOk && check.clean(); }
};

// For an interrupted benchmark: the one output file there is at a time.
char g_cleanFile[4096];
char g_cleanDir[4096];

void onSignal(int sig)
{
    killChildren();
    ::unlink(g_cleanFile);
    ::rmdir(g_cleanDir);
    ::_exit(128 + sig);
}

std::string newFile()
{
    const std::string path = g_dir + "/out" + std::to_string(++g_fileCounter) + ".csv";
    std::snprintf(g_cleanFile, sizeof g_cleanFile, "%s", path.c_str());
    return path;
}

std::vector<std::string> writerArgs(const RunPlan &s)
{
    if (s.mode == "block")
        return {g_self, "--writer", "block", std::to_string(s.lines)};
    return {g_self, "--writer", s.mode, std::to_string(s.rate), std::to_string(s.seconds)};
}

std::uint64_t fileSize(const std::string &path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? std::uint64_t(st.st_size) : 0;
}

// Follows a run from the writer's start until the file holds what the
// reader must have written by then (`target` of the bytes sent).
struct Follow {
    std::function<std::uint64_t(std::uint64_t)> target;
    std::function<void()> atSample, atEnd;
    std::uint64_t sampleBytes = 0;
    int pollMs = 1;
    // results
    WriterReport report;
    std::int64_t endNs = 0;
    bool timedOut = false;
    std::string error;
};

void follow(const Child &writer, const std::string &file, Follow &f)
{
    std::string out;
    bool eof = false;
    bool sampled = f.sampleBytes == 0;
    char buf[65536];
    // The writer answers only when it is done.
    while (!eof) {
        pollfd p{writer.out, POLLIN, 0};
        ::poll(&p, 1, f.pollMs);
        if (p.revents) {
            const ssize_t n = ::read(writer.out, buf, sizeof buf);
            if (n > 0)
                out.append(buf, std::size_t(n));
            else if (n == 0 || errno != EINTR)
                eof = true;
        }
        if (!sampled && fileSize(file) >= f.sampleBytes) {
            sampled = true;
            f.atSample();
        }
    }
    ::close(writer.out);
    int status = 0;
    ::waitpid(writer.pid, &status, 0);
    forgetChild(writer.pid);
    f.report = parseWriterReport(out);
    if (!f.report.ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        f.error = "the device writer failed";
        f.endNs = nowNs();
        return;
    }
    const std::uint64_t want = f.target(f.report.sent * kLineBytes);
    // A slow reader is waited for as long as the file grows: only one that
    // has stopped is given up on (and its missing lines then count as lost).
    constexpr std::int64_t kStalledNs = 30'000'000'000LL;
    std::uint64_t lastSize = 0;
    std::int64_t deadline = nowNs() + kStalledNs;
    for (;;) {
        const std::uint64_t size = fileSize(file);
        if (!sampled && size >= f.sampleBytes) {
            sampled = true;
            f.atSample();
        }
        if (size >= want)
            break;
        if (size != lastSize) {
            lastSize = size;
            deadline = nowNs() + kStalledNs;
        } else if (nowNs() > deadline) {
            f.timedOut = true;
            break;
        }
        ::poll(nullptr, 0, f.pollMs);
    }
    f.endNs = nowNs();
    if (f.atEnd)
        f.atEnd();
}

std::uint64_t wholeBlocks(std::uint64_t bytes)
{
    return bytes / 128 * 128;
}

// ------------------------------------------------------------ the program

void pumpFor(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
}

template <class Pred> bool pumpUntil(Pred pred, int ms)
{
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        if (t.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return true;
}

QString lineText(std::uint32_t seq)
{
    const std::string l = makeLine(seq);
    return QString::fromLatin1(l.data(), qsizetype(kLineBytes - 2));
}

std::string callgrindFile(Reader reader);

RunResult runProgram(const RunPlan &plan)
{
    RunResult r;
    r.reader = Reader::Program;
    Pty pty;
    const std::string file = newFile();

    auto form = std::make_unique<TForm8>();
    Form8 = form.get();
    form->show();
    pumpUntil([&] { return form->windowHandle() && form->windowHandle()->isExposed(); }, 5000);
    pumpFor(100);

    std::vector<std::pair<std::uint32_t, std::int64_t>> shown;
    if (plan.latency) {
        shown.reserve(std::size_t(plan.rate * plan.seconds) + 16);
        QAbstractItemModel *model = form->ListBox1->model();
        QObject::connect(model, &QAbstractItemModel::rowsInserted, form.get(),
                         [&shown, model](const QModelIndex &, int first, int last) {
                             const std::int64_t now = nowNs();
                             for (int row = first; row <= last; ++row) {
                                 const QString t = model->index(row, 0).data().toString();
                                 const std::int64_t seq = parseSeq(t.toStdString());
                                 if (seq >= 0)
                                     shown.emplace_back(std::uint32_t(seq), now);
                             }
                         });
    }

    // The three choices and Start, through the window's own handlers.
    form->ComboBox1->setTextQuietly(QString::fromStdString(pty.path()));
    form->ComboBox2->setTextQuietly(QStringLiteral("115200"));
    form->SaveDialog1->FileName = QString::fromStdString(file);
    form->ComboBox1Change(nullptr);
    form->Button2Click(nullptr);
    if (!T || !form->panelText().startsWith(QStringLiteral("Data lagret i "))) {
        r.error = "the capture did not start: " + form->panelText().toStdString();
        form.reset();
        Form8 = nullptr;
        return r;
    }
    if (plan.sampleLines || plan.firstLineBytes) {
        std::ofstream("/proc/self/clear_refs") << "5"; // the peak from here on
    }
    r.rssBefore = residentKiB("self");
    g_sync = plan.sync;
    const std::uint64_t syncsBefore = g_syncs;
    const std::int64_t syncNsBefore = g_syncNs;

    // Repaints of the list, and how late a 10 ms timer comes: the window's
    // cost per frame, and whether it answers.
    struct Frames : QObject {
        int *count;
        bool eventFilter(QObject *, QEvent *e) override
        {
            if (e->type() == QEvent::Paint)
                ++*count;
            return false;
        }
    } frames;
    frames.count = &r.frames;
    form->ListBox1->viewport()->installEventFilter(&frames);
    QTimer ticker;
    std::int64_t lastTick = nowNs();
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const std::int64_t now = nowNs();
        r.worstGapMs = std::max(r.worstGapMs, double(now - lastTick) / 1e6 - 10);
        lastTick = now;
    });
    ticker.start(10);

    const std::uint64_t extra = plan.firstLineBytes ? plan.firstLineBytes + 2 : 0;
    Follow f;
    f.target = [extra](std::uint64_t bytes) { return wholeBlocks(bytes + extra); };
    f.sampleBytes = plan.sampleLines * kLineBytes;
    f.pollMs = plan.pollMs;
    f.atSample = [&] { r.rssAtSample = residentKiB("self"); };
    clockid_t uiClock;
    pthread_getcpuclockid(pthread_self(), &uiClock);
    auto uiCpuNs = [uiClock] {
        timespec ts{};
        clock_gettime(uiClock, &ts);
        return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
    };
    std::int64_t cpuEnd = 0, followerCpu = 0, uiEnd = 0;
    f.atEnd = [&] {
        if (plan.callgrind)
            CALLGRIND_DUMP_STATS_AT("pace run");
        cpuEnd = processCpuNs();
        uiEnd = uiCpuNs();
        followerCpu = threadCpuNs();
        r.rssAtEnd = residentKiB("self");
    };

    QEventLoop loop;
    if (plan.callgrind)
        CALLGRIND_ZERO_STATS;
    const std::int64_t cpuStart = processCpuNs();
    const std::int64_t uiStart = uiCpuNs();
    std::thread follower([&] {
        // The long line first, whole, from this thread: the window's own
        // thread must stay free to show how it answers meanwhile.
        if (plan.firstLineBytes)
            pty.write(std::string(plan.firstLineBytes, 'x') + "\r\n");
        const Child writer = spawn(writerArgs(plan), "", "", pty.masterFd(), true);
        follow(writer, file, f);
        QMetaObject::invokeMethod(
            &loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
    });
    loop.exec();
    follower.join();
    r.w = f.report;
    r.error = f.error;
    r.timedOut = f.timedOut;
    r.seconds = double(f.endNs - r.w.startNs) / 1e9;
    r.cpu = double(cpuEnd - cpuStart - followerCpu) / 1e9;
    r.uiCpu = double(uiEnd - uiStart) / 1e9;
    r.peak = residentKiB("self", "VmHWM:");
    r.syncs = g_syncs - syncsBefore;
    r.syncMs = double(g_syncNs - syncNsBefore) / 1e6;
    ticker.stop();
    form->ListBox1->viewport()->removeEventFilter(&frames);

    // Stopp ends the capture after the line in hand: wait until the worker
    // has handed over the last line sent, then Stopp and the next line.
    if (r.w.last >= 0) {
        const QString lastSent = lineText(std::uint32_t(r.w.last));
        pumpUntil(
            [&] {
                const int n = form->ListBox1->count();
                return n > 0 && form->ListBox1->item(n - 1)->text() == lastSent;
            },
            60000);
    }
    const std::uint32_t sentinel = std::uint32_t(r.w.total);
    form->Button3Click(nullptr);
    pty.write(makeLine(sentinel));
    if (!pumpUntil([] { return T && T->harEndt(); }, 30000))
        r.error = "the capture did not end after Stopp";
    const QString last = lineText(sentinel);
    r.listOk = pumpUntil(
        [&] {
            const int n = form->ListBox1->count();
            return n > 0 && form->ListBox1->item(n - 1)->text() == last;
        },
        5000);
    if (r.listOk && form->ListBox1->count() > 0 && !plan.firstLineBytes) {
        // The top item is the first line received, whole.
        const QString first = form->ListBox1->item(0)->text();
        const std::int64_t seq = parseSeq(first.toStdString());
        r.listOk = seq >= 0 && first == lineText(std::uint32_t(seq));
    }
    form.reset();
    Form8 = nullptr;

    r.check = checkFile(file, r.w.total + 1, r.w.sent + 1, extra);
    g_sync = true;
    std::filesystem::remove(file);

    if (plan.latency) {
        std::map<std::uint32_t, std::int64_t> written(r.w.lastByteNs.begin(), r.w.lastByteNs.end());
        for (const auto &[seq, ns] : shown) {
            const auto it = written.find(seq);
            if (it != written.end())
                r.latencyMs.push_back(double(ns - it->second) / 1e6);
        }
    }
    return r;
}

// ------------------------------------------------------------ baselines

// Notes when each line's last byte is in the file (lines are all there, in
// order, in the pace runs).
class FileWatch {
public:
    explicit FileWatch(const std::string &path) : m_path(path)
    {
        m_fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        ::inotify_add_watch(m_fd, path.c_str(), IN_MODIFY);
        ::pipe2(m_stop, O_CLOEXEC);
        m_thread = std::thread([this] { run(); });
    }
    ~FileWatch() { stop(); }
    void stop()
    {
        if (!m_thread.joinable())
            return;
        ::write(m_stop[1], "x", 1);
        m_thread.join();
        ::close(m_fd);
        ::close(m_stop[0]);
        ::close(m_stop[1]);
    }
    std::vector<std::int64_t> completeNs; // index = line in the file

private:
    void run()
    {
        char buf[4096];
        for (;;) {
            pollfd p[2] = {{m_fd, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
            ::poll(p, 2, -1);
            if (p[1].revents)
                return;
            while (::read(m_fd, buf, sizeof buf) > 0) {
            }
            const std::int64_t now = nowNs();
            const std::uint64_t lines = fileSize(m_path) / kLineBytes;
            while (completeNs.size() < lines)
                completeNs.push_back(now);
        }
    }
    std::string m_path;
    int m_fd = -1;
    int m_stop[2] = {-1, -1};
    std::thread m_thread;
};

RunResult runBaseline(Reader reader, const RunPlan &plan)
{
    RunResult r;
    r.reader = reader;
    Pty pty;
    const std::string file = newFile();
    std::vector<std::string> argv =
        reader == Reader::Cat ? std::vector<std::string>{"/bin/cat"} : std::vector<std::string>{g_minimal};
    if (plan.callgrind)
        argv.insert(argv.begin(),
                    {"/usr/bin/valgrind", "--tool=callgrind", "--callgrind-out-file=" + callgrindFile(reader)});
    // Like `cat < /dev/pts/N > file`: the child opens both.
    const Child child = spawn(argv, pty.path(), file, -1, false);
    const std::string pid = std::to_string(child.pid);
    std::optional<FileWatch> watch;
    if (plan.latency)
        watch.emplace(file);

    Follow f;
    f.target = reader == Reader::Cat ? std::function<std::uint64_t(std::uint64_t)>([](std::uint64_t b) { return b; })
                                     : std::function<std::uint64_t(std::uint64_t)>(wholeBlocks);
    f.sampleBytes = plan.sampleLines * kLineBytes;
    f.pollMs = plan.pollMs;
    f.atSample = [&] { r.rssAtSample = residentKiB(pid); };
    std::int64_t cpuEnd = 0;
    f.atEnd = [&] {
        cpuEnd = childCpuNs(child.pid);
        r.rssAtEnd = residentKiB(pid);
    };
    const std::int64_t cpuStart = childCpuNs(child.pid);
    const Child writer = spawn(writerArgs(plan), "", "", pty.masterFd(), true);
    follow(writer, file, f);
    r.w = f.report;
    r.error = f.error;
    r.timedOut = f.timedOut;
    r.seconds = double(f.endNs - r.w.startNs) / 1e9;
    r.cpu = double(cpuEnd - cpuStart) / 1e9;

    // Not wait4's ru_maxrss: a spawned child inherits the parent's peak.
    r.peak = residentKiB(pid, "VmHWM:");
    // Under callgrind the reader must end by itself for its counts: a hang-up.
    if (plan.callgrind)
        pty.closeMaster();
    else
        ::kill(child.pid, SIGTERM);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    forgetChild(child.pid);
    if (watch)
        watch->stop();

    r.check = checkFile(file, r.w.total, r.w.sent);
    std::filesystem::remove(file);
    if (watch) {
        for (const auto &[seq, ns] : r.w.lastByteNs)
            if (seq < watch->completeNs.size())
                r.latencyMs.push_back(double(watch->completeNs[seq] - ns) / 1e6);
    }
    return r;
}

// Where callgrind leaves a reader's counts.
std::string callgrindFile(Reader reader)
{
    return g_dir + "/callgrind." + readerName(reader);
}

RunResult run(Reader reader, const RunPlan &plan)
{
    try {
        return reader == Reader::Program ? runProgram(plan) : runBaseline(reader, plan);
    } catch (const std::exception &e) {
        RunResult r;
        r.reader = reader;
        r.error = e.what();
        return r;
    }
}

// ------------------------------------------------------------ reporting

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const std::size_t i = std::min(v.size() - 1, std::size_t(p / 100.0 * double(v.size() - 1) + 0.5));
    return v[i];
}

std::string fmt(const char *f, double v)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, f, v);
    return buf;
}

std::string ratio(double a, double b)
{
    return b > 0 ? fmt("%.2fx", a / b) : std::string("n/a");
}

std::string problems(const RunResult &r)
{
    std::string s;
    if (!r.error.empty())
        s += " ERROR: " + r.error;
    if (r.timedOut)
        s += " TIMED OUT";
    if (!r.listOk)
        s += " LIST WRONG";
    return s;
}

struct Totals {
    Check check;
    bool failed = false;
    void add(const RunResult &r, bool counts)
    {
        if (!counts)
            return;
        check.lost += r.check.lost;
        check.damaged += r.check.damaged;
        check.duplicated += r.check.duplicated;
        failed = failed || !r.clean();
    }
};

std::string loadAverage()
{
    std::ifstream in("/proc/loadavg");
    std::string one, five;
    in >> one >> five;
    return one + " " + five;
}

// How late a 1 ms sleeper wakes on an idle moment: what the machine itself
// adds to every reader's gaps, and so to a pty overflowing.
std::string wakeJitter()
{
    std::vector<double> late;
    std::int64_t next = nowNs();
    for (int i = 0; i < 1000; ++i) {
        next += 1'000'000;
        const timespec ts{time_t(next / 1'000'000'000), long(next % 1'000'000'000)};
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
        late.push_back(double(nowNs() - next) / 1e6);
    }
    return fmt("%.2f", percentile(late, 99)) + " ms p99, " + fmt("%.2f", percentile(late, 100)) + " ms max";
}

std::string cpuModel()
{
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("model name", 0) == 0)
            return line.substr(line.find(':') + 2);
    return "unknown";
}

void usage()
{
    std::puts("seriellogg_bench [--only throughput,sync,keepup,latency,cpu,memory,hugeline,instructions] [--smoke]\n"
              "                 [--runs N] [--lines N] [--memory-lines N] [--dir DIR]\n"
              "                 [--reader seriellogg|cat|minimal]");
}

std::string checkText(const Check &c)
{
    return "lost " + fmtCount(double(c.lost)) + ", damaged " + fmtCount(double(c.damaged)) + ", duplicated " +
           fmtCount(double(c.duplicated));
}

int smoke()
{
    // Short runs of every kind of writer; only a damaged stream fails it.
    Totals totals;
    RunPlan block;
    block.lines = 100'000;
    for (Reader reader : {Reader::Program, Reader::Cat, Reader::Minimal}) {
        const RunResult r = run(reader, block);
        std::printf("smoke block %-10s %s lines/s, %s%s\n", readerName(reader), fmtCount(r.lps()).c_str(),
                    checkText(r.check).c_str(), problems(r).c_str());
        totals.add(r, true);
    }
    RunPlan rate;
    rate.mode = "rate";
    rate.rate = 20'000;
    rate.seconds = 1;
    const RunResult rr = run(Reader::Program, rate);
    std::printf("smoke rate  seriellogg %s sent, %s dropped by the writer, %s%s\n", fmtCount(double(rr.w.sent)).c_str(),
                fmtCount(double(rr.w.dropped)).c_str(), checkText(rr.check).c_str(), problems(rr).c_str());
    totals.add(rr, true);
    RunPlan pace;
    pace.mode = "pace";
    pace.rate = 11520.0 / kLineBytes;
    pace.seconds = 1;
    pace.latency = true;
    pace.pollMs = 10;
    const RunResult pr = run(Reader::Program, pace);
    std::printf("smoke pace  seriellogg %zu lines timed in the list, %s%s\n", pr.latencyMs.size(),
                checkText(pr.check).c_str(), problems(pr).c_str());
    totals.add(pr, true);
    std::printf("smoke: %s (%s)\n", totals.failed ? "FAILED" : "ok", checkText(totals.check).c_str());
    return totals.failed ? 1 : 0;
}

// The instruction count a callgrind output file reports, 0 when none.
std::uint64_t callgrindTotal(const std::string &path)
{
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("totals: ", 0) == 0 || line.rfind("summary: ", 0) == 0)
            return std::strtoull(line.c_str() + line.find(' ') + 1, nullptr, 10);
    return 0;
}

RunPlan pacePlan(double seconds)
{
    RunPlan s;
    s.mode = "pace";
    s.rate = 11520.0 / kLineBytes;
    s.seconds = seconds;
    s.pollMs = 20;
    return s;
}

// The program's pace run, started under callgrind by instructionsPerLine,
// after a first line of `firstLineBytes` when that is not 0.
int callgrindPace(double seconds, std::size_t firstLineBytes)
{
    RunPlan s = pacePlan(seconds);
    s.callgrind = true;
    s.firstLineBytes = firstLineBytes;
    const RunResult r = run(Reader::Program, s);
    std::printf("lines %llu frames %d seconds %.2f%s\n", static_cast<unsigned long long>(r.w.sent), r.frames, r.seconds,
                r.clean() ? "" : problems(r).c_str());
    return r.clean() ? 0 : 1;
}

struct Counted {
    double lines = 0, frames = 0, seconds = 0, instructions = 0;
};

// The program's pace run under callgrind, counted from Start to its end
// (the writer runs natively).
Counted countProgram(double seconds, std::size_t firstLineBytes)
{
    const std::string out = callgrindFile(Reader::Program) + std::to_string(firstLineBytes);
    const Child child =
        spawn({"/usr/bin/valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, g_self, "--callgrind-pace",
               fmt("%.0f", seconds), "--first-line", std::to_string(firstLineBytes), "--dir", g_dir},
              "", "", -1, true);
    std::string report;
    char buf[4096];
    for (ssize_t n; (n = ::read(child.out, buf, sizeof buf)) > 0;)
        report.append(buf, std::size_t(n));
    ::close(child.out);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    forgetChild(child.pid);
    Counted c;
    std::sscanf(report.c_str(), "lines %lf frames %lf seconds %lf", &c.lines, &c.frames, &c.seconds);
    c.instructions = double(callgrindTotal(out + ".1"));
    return c;
}

// 7. Instructions per line and per frame at the 115200-baud pace, counted
// by callgrind, which the machine's load cannot skew.
void instructionsPerLine(const Options &o, const std::function<void(const std::string &, bool)> &verdict)
{
    if (::access("/usr/bin/valgrind", X_OK) != 0) {
        std::printf("7. instructions per line: valgrind is not installed (Debian package valgrind)\n");
        return;
    }
    const Counted plain = countProgram(o.paceSeconds, 0), longFirst = countProgram(o.paceSeconds, 100'000);
    // The baselines: whole processes under callgrind, fed the same way.
    std::map<Reader, double> baseline;
    for (Reader reader : {Reader::Cat, Reader::Minimal}) {
        RunPlan s = pacePlan(o.paceSeconds);
        s.callgrind = true;
        const RunResult r = run(reader, s);
        ::usleep(500'000); // callgrind writes its counts as the reader ends
        baseline[reader] = r.w.sent ? double(callgrindTotal(callgrindFile(reader))) / double(r.w.sent) : 0;
    }
    const auto per = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    const double frame = per(plain.instructions, plain.frames),
                 frameLong = per(longFirst.instructions, longFirst.frames);
    std::printf("7. instructions at the 115200-baud pace (callgrind, %.0f lines, %.1f frames a second under "
                "valgrind): per line seriellogg %s, cat %s, minimal %s; per frame %s, after a 100 kB first line %s "
                "(%+.1f%%)\n",
                plain.lines, per(plain.frames, plain.seconds), fmtCount(per(plain.instructions, plain.lines)).c_str(),
                fmtCount(baseline[Reader::Cat]).c_str(), fmtCount(baseline[Reader::Minimal]).c_str(),
                fmtCount(frame).c_str(), fmtCount(frameLong).c_str(),
                frame > 0 ? 100.0 * (frameLong / frame - 1) : 0.0);
    verdict(fmt("instructions per frame after a 100 kB line %+.1f%% (<=10%%)",
                frame > 0 ? 100.0 * (frameLong / frame - 1) : 0.0),
            frameLong <= 1.1 * frame);
    std::fflush(stdout);
}

int full(const Options &o)
{
    Totals totals;
    std::vector<std::string> verdicts;
    auto verdict = [&](const std::string &what, bool ok) { verdicts.push_back(what + (ok ? " PASS" : " MISS")); };
    const std::vector<Reader> &all = o.readers;

    // 1. Throughput, and with it 4a: CPU per million lines at full speed.
    if (o.want("throughput") || o.want("cpu")) {
        RunPlan s;
        s.lines = o.lines;
        std::map<Reader, std::vector<double>> lps, cpu, ui;
        Check check;
        for (int i = 0; i < o.runs; ++i) {
            for (Reader reader : all) {
                const RunResult r = run(reader, s);
                lps[reader].push_back(r.lps());
                cpu[reader].push_back(r.cpu / (double(r.w.sent) / 1e6));
                ui[reader].push_back(r.uiCpu / (double(r.w.sent) / 1e6));
                totals.add(r, true);
                if (reader == Reader::Program) {
                    check.lost += r.check.lost;
                    check.damaged += r.check.damaged;
                    check.duplicated += r.check.duplicated;
                }
                if (!r.clean())
                    std::printf("   (%s run %d: %s%s)\n", readerName(reader), i + 1, checkText(r.check).c_str(),
                                problems(r).c_str());
            }
        }
        const double p = median(lps[Reader::Program]), c = median(lps[Reader::Cat]), m = median(lps[Reader::Minimal]);
        std::string runs;
        for (double v : lps[Reader::Program])
            runs += (runs.empty() ? "" : " ") + fmtCount(v);
        std::printf("1. throughput, %s lines, blocking writer: seriellogg %s lines/s (runs %s) = %s cat's %s, "
                    "%s minimal's %s; %s\n",
                    fmtCount(double(o.lines)).c_str(), fmtCount(p).c_str(), runs.c_str(), ratio(p, c).c_str(),
                    fmtCount(c).c_str(), ratio(p, m).c_str(), fmtCount(m).c_str(), checkText(check).c_str());
        verdict("throughput " + ratio(p, m) + " minimal's (>=0.8)", p >= 0.8 * m);
        verdict("lines lost/damaged/duplicated " + std::to_string(check.lost + check.damaged + check.duplicated),
                check.clean());
        const double pc = median(cpu[Reader::Program]), cc = median(cpu[Reader::Cat]),
                     mc = median(cpu[Reader::Minimal]);
        std::printf("4a. CPU per million lines at full speed: seriellogg %.3f s (UI thread %.3f s) = %s cat's "
                    "%.3f s, %s minimal's %.3f s\n",
                    pc, median(ui[Reader::Program]), ratio(pc, cc).c_str(), cc, ratio(pc, mc).c_str(), mc);
        verdict("CPU/Mlines " + ratio(pc, mc) + " minimal's (<=1.5)", pc <= 1.5 * mc);
        std::fflush(stdout);
    }

    // 4c. What making the file durable costs at full speed: runs long
    // enough for several syncs, with and without, taking turns.
    if (o.want("sync") && o.hasProgram()) {
        RunPlan s;
        s.lines = o.syncLines;
        std::vector<double> lps[2], cpu[2], syncs, syncMs;
        for (int i = 0; i < o.runs; ++i) {
            for (const bool sync : {true, false}) {
                RunPlan plan = s;
                plan.sync = sync;
                const RunResult r = run(Reader::Program, plan);
                totals.add(r, true);
                if (!r.clean())
                    std::printf("   (seriellogg %s fdatasync, run %d: %s%s)\n", sync ? "with" : "without", i + 1,
                                checkText(r.check).c_str(), problems(r).c_str());
                lps[sync].push_back(r.lps());
                cpu[sync].push_back(r.cpu / (double(r.w.sent) / 1e6));
                if (sync && r.seconds > 0 && r.syncs > 0) {
                    syncs.push_back(double(r.syncs) / r.seconds);
                    syncMs.push_back(r.syncMs / double(r.syncs));
                }
            }
        }
        const double with = median(lps[1]), without = median(lps[0]);
        std::printf("4c. what fdatasync costs at full speed (%s lines): %s lines/s with it, %s without (%+.1f%%); CPU "
                    "per million lines %.3f s with, %.3f s without; %.1f fdatasync calls a second, each %.1f ms\n",
                    fmtCount(double(o.syncLines)).c_str(), fmtCount(with).c_str(), fmtCount(without).c_str(),
                    100.0 * (with / without - 1), median(cpu[1]), median(cpu[0]), median(syncs), median(syncMs));
        verdict(fmt("throughput with fdatasync %+.1f%% (>=-5%%)", 100.0 * (with / without - 1)),
                with >= 0.95 * without);
        std::fflush(stdout);
    }

    // 2. Keeping up without flow control.
    if (o.want("keepup")) {
        for (double rate : {4300.0, 20000.0, 200000.0}) {
            RunPlan s;
            s.mode = "rate";
            s.rate = rate;
            s.seconds = o.keepUpSeconds;
            s.pollMs = 5;
            std::map<Reader, std::vector<double>> drops;
            for (int i = 0; i < o.runs; ++i) {
                for (Reader reader : all) {
                    const RunResult r = run(reader, s);
                    drops[reader].push_back(double(r.w.dropped));
                    totals.add(r, true);
                    if (!r.clean())
                        std::printf("   (%s run %d: %s%s)\n", readerName(reader), i + 1, checkText(r.check).c_str(),
                                    problems(r).c_str());
                }
            }
            auto list = [&](Reader r) {
                std::string out;
                for (double d : drops[r])
                    out += (out.empty() ? "" : " ") + fmtCount(d);
                return out.empty() ? std::string("-") : out + " (median " + fmtCount(median(drops[r])) + ")";
            };
            std::printf("2. keeping up at %s lines/s for %.0f s, lines the writer could not hand over: seriellogg %s "
                        "| cat %s | minimal %s\n",
                        fmtCount(rate).c_str(), o.keepUpSeconds, list(Reader::Program).c_str(),
                        list(Reader::Cat).c_str(), list(Reader::Minimal).c_str());
            if (rate < 100000 && !drops[Reader::Program].empty()) {
                const double worst = *std::max_element(drops[Reader::Program].begin(), drops[Reader::Program].end());
                std::string runs;
                for (double d : drops[Reader::Program])
                    runs += (runs.empty() ? "" : " ") + fmtCount(d);
                verdict("drops at " + fmtCount(rate) + "/s " + runs + " (cat " + fmtCount(median(drops[Reader::Cat])) +
                            ")",
                        worst == 0);
            }
            std::fflush(stdout);
        }
    }

    // 3. Latency, and 4b: the CPU share at the 115200-baud pace. A few
    // wake-ups a second cost very differently from one run to the next on a
    // shared machine, so every reader runs o.runs times and the medians count.
    if (o.want("latency") || o.want("cpu")) {
        RunPlan s;
        s.mode = "pace";
        s.rate = 11520.0 / kLineBytes;
        s.seconds = o.paceSeconds;
        s.pollMs = 20;
        std::map<Reader, std::vector<double>> latency, share, uiShare;
        std::vector<double> shareNoSync, frameUs, frameUsLong, framesPerSecond, syncsPerSecond;
        const auto perFrameUs = [](const RunResult &r) { return r.frames ? 1e6 * r.uiCpu / r.frames : 0.0; };
        for (int i = 0; i < o.runs; ++i) {
            if (o.hasProgram()) {
                RunPlan without = s;
                without.sync = false;
                RunPlan longFirst = s;
                longFirst.firstLineBytes = 100'000;
                for (const RunPlan &plan : {without, longFirst}) {
                    const RunResult r = run(Reader::Program, plan);
                    totals.add(r, true);
                    if (!r.clean())
                        std::printf("   (seriellogg %s, run %d: %s%s)\n",
                                    plan.sync ? "after a 100 kB line" : "without fdatasync", i + 1,
                                    checkText(r.check).c_str(), problems(r).c_str());
                    if (r.seconds > 0 && !plan.sync)
                        shareNoSync.push_back(100.0 * r.cpu / r.seconds);
                    if (plan.firstLineBytes)
                        frameUsLong.push_back(perFrameUs(r));
                }
            }
            for (Reader reader : all) {
                // The program's lines are timed in its list, for free. A
                // baseline's are timed by watching its file, and waking the
                // watcher would be charged to the baseline: one short run is
                // watched, the others only measured.
                RunPlan plan = s;
                plan.latency = reader == Reader::Program || i == 0;
                if (reader != Reader::Program)
                    plan.seconds = i == 0 ? std::min(s.seconds, 5.0) : s.seconds / 2;
                const RunResult r = run(reader, plan);
                totals.add(r, true);
                if (!r.clean())
                    std::printf("   (%s run %d: %s%s)\n", readerName(reader), i + 1, checkText(r.check).c_str(),
                                problems(r).c_str());
                latency[reader].insert(latency[reader].end(), r.latencyMs.begin(), r.latencyMs.end());
                if ((reader == Reader::Program || i > 0 || o.runs == 1) && r.seconds > 0) {
                    share[reader].push_back(100.0 * r.cpu / r.seconds);
                    uiShare[reader].push_back(100.0 * r.uiCpu / r.seconds);
                }
                if (reader == Reader::Program && r.seconds > 0) {
                    frameUs.push_back(perFrameUs(r));
                    framesPerSecond.push_back(r.frames / r.seconds);
                    syncsPerSecond.push_back(double(r.syncs) / r.seconds);
                }
            }
        }
        auto lat = [&](Reader r, double p) { return percentile(latency[r], p); };
        const double p50 = lat(Reader::Program, 50), p99 = lat(Reader::Program, 99);
        std::printf("3. latency at 11,520 bytes/s (%s lines timed in %d runs of %.0f s): last byte written -> line "
                    "in the list: median %.2f ms, p99 %.2f ms, max %.2f ms | into the file: cat %.3f / %.3f ms, "
                    "minimal %.2f / %.2f ms (median / p99)\n",
                    fmtCount(double(latency[Reader::Program].size())).c_str(), o.runs, s.seconds, p50, p99,
                    lat(Reader::Program, 100), lat(Reader::Cat, 50), lat(Reader::Cat, 99), lat(Reader::Minimal, 50),
                    lat(Reader::Minimal, 99));
        verdict(fmt("latency p99 %.1f ms (<=100)", p99), p99 <= 100);
        const double ps = median(share[Reader::Program]), cs = median(share[Reader::Cat]),
                     ms = median(share[Reader::Minimal]);
        std::string runs;
        for (double v : share[Reader::Program])
            runs += (runs.empty() ? "" : " ") + fmt("%.2f%%", v);
        std::printf("4b. CPU at the 115200-baud pace: seriellogg %.2f%% of a core (runs %s; window included, UI "
                    "thread %.2f%%) = %s cat's %.2f%%, %s minimal's %.2f%%\n",
                    ps, runs.c_str(), median(uiShare[Reader::Program]), ratio(ps, cs).c_str(), cs,
                    ratio(ps, ms).c_str(), ms);
        verdict("CPU at 115200 " + ratio(ps, cs) + " cat's (<=3x)", ps <= 3 * cs);
        if (o.hasProgram()) {
            const double pn = median(shareNoSync), f = median(frameUs), fl = median(frameUsLong);
            std::printf("4c. what fdatasync costs at the 115200-baud pace: %.2f%% of a core with it, %.2f%% without "
                        "(%+.2f points); %.1f fdatasync calls a second\n",
                        ps, pn, ps - pn, median(syncsPerSecond));
            verdict(fmt("CPU with fdatasync %+.2f points (<=0.2)", ps - pn), ps - pn <= 0.2);
            // As information: on a shared machine a frame's CPU time swings
            // more than this; section 7 counts its instructions instead.
            std::printf("4d. the window per frame at the 115200-baud pace: %.0f us of its thread's CPU, %.1f frames "
                        "a second; after a 100 kB first line %.0f us (%+.1f%%)\n",
                        f, median(framesPerSecond), fl, f > 0 ? 100.0 * (fl / f - 1) : 0.0);
        }
        std::fflush(stdout);
    }

    // 5. Memory.
    if (o.want("memory")) {
        RunPlan s;
        s.lines = o.memoryLines;
        s.sampleLines = 100'000;
        s.pollMs = 2;
        std::map<Reader, RunResult> res;
        for (Reader reader : all) {
            res[reader] = run(reader, s);
            totals.add(res[reader], true);
            if (!res[reader].clean())
                std::printf("   (%s: %s%s)\n", readerName(reader), checkText(res[reader].check).c_str(),
                            problems(res[reader]).c_str());
        }
        auto growth = [&](Reader r) { return double(res[r].rssAtEnd - res[r].rssAtSample); };
        const RunResult &p = res[Reader::Program];
        std::printf("5. memory over %s lines: seriellogg peak %s KiB (cat %s, minimal %s), growth 100,000 -> %s "
                    "lines %s KiB (RSS %s -> %s; cat %s KiB, minimal %s KiB)\n",
                    fmtCount(double(o.memoryLines)).c_str(), fmtCount(double(p.peak)).c_str(),
                    fmtCount(double(res[Reader::Cat].peak)).c_str(),
                    fmtCount(double(res[Reader::Minimal].peak)).c_str(), fmtCount(double(o.memoryLines)).c_str(),
                    fmtCount(growth(Reader::Program)).c_str(), fmtCount(double(p.rssAtSample)).c_str(),
                    fmtCount(double(p.rssAtEnd)).c_str(), fmtCount(growth(Reader::Cat)).c_str(),
                    fmtCount(growth(Reader::Minimal)).c_str());
        verdict("memory growth " + fmtCount(growth(Reader::Program)) + " KiB (<1024)", growth(Reader::Program) < 1024);
        std::fflush(stdout);
    }

    // 6. A 50 MB line: the file gets it whole, the window keeps answering,
    // and memory stays within a few times the line.
    if (o.want("hugeline") && o.hasProgram()) {
        RunPlan s;
        s.mode = "pace";
        s.rate = 11520.0 / kLineBytes;
        s.seconds = 5;
        s.pollMs = 20;
        s.firstLineBytes = 50'000'000;
        const RunResult r = run(Reader::Program, s);
        totals.add(r, true);
        const double growth = double(r.peak - r.rssBefore) * 1024 / double(s.firstLineBytes);
        std::printf("6. a 50 MB line, then 5 s at the 115200-baud pace: the window's longest pause %.0f ms; peak "
                    "memory %s KiB, %.2f times the line above the %s KiB before; %s%s\n",
                    r.worstGapMs, fmtCount(double(r.peak)).c_str(), growth, fmtCount(double(r.rssBefore)).c_str(),
                    checkText(r.check).c_str(), problems(r).c_str());
        verdict(fmt("window pause with a 50 MB line %.0f ms (<=100)", r.worstGapMs), r.worstGapMs <= 100);
        verdict(fmt("memory for a 50 MB line %.2fx (<5)", growth), growth < 5);
        std::fflush(stdout);
    }

    // 7. Instructions per line at the 115200-baud pace, counted by callgrind,
    // which the machine's load cannot skew. Only when asked for: it runs
    // everything under valgrind.
    if (o.only.count("instructions"))
        instructionsPerLine(o, verdict);

    std::string summary;
    for (const std::string &v : verdicts)
        summary += (summary.empty() ? "" : "; ") + v;
    std::printf("summary: %s; all runs' lines %s%s; load at the end %s\n", summary.c_str(),
                checkText(totals.check).c_str(), totals.failed ? " -- LINES WRONG" : "", loadAverage().c_str());
    return totals.failed ? 1 : 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--writer") == 0)
        return writerMain(argc, argv);
    double callgrindSeconds = 0;
    std::size_t callgrindFirstLine = 0;

    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage();
                std::exit(64);
            }
            return argv[++i];
        };
        if (a == "--smoke") {
            o.smoke = true;
        } else if (a == "--only") {
            std::string list = value();
            for (std::size_t at = 0; at <= list.size();) {
                const std::size_t comma = std::min(list.find(',', at), list.size());
                o.only.insert(list.substr(at, comma - at));
                at = comma + 1;
            }
        } else if (a == "--runs") {
            o.runs = std::max(1, std::atoi(value().c_str()));
        } else if (a == "--lines") {
            o.lines = std::strtoull(value().c_str(), nullptr, 10);
        } else if (a == "--memory-lines") {
            o.memoryLines = std::strtoull(value().c_str(), nullptr, 10);
        } else if (a == "--reader") {
            const std::string which = value();
            o.readers = {which == "cat" ? Reader::Cat : which == "minimal" ? Reader::Minimal : Reader::Program};
        } else if (a == "--dir") {
            o.dir = value();
        } else if (a == "--callgrind-pace") {
            callgrindSeconds = std::atof(value().c_str());
        } else if (a == "--first-line") {
            callgrindFirstLine = std::strtoull(value().c_str(), nullptr, 10);
        } else {
            usage();
            return a == "--help" || a == "-h" ? 0 : 64;
        }
    }

    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return 2;
    g_self.assign(self, std::size_t(n));
    g_minimal = std::filesystem::path(g_self).parent_path() / "seriellogg_minreader";

    // As the program starts: the locale's code page, no death by SIGPIPE or
    // a file-size limit.
    std::setlocale(LC_ALL, "");
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);

    std::string base = o.dir.empty() ? std::filesystem::temp_directory_path().string() : o.dir;
    std::string tmpl = base + "/seriellogg_bench.XXXXXX";
    if (!::mkdtemp(tmpl.data())) {
        std::fprintf(stderr, "cannot make a folder in %s\n", base.c_str());
        return 2;
    }
    g_dir = tmpl;
    std::snprintf(g_cleanDir, sizeof g_cleanDir, "%s", g_dir.c_str());
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    QApplication app(argc, argv);
    comport::registerComPort();
    if (callgrindSeconds > 0) {
        const int rc = callgrindPace(callgrindSeconds, callgrindFirstLine);
        std::filesystem::remove_all(g_dir);
        return rc;
    }

    std::printf("seriellogg_bench: %ld cores, %s, code page %s, files in %s, load %s%s\n",
                ::sysconf(_SC_NPROCESSORS_ONLN), cpuModel().c_str(), ::nl_langinfo(CODESET), base.c_str(),
                loadAverage().c_str(), o.smoke ? "" : (", 1 ms sleeper late by " + wakeJitter()).c_str());
    std::fflush(stdout);
    const int rc = o.smoke ? smoke() : full(o);
    std::filesystem::remove_all(g_dir);
    return rc;
}
