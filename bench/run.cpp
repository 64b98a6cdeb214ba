// One run: the real window on the offscreen platform, the real serial
// component on a pseudo-terminal, the real output file and handoff to the
// list, or one of two baselines fed the same way: cat, and the minimal
// reader beside this file.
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
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// What making the file durable costs: the program's calls to fdatasync land
// here, in this binary, and are switched off for the runs without it.
std::atomic<bool> g_sync{true};
std::atomic<std::uint64_t> g_syncs{0};
std::atomic<std::int64_t> g_syncNs{0}; // spent waiting in them

} // namespace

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

namespace bench {

std::string g_self;
std::string g_dir;

namespace {

std::string g_minimal;
int g_fileCounter = 0;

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
    if (s.mode == "line")
        return {g_self, "--writer", "line", std::to_string(s.lineBytes)};
    return {g_self, "--writer", s.mode, std::to_string(s.rate), std::to_string(s.seconds)};
}

std::uint64_t fileSize(const std::string &path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? std::uint64_t(st.st_size) : 0;
}

// Bytes a process has written so far, from /proc/PID/io (0 when unknown).
std::uint64_t bytesWrittenBy(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    std::uint64_t value = 0;
    while (in >> key >> value)
        if (key == "wchar:")
            return value;
    return 0;
}

// Follows a run from the writer's start until the file holds what the
// reader must have written by then (`target` of the bytes sent).
struct Follow {
    std::function<std::uint64_t(std::uint64_t)> target;
    std::function<void()> atSample, atEnd;
    std::uint64_t sampleBytes = 0;
    int pollMs = 1;
    std::int64_t sizeEveryNs = 0; // how often to note the file's size while the writer writes
    // results
    std::vector<std::pair<std::int64_t, std::uint64_t>> sizes;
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
    // A reader that has stopped is given up on once neither the file nor,
    // while it runs, the writer has moved for this long (its missing lines
    // then count as lost).
    constexpr std::int64_t kStalledNs = 30'000'000'000LL;
    std::int64_t nextSize = 0, nextLook = 0, deadline = nowNs() + kStalledNs;
    std::uint64_t lastSize = 0, lastWritten = 0;
    bool stalled = false;
    // The writer answers only when it is done.
    while (!eof) {
        pollfd p{writer.out, POLLIN, 0};
        ::poll(&p, 1, f.pollMs);
        const std::int64_t now = nowNs();
        if (f.sizeEveryNs > 0 && now >= nextSize) {
            f.sizes.emplace_back(now, fileSize(file));
            nextSize = now + f.sizeEveryNs;
        }
        if (!stalled && now >= nextLook) {
            nextLook = now + 1'000'000'000;
            const std::uint64_t size = fileSize(file), written = bytesWrittenBy(writer.pid);
            if (size != lastSize || written != lastWritten) {
                lastSize = size;
                lastWritten = written;
                deadline = now + kStalledNs;
            } else if (now > deadline) {
                stalled = true;
                ::kill(writer.pid, SIGKILL);
            }
        }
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
    if (stalled) {
        f.error = "the writer stalled for 30 s with " + fmtCount(double(lastWritten)) + " bytes written, " +
                  fmtCount(double(lastSize)) + " in the file";
        f.timedOut = true;
        f.endNs = nowNs();
        return;
    }
    if (!f.report.ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        f.error = "the device writer failed";
        f.endNs = nowNs();
        return;
    }
    const std::uint64_t want = f.target(f.report.sent * kLineBytes);
    lastSize = 0;
    deadline = nowNs() + kStalledNs;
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
    form->SaveDialog1->Choose(QString::fromStdString(file));
    form->ComboBox1Change(nullptr);
    form->Button2Click(nullptr);
    if (!T || !form->panelText().startsWith(QStringLiteral("Data lagret i "))) {
        r.error = "the capture did not start: " + form->panelText().toStdString();
        form.reset();
        Form8 = nullptr;
        return r;
    }
    if (plan.sampleLines || plan.firstLineBytes || plan.lineBytes || plan.peak) {
        // What an earlier run freed but kept resident would hide a growth.
        if (plan.lineBytes || plan.peak)
            ::malloc_trim(0);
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

    // Bytes in the file before the numbered lines.
    const std::uint64_t extra = plan.firstLineBytes ? plan.firstLineBytes + 2 : plan.lineBytes ? plan.lineBytes + 2 : 0;
    Follow f;
    f.target = [extra](std::uint64_t bytes) { return wholeBlocks(bytes + extra); };
    f.sampleBytes = plan.sampleLines * kLineBytes;
    f.pollMs = plan.pollMs;
    f.sizeEveryNs = plan.lineBytes ? 5'000'000 : 0;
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
            callgrindDump();
        cpuEnd = processCpuNs();
        uiEnd = uiCpuNs();
        followerCpu = threadCpuNs();
        r.rssAtEnd = residentKiB("self");
    };

    QEventLoop loop;
    if (plan.callgrind)
        callgrindZero();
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
    r.fileSizes = std::move(f.sizes);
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
    if (r.listOk && plan.lineBytes) {
        // The list keeps the start of a long line, and says there is more.
        constexpr std::size_t kShown = 2000;
        std::string start(std::size_t(std::min<std::uint64_t>(kShown, plan.lineBytes)), '\0');
        makeLongLine(0, start.data(), start.size());
        QString want = QString::fromLatin1(start.data(), qsizetype(start.size()));
        if (plan.lineBytes > kShown)
            want += QChar(0x2026);
        r.listOk = form->ListBox1->count() == 2 && form->ListBox1->item(0)->text() == want;
    } else if (r.listOk && form->ListBox1->count() > 0 && !plan.firstLineBytes) {
        // The top item is the first line received, whole.
        const QString first = form->ListBox1->item(0)->text();
        const std::int64_t seq = parseSeq(first.toStdString());
        r.listOk = seq >= 0 && first == lineText(std::uint32_t(seq));
    }
    form.reset();
    Form8 = nullptr;

    r.check = checkFile(file, r.w.total + 1, r.w.sent + 1, extra);
    if (plan.lineBytes) {
        r.lineFault = checkLongLine(file, plan.lineBytes);
        ++(r.lineFault.empty() ? r.check.valid : r.check.damaged);
    }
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

} // namespace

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

RunPlan pacePlan(double seconds)
{
    RunPlan s;
    s.mode = "pace";
    s.rate = 11520.0 / kLineBytes;
    s.seconds = seconds;
    s.pollMs = 20;
    return s;
}

bool prepareRuns(const std::string &base)
{
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return false;
    g_self.assign(self, std::size_t(n));
    g_minimal = std::filesystem::path(g_self).parent_path() / "seriellogg_minreader";

    std::string tmpl = base + "/seriellogg_bench.XXXXXX";
    if (!::mkdtemp(tmpl.data())) {
        std::fprintf(stderr, "cannot make a folder in %s\n", base.c_str());
        return false;
    }
    g_dir = tmpl;
    std::snprintf(g_cleanDir, sizeof g_cleanDir, "%s", g_dir.c_str());
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    return true;
}

void finishRuns()
{
    std::filesystem::remove_all(g_dir);
}

} // namespace bench
