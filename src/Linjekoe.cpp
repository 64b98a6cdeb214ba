#include "Linjekoe.h"

#include <algorithm>

void TLinjekoe::settVekker(std::function<void()> vekker)
{
    std::unique_lock lock(m_mutex);
    m_vekker = std::move(vekker);
    m_vekket = false;
    vekk(lock);
}

void TLinjekoe::leggTil(std::u16string linje)
{
    std::unique_lock lock(m_mutex);
    auto &linjer = m_venter.linjer;
    if (linjer.size() >= kMaksLinjer + 1)
        linjer.erase(linjer.begin() + 1);
    linjer.push_back(std::move(linje));
    vekk(lock);
}

void TLinjekoe::meldStopp(std::string melding)
{
    std::unique_lock lock(m_mutex);
    m_venter.stoppmeldinger.push_back(std::move(melding));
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
    if (m_venter.linjer.empty() && m_venter.stoppmeldinger.empty())
        return;
    m_vekket = true;
    m_vekker();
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
