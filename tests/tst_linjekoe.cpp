// The handoff from the workers to the list, without a window.
#include "Linjekoe.h"

#include <QTest>

#include <random>
#include <thread>

namespace {

using Liste = std::vector<std::u16string>;

// The list as appending and trimming line by line leaves it.
void enKomGangen(Liste &liste, const std::u16string &linje, int ant_linjer)
{
    liste.push_back(linje);
    while (static_cast<int>(liste.size()) > ant_linjer && liste.size() > 1)
        liste.erase(liste.begin() + 1);
}

void iEttParti(Liste &liste, const Liste &nye, int ant_linjer)
{
    const Trimming t = beregnTrimming(static_cast<int>(liste.size()), static_cast<int>(nye.size()), ant_linjer);
    if (t.fjernTil > 1)
        liste.erase(liste.begin() + 1, liste.begin() + t.fjernTil);
    if (t.beholdForste)
        liste.push_back(nye.front());
    liste.insert(liste.end(), nye.begin() + t.forsteNye, nye.end());
}

QStringList somTekst(const Liste &liste)
{
    QStringList out;
    for (const auto &l : liste)
        out << QString::fromStdU16String(l);
    return out;
}

} // namespace

class TestLinjekoe : public QObject {
    Q_OBJECT
private slots:
    void trimmingLineByLine_data()
    {
        QTest::addColumn<int>("grense");
        QTest::addColumn<QStringList>("etterHver");
        QTest::newRow("limit 3 keeps the first and the two latest")
            << 3 << QStringList{"A", "A B", "A B C", "A C D", "A D E"};
        QTest::newRow("limit 1 keeps only the first line ever")
            << 1 << QStringList{"A", "A", "A", "A", "A"};
        QTest::newRow("limit 0 ends the trimming at the first line")
            << 0 << QStringList{"A", "A", "A", "A", "A"};
        QTest::newRow("negative limit as well") << -2 << QStringList{"A", "A", "A", "A", "A"};
    }
    void trimmingLineByLine()
    {
        QFETCH(int, grense);
        QFETCH(QStringList, etterHver);
        Liste liste;
        const Liste linjer{u"A", u"B", u"C", u"D", u"E"};
        for (std::size_t i = 0; i < linjer.size(); ++i) {
            iEttParti(liste, {linjer[i]}, grense);
            QCOMPARE(somTekst(liste).join(' '), etterHver[static_cast<int>(i)]);
        }
    }

    // After any sequence of batches and limits, the list is what appending
    // and trimming line by line gives.
    void batchesMatchLineByLine()
    {
        std::mt19937 rng(20261215);
        for (int runde = 0; runde < 2000; ++runde) {
            Liste forventet, faktisk;
            int teller = 0;
            for (int parti = 0; parti < 6; ++parti) {
                const int grense = std::uniform_int_distribution(-1, 8)(rng);
                const int antall = std::uniform_int_distribution(1, 12)(rng);
                Liste nye;
                for (int i = 0; i < antall; ++i)
                    nye.push_back(std::u16string(1, char16_t(u'a' + teller++ % 26)));
                for (const auto &l : nye)
                    enKomGangen(forventet, l, grense);
                iEttParti(faktisk, nye, grense);
                QCOMPARE(somTekst(faktisk), somTekst(forventet));
            }
        }
    }

    void queueKeepsFirstAndLatest()
    {
        TLinjekoe koe;
        const int antall = int(TLinjekoe::kMaksLinjer) + 500;
        for (int i = 0; i < antall; ++i)
            koe.leggTil(QString::number(i).toStdU16String());
        TLinjekoe::Parti parti = koe.hent();
        QCOMPARE(parti.linjer.size(), TLinjekoe::kMaksLinjer + 1);
        QCOMPARE(QString::fromStdU16String(parti.linjer.front()), QString("0"));
        QCOMPARE(QString::fromStdU16String(parti.linjer[1]), QString::number(antall - int(TLinjekoe::kMaksLinjer)));
        QCOMPARE(QString::fromStdU16String(parti.linjer.back()), QString::number(antall - 1));
        QVERIFY(koe.hent().linjer.empty());
    }

    // The window is woken once while it waits, not while it comes back by
    // itself after a batch, never once it has detached; nothing is lost
    // between two threads.
    void wakesOnlyAWaitingWindow()
    {
        TLinjekoe koe;
        std::atomic<int> vekket{0};
        koe.settVekker([&] { ++vekket; });
        koe.leggTil(u"1");
        koe.leggTil(u"2");
        koe.meldStopp("borte");
        QCOMPARE(vekket.load(), 1);
        TLinjekoe::Parti parti = koe.hent();
        QCOMPARE(parti.linjer.size(), std::size_t(2));
        QCOMPARE(parti.stoppmeldinger.size(), std::size_t(1));
        koe.leggTil(u"3");
        QCOMPARE(vekket.load(), 1);
        QCOMPARE(koe.hent().linjer.size(), std::size_t(1));
        QVERIFY(koe.hent().linjer.empty());
        koe.meldStopp("borte");
        QCOMPARE(vekket.load(), 2);
        QCOMPARE(koe.hent().stoppmeldinger.size(), std::size_t(1));
        QVERIFY(koe.hent().stoppmeldinger.empty());
        koe.settVekker({});
        koe.leggTil(u"4");
        QCOMPARE(vekket.load(), 2);

        TLinjekoe par;
        constexpr int kAntall = 5000; // under the cap, so every line must arrive in order
        std::thread skriver([&] {
            for (int i = 0; i < kAntall; ++i)
                par.leggTil(std::u16string(1, char16_t(i)));
        });
        int neste = 0;
        while (neste < kAntall) {
            for (const auto &l : par.hent().linjer)
                QCOMPARE(int(l[0]), neste++);
        }
        skriver.join();
    }

    // Handing lines over in place of a copy, with the window giving the room
    // of shown batches back, gives the window exactly what copies would: the
    // room comes back empty, never with an old line in it.
    void overtaMatchesLeggTil()
    {
        std::mt19937 rng(7);
        TLinjekoe kopi, overtatt;
        std::u16string linje;
        int teller = 0;
        for (int runde = 0; runde < 40; ++runde) {
            const int antall = std::uniform_int_distribution(0, int(TLinjekoe::kMaksLinjer) + 300)(rng);
            for (int i = 0; i < antall; ++i, ++teller) {
                QVERIFY(linje.empty());
                linje += QString::number(teller).toStdU16String();
                kopi.leggTil(linje);
                overtatt.overta(linje);
            }
            TLinjekoe::Parti a = kopi.hent(), b = overtatt.hent();
            QVERIFY(a.linjer == b.linjer);
            overtatt.gjenbruk(std::move(b.linjer));
        }

        TLinjekoe par;
        constexpr int kAntall = 5000; // under the cap, so every line must arrive in order
        std::thread skriver([&] {
            std::u16string l;
            for (int i = 0; i < kAntall; ++i) {
                l.assign(1 + i % 3, char16_t(i));
                par.overta(l);
            }
        });
        int neste = 0;
        while (neste < kAntall) {
            TLinjekoe::Parti p = par.hent();
            for (const auto &l : p.linjer) {
                QCOMPARE(l, std::u16string(1 + neste % 3, char16_t(neste)));
                ++neste;
            }
            par.gjenbruk(std::move(p.linjer));
        }
        skriver.join();
    }
};

QTEST_APPLESS_MAIN(TestLinjekoe)
#include "tst_linjekoe.moc"
