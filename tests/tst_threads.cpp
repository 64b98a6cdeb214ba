// What two threads share, with the standard library alone, so that a thread
// checker sees only our code: the handoff to the window, the serial
// component read on one thread and closed from another, and the text file's
// lock between a writing capture and the check.
#include "Linjekoe.h"
#include "comport.h"
#include "exceptions.h"
#include "pseudoterminal.h"
#include "textfile.h"

#include <atomic>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

int passed = 0, failed = 0;

void check(bool ok, const char *what)
{
    if (ok) {
        ++passed;
    } else {
        ++failed;
        std::printf("FAIL: %s\n", what);
    }
}

// Two workers hand lines over while the window takes them: each worker's
// lines arrive in order, the last ones always, and nothing more than fits.
void handoff()
{
    TLinjekoe koe;
    std::atomic<int> wakes{0};
    koe.settVekker([&] { ++wakes; });
    constexpr int kLines = 100000;
    std::vector<std::thread> workers;
    for (char id : {'a', 'b'})
        workers.emplace_back([&koe, id] {
            for (int i = 0; i < kLines; ++i)
                koe.leggTil(id + std::to_string(i));
        });
    std::atomic<bool> stop{false};
    bool ordered = true, bounded = true;
    int lastA = -1, lastB = -1, seen = 0;
    std::thread window([&] {
        auto take = [&] {
            TLinjekoe::Parti p = koe.hent();
            bounded = bounded && p.linjer.size() <= TLinjekoe::kMaksLinjer + 1;
            for (const auto &l : p.linjer) {
                int &last = l[0] == 'a' ? lastA : lastB;
                const int n = std::stoi(l.substr(1));
                ordered = ordered && n > last;
                last = n;
                ++seen;
            }
        };
        while (!stop)
            take();
        take();
    });
    for (auto &w : workers)
        w.join();
    stop = true;
    window.join();
    check(ordered, "handoff keeps each worker's order");
    check(bounded, "handoff stays bounded");
    // The bound is on all workers together: the one that ends first may see
    // its last lines pushed out by the other's, but the very last arrives.
    check(lastA == kLines - 1 || lastB == kLines - 1, "handoff delivers the latest line");
    check(seen > 0 && wakes > 0, "handoff wakes the window");
    koe.settVekker({});
}

// A window that sleeps until woken, and after each batch comes back by itself
// until it finds nothing: however the worker's lines fall between its
// steps, it is never left asleep with a line waiting.
void wakeNeverLost()
{
    TLinjekoe koe;
    std::mutex m;
    std::condition_variable cv;
    bool woken = false;
    koe.settVekker([&] {
        std::lock_guard lock(m);
        woken = true;
        cv.notify_one();
    });
    constexpr int kLines = 20000;
    std::thread worker([&] {
        for (int i = 0; i < kLines; ++i) {
            koe.leggTil(std::to_string(i));
            if (i % 7 == 0)
                std::this_thread::sleep_for(std::chrono::microseconds(i % 50));
        }
    });
    int last = -1;
    bool lost = false;
    while (last < kLines - 1 && !lost) {
        {
            std::unique_lock lock(m);
            lost = !cv.wait_for(lock, std::chrono::seconds(10), [&] { return woken; });
            woken = false;
        }
        for (;;) {
            TLinjekoe::Parti p = koe.hent();
            if (p.linjer.empty())
                break;
            last = std::stoi(p.linjer.back());
            std::this_thread::yield();
        }
    }
    worker.join();
    check(!lost && last == kLines - 1, "a window between batches is woken for the next line");
    koe.settVekker({});
}

