#include "Linjekoe.h"

#include <algorithm>

void TLinjekoe::settVekker(std::function<void()> vekker)
{
    std::unique_lock lock(m_mutex);
    m_vekker = std::move(vekker);
    m_vekket = false;
    vekk(lock);
}

void TLinjekoe::leggTil(std::string linje)
{
    overta(linje);
}

void TLinjekoe::overta(std::string &linje)
{
    overta(std::span(&linje, 1));
}

void TLinjekoe::overta(std::vector<std::string> &linjer, std::size_t antall)
{
    overta(std::span(linjer.data(), antall));
}

void TLinjekoe::overta(std::span<std::string> linjer)
{
    if (linjer.empty())
        return;
    // Only the lines that can be kept: the first, and the batch's latest.
    for (std::size_t i = 0; i < linjer.size(); ++i)
        if (i == 0 || i + kMaksLinjer >= linjer.size())
            forkort(linjer[i]);
    {
        std::unique_lock lock(m_mutex);
        auto &venter = m_venter.linjer;
        std::size_t forste = 0; // of the batch, the first that is kept
        const auto leggBak = [&](std::string &linje) {
            venter.push_back(std::move(linje));
            if (!m_ledige.empty()) {
                linje = std::move(m_ledige.back());
                m_ledige.pop_back();
            }
        };
        if (venter.empty())
            leggBak(linjer[forste++]);
        // What the latest kMaksLinjer push out goes at once, in one piece,
        // its room kept for the lines to come: at full speed most lines are
        // never shown.
        const std::size_t nye = linjer.size() - forste;
        const std::size_t over =
            std::min(venter.size() - 1 + nye - std::min(venter.size() - 1 + nye, kMaksLinjer), venter.size() - 1);
        for (std::size_t i = 1; i <= over; ++i)
            m_ledige.push_back(std::move(venter[i]));
        venter.erase(venter.begin() + 1, venter.begin() + 1 + static_cast<std::ptrdiff_t>(over));
        forste += nye > kMaksLinjer ? nye - kMaksLinjer : 0;
        for (std::size_t i = forste; i < linjer.size(); ++i)
            leggBak(linjer[i]);
        vekk(lock);
    }
    for (std::string &ledig : linjer) {
        // Assigning an empty string would keep the room.
        if (ledig.capacity() > kMaksLedigRom)
            std::string().swap(ledig);
        ledig.clear();
    }
}

void TLinjekoe::gjenbruk(std::deque<std::string> brukte)
{
    const std::size_t behov = std::max(brukte.size(), kMinLedige);
    std::unique_lock lock(m_mutex);
    // The larger set is kept whole and the smaller moved in, up to what this
    // batch needed; what is left is freed after the unlock.
    if (m_ledige.size() < brukte.size())
        std::swap(m_ledige, brukte);
    while (!brukte.empty() && m_ledige.size() < behov) {
        m_ledige.push_back(std::move(brukte.back()));
        brukte.pop_back();
    }
    while (m_ledige.size() > behov) {
        brukte.push_back(std::move(m_ledige.back()));
        m_ledige.pop_back();
    }
}

std::size_t TLinjekoe::ledigRom()
{
    std::unique_lock lock(m_mutex);
    std::size_t rom = 0;
    for (const std::string &l : m_ledige)
        rom += l.capacity();
    return rom;
}

void TLinjekoe::meldStatus(Status status)
{
    std::unique_lock lock(m_mutex);
    m_venter.statuser.push_back(std::move(status));
    vekk(lock);
}

TLinjekoe::Parti TLinjekoe::hent()
{
    std::unique_lock lock(m_mutex);
    Parti parti;
    std::swap(parti, m_venter);
    m_vekket = false;
    return parti;
}

void TLinjekoe::vekk(std::unique_lock<std::mutex> &)
{
    // Called with the lock held, so a detached window is never woken.
    if (m_vekket || !m_vekker)
        return;
    if (m_venter.linjer.empty() && m_venter.statuser.empty())
        return;
    m_vekket = true;
    m_vekker();
}

void forkort(std::string &linje)
{
    if (linje.size() <= TLinjekoe::kMaksByte)
        return;
    std::string kort(linje, 0, TLinjekoe::kMaksByte);
    linje = std::move(kort);
}

void forkort(std::u16string &linje)
{
    if (linje.size() <= TLinjekoe::kMaksTegn)
        return;
    std::size_t n = TLinjekoe::kMaksTegn;
    if (linje[n - 1] >= 0xD800 && linje[n - 1] < 0xDC00)
        --n; // not half a character
    std::u16string kort;
    kort.reserve(n + 1);
    kort.assign(linje, 0, n);
    kort += u'\u2026';
    linje = std::move(kort);
}

void visUkjenteByte(std::u16string &linje)
{
    // A low surrogate after a high one is half of a character, not a byte.
    bool etterHoy = false;
    for (char16_t &c : linje) {
        const bool hoy = c >= 0xD800 && c < 0xDC00;
        if (c >= 0xDC80 && c <= 0xDCFF && !etterHoy)
            c = u'\uFFFD';
        etterHoy = hoy;
    }
}

Trimming beregnTrimming(int antall, int nye, int ant_linjer)
{
    Trimming t;
    const int grense = std::max(ant_linjer, 1);
    if (antall + nye <= grense)
        return t;
    // Once trimmed, the list is its first item and the last grense-1 of all.
    const int haleStart = antall + nye - (grense - 1);
    if (antall == 0) {
        t.beholdForste = true;
        t.forsteNye = std::max(haleStart, 1);
    } else {
        t.fjernTil = std::min(haleStart, antall);
        t.forsteNye = std::max(haleStart - antall, 0);
    }
    return t;
}
