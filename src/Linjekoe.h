// The one place where capture workers hand lines to the window.
//
// Workers never wait for the window: they add lines here at the port's pace.
// The window takes everything at once when it is ready. What the list could
// never show is dropped on the way: a batch keeps its first line (it becomes
// the list's top item when the list is empty) and its latest kMaksLinjer.
// Lines are the bytes the device sent, in the locale's code page: the window
// reads as text only those it shows. A line longer than a row could ever
// show arrives cut short (forkort).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

class TLinjekoe {
public:
    // More lines than any screen can show.
    static constexpr std::size_t kMaksLinjer = 8192;
    // More characters than any row can show: the file gets every line whole,
    // the list no more than this of one.
    static constexpr std::size_t kMaksTegn = 2000;
    // The bytes of more than kMaksTegn characters in any code page, where a
    // character takes four bytes at most.
    static constexpr std::size_t kMaksByte = 4 * (kMaksTegn + 1);

    // A text (UTF-8) for the status bar about one recording.
    struct Status {
        enum Slag {
            Underveis, // where the lines go, or what it waits for
            Stoppet,   // it ended by itself, with every line it received
            Tap,       // it ended by itself and lost lines: told whichever recording it is
        };
        std::uint64_t opptak = 0; // which recording it is about
        Slag slag = Underveis;
        std::string tekst;
    };
    struct Parti {
        std::deque<std::string> linjer;
        std::vector<Status> statuser; // in the order given
    };

    // Called (from a worker's thread) when something arrives for a window
    // that waits to be woken. An empty function detaches the window.
    void settVekker(std::function<void()> vekker);

    void leggTil(std::string linje);
    // As leggTil, but `linje` is left empty with the room of a line the
    // window has used, so a worker that reads into it again need not allocate.
    void overta(std::string &linje);
    // The first `antall` of `linjer`, in order, as overta does each: a
    // worker hands over a batch of lines under one lock.
    void overta(std::vector<std::string> &linjer, std::size_t antall);
    // For the status bar: a capture that ended by itself, or one whose port
    // went away or came back.
    void meldStatus(Status status);

    // Everything waiting, in the order received; what arrives next wakes
    // the window again, once, however much arrives before it comes back.
    Parti hent();
    // Hands the lines of a batch back once shown, as room for new ones. No
    // more room is kept than the batch needed: after a burst the room goes
    // back as the pace drops.
    void gjenbruk(std::deque<std::string> brukte);
    // Bytes of room kept for lines to come.
    std::size_t ledigRom();

private:
    void overta(std::span<std::string> linjer);
    void vekk(std::unique_lock<std::mutex> &lock);

    // A line longer than this does not keep its room for the next one.
    static constexpr std::size_t kMaksLedigRom = 1024;
    // Room for this many lines is kept however slow the pace.
    static constexpr std::size_t kMinLedige = 64;

    std::mutex m_mutex;
    Parti m_venter;
    std::deque<std::string> m_ledige; // room for lines, from the window
    bool m_vekket = false;
    std::function<void()> m_vekker;
};

// At most TLinjekoe::kMaksByte bytes of a line, as it goes to the window; a
// long line's room is given back.
void forkort(std::string &linje);
// At most TLinjekoe::kMaksTegn characters of a line and then "…", as the
// list shows it.
void forkort(std::u16string &linje);
// Each byte the code page could not decode (kept for the file as
// U+DC80..U+DCFF) as U+FFFD, as the list shows it.
void visUkjenteByte(std::u16string &linje);

// How appending `nye` lines one by one to a list of `antall` items, trimming it
// to `ant_linjer` after each (the second item removed while too long, the
// first never), ends: the items at positions 1 .. fjernTil-1 go, the first new
// line is kept when the list was empty, and the new lines from index
// forsteNye on are appended.
struct Trimming {
    int fjernTil = 1;
    bool beholdForste = false;
    int forsteNye = 0;
};
Trimming beregnTrimming(int antall, int nye, int ant_linjer);