// A reader waits in ReadString while lines stream in; Close from another
// thread wakes it, and what had arrived comes back in order before failure.
void componentClosedFromAnotherThread()
{
    Pty pty;
    auto port = comport::makeComPort();
    port->Set_Device(std::u16string(pty.path().begin(), pty.path().end()));
    port->Set_BaudRate(115200);
    port->Open();
    int32_t error = -1;
    port->Get_LastError(&error);
    check(error == 0, "component opens the pseudo-terminal");
    std::atomic<bool> stop{false};
    std::thread device([&] {
        for (int i = 0; !stop; ++i)
            pty.write("line " + std::to_string(i) + "\n");
    });
    bool ordered = true;
    std::atomic<int> lines{0};
    std::thread reader([&] {
        std::u16string line;
        while (port->ReadString(&line) >= 0) {
            const std::u16string expected = u"line " + [&] {
                const std::string n = std::to_string(lines.load());
                return std::u16string(n.begin(), n.end());
            }();
            // The last one may be the part of a line that had arrived.
            ordered = ordered && (line == expected || expected.rfind(line, 0) == 0);
            ++lines;
        }
    });
    while (lines < 1000)
        std::this_thread::yield();
    port->Close();
    reader.join();
    // Nobody reads the port now: drain it so the device's last write ends.
    stop = true;
    ::fcntl(pty.slaveFd(), F_SETFL, O_NONBLOCK);
    std::atomic<bool> joined{false};
    std::thread drain([&] {
        char sink[4096];
        while (!joined)
            if (::read(pty.slaveFd(), sink, sizeof sink) <= 0)
                std::this_thread::yield();
    });
    device.join();
    joined = true;
    drain.join();
    check(ordered && lines >= 1000, "component hands back lines in order until closed");
}

// A folder of the test's own, so that two runs at once do not share a file;
// removed with everything in it. Empty (and failed) when none can be made.
struct TempFolder {
    std::string path = (std::filesystem::temp_directory_path() / "tst_threads.XXXXXX").string();
    TempFolder()
    {
        if (!::mkdtemp(path.data())) {
            check(false, "a temporary folder can be made");
            path.clear();
        }
    }
    ~TempFolder()
    {
        if (!path.empty())
            std::filesystem::remove_all(path);
    }
};

// While a capture writes, the check's rewrite is refused and changes nothing.
void fileHeldWhileWritten()
{
    const TempFolder folder;
    if (folder.path.empty())
        return;
    const std::string path = folder.path + "/capture.csv";
    platform::TextFile capture;
    capture.assign(path, "UTF-8");
    capture.rewrite();
    capture.close();
    capture.append();
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    std::thread writer([&] {
        while (!stop || written < 1000) {
            capture.writeLine(u"data");
            ++written;
        }
    });
    while (written == 0)
        std::this_thread::yield();
    int refused = 0;
    for (int i = 0; i < 200; ++i) {
        platform::TextFile check;
        check.assign(path, "UTF-8");
        try {
            check.rewrite();
        } catch (const platform::EInOutError &e) {
            refused += e.ErrorCode == 32;
        }
    }
    stop = true;
    writer.join();
    capture.close();
    check(refused == 200, "the check is refused while a capture writes");
    check(std::filesystem::file_size(path) % 6 == 0 && std::filesystem::file_size(path) > 0,
          "the file holds whole lines only");
}

// A file synced on its own thread while lines go on being written to it,
// and closed while a sync may be under way: every line is there.
void syncedWhileWritten()
{
    const TempFolder folder;
    if (folder.path.empty())
        return;
    const std::string path = folder.path + "/synced.csv";
    platform::TextFile file;
    file.assign(path, "UTF-8");
    file.rewrite();
    int lines = 0, syncs = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < end) {
        file.writeLine(u"synced line");
        ++lines;
        if (const auto left = file.untilSync(); left && left->count() == 0) {
            file.sync();
            ++syncs;
        }
    }
    file.close();
    check(syncs >= 1, "a sync comes due while lines are written");
    check(std::filesystem::file_size(path) == std::uintmax_t(lines) * 13, "the synced file holds every line");
}

} // namespace

int main()
{
    std::setlocale(LC_ALL, "");
    handoff();
    wakeNeverLost();
    componentClosedFromAnotherThread();
    fileHeldWhileWritten();
    syncedWhileWritten();
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
