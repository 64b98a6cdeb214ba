// The handoff from the workers to the list: the queue itself, and the
// trimming as the window does it.
#include "Linjekoe.h"
#include "Unit8.h"
#include "codepage.h"

#include <QListWidget>
#include <QTest>

#include <algorithm>
#include <memory>
#include <random>
#include <thread>

namespace {

using Liste = std::vector<std::string>;

// The list as appending and trimming line by line leaves it.
void enKomGangen(Liste &liste, const std::string &linje, int ant_linjer)
{
    liste.push_back(linje);
    while (static_cast<int>(liste.size()) > ant_linjer && liste.size() > 1)
        liste.erase(liste.begin() + 1);
}

// The lines as the list shows them: read in the locale's code page, each
// byte that is no text there as "�".
QStringList somTekst(const Liste &liste)
{
    platform::CodePage tegnsett(platform::systemCodePage());
    QStringList out;
    for (const auto &l : liste) {
        std::u16string tekst;
        tegnsett.decode(l, tekst);
        visUkjenteByte(tekst);
        out << QString::fromStdU16String(tekst);
    }
    return out;
}

QStringList vist(const TForm8 &form)
{
    QStringList out;
    for (int i = 0; i < form.ListBox1->count(); ++i)
        out << form.ListBox1->item(i)->text();
    return out;
}

// One batch as the workers hand it over and the window shows it.
void vis(TForm8 &form, const Liste &nye)
{
    for (const auto &l : nye)
        form.linjekoe()->leggTil(l);
    form.visLinjer();
}

} // namespace

class TestLinjekoe : public QObject {
    Q_OBJECT

    std::unique_ptr<TForm8> form; // never shown: its list is all that counts

private slots:
    void init() { form = std::make_unique<TForm8>(); }
    void cleanup() { form.reset(); }

    // The list keeps its first line and the latest ant_linjer - 1, whether
    // the lines come one by one or several to a batch.
    void trimming_data()
    {
        QTest::addColumn<int>("grense");
        QTest::addColumn<QList<int>>("partier");     // lines of A..E per batch
        QTest::addColumn<QStringList>("etterHvert"); // the list after each batch
        QTest::newRow("limit 3, line by line")
            << 3 << QList<int>{1, 1, 1, 1, 1} << QStringList{"A", "A B", "A B C", "A C D", "A D E"};
        QTest::newRow("limit 3, two and three") << 3 << QList<int>{2, 3} << QStringList{"A B", "A D E"};
        QTest::newRow("limit 3, three and two") << 3 << QList<int>{3, 2} << QStringList{"A B C", "A D E"};
        QTest::newRow("limit 3, all at once") << 3 << QList<int>{5} << QStringList{"A D E"};
        QTest::newRow("limit 4, one and four") << 4 << QList<int>{1, 4} << QStringList{"A", "A C D E"};
        QTest::newRow("limit 5 keeps all") << 5 << QList<int>{2, 3} << QStringList{"A B", "A B C D E"};
        QTest::newRow("limit 1 keeps only the first line ever")
            << 1 << QList<int>{1, 1, 1, 1, 1} << QStringList{"A", "A", "A", "A", "A"};
        QTest::newRow("limit 1, in batches") << 1 << QList<int>{2, 3} << QStringList{"A", "A"};
        QTest::newRow("limit 0 ends the trimming at the first line")
            << 0 << QList<int>{1, 1, 1, 1, 1} << QStringList{"A", "A", "A", "A", "A"};
        QTest::newRow("limit 0, all at once") << 0 << QList<int>{5} << QStringList{"A"};
        QTest::newRow("negative limit as well")
            << -2 << QList<int>{1, 1, 1, 1, 1} << QStringList{"A", "A", "A", "A", "A"};
    }
    void trimming()
    {
        QFETCH(int, grense);
        QFETCH(QList<int>, partier);
        QFETCH(QStringList, etterHvert);
        form->ant_linjer = grense;
        const Liste linjer{"A", "B", "C", "D", "E"};
        auto neste = linjer.begin();
        for (int i = 0; i < partier.size(); ++i) {
            const Liste parti(neste, neste + partier[i]);
            neste += partier[i];
            vis(*form, parti);
            QCOMPARE(vist(*form).join(' '), etterHvert[i]);
        }
    }

    // After any sequence of batches and limits, the list is what appending
    // and trimming line by line gives; lines as devices send them.
    void batchesMatchLineByLine()
    {
        std::mt19937 rng(20261215);
        int teller = 0;
        const auto linje = [&teller] {
            const int n = teller++;
            switch (n % 5) {
            case 0:
                return std::string();
            case 1:
                // binary, Latin-1
                return std::string{'\0', char(n % 256), '\xff'};
            default:
                return std::to_string(n);
            }
        };
        for (int runde = 0; runde < 2000; ++runde) {
            form->ListBox1->clear();
            Liste forventet;
            for (int parti = 0; parti < 6; ++parti) {
                form->ant_linjer = std::uniform_int_distribution(-1, 8)(rng);
                const int antall = std::uniform_int_distribution(1, 12)(rng);
                Liste nye;
                for (int i = 0; i < antall; ++i)
                    nye.push_back(linje());
                for (const auto &l : nye)
                    enKomGangen(forventet, l, form->ant_linjer);
                vis(*form, nye);
                QCOMPARE(vist(*form), somTekst(forventet));
            }
        }
    }

    // More lines at once than the queue holds: the window still shows the
    // very first and the latest.
    void floodKeepsFirstAndLatest()
    {
        form->ant_linjer = 18;
        Liste linjer;
        for (int i = 0; i < 3 * int(TLinjekoe::kMaksLinjer); ++i)
            linjer.push_back(std::to_string(i));
        vis(*form, linjer);
        Liste forventet{linjer.front()};
        forventet.insert(forventet.end(), linjer.end() - 17, linjer.end());
        QCOMPARE(vist(*form), somTekst(forventet));
        vis(*form, {"neste"});
        forventet.erase(forventet.begin() + 1);
        forventet.push_back("neste");
        QCOMPARE(vist(*form), somTekst(forventet));
    }

    void queueKeepsFirstAndLatest()
    {
        TLinjekoe koe;
        const int antall = int(TLinjekoe::kMaksLinjer) + 500;
        for (int i = 0; i < antall; ++i)
            koe.leggTil(std::to_string(i));
        TLinjekoe::Parti parti = koe.hent();
        QCOMPARE(parti.linjer.size(), TLinjekoe::kMaksLinjer + 1);
        QCOMPARE(parti.linjer.front(), std::string("0"));
        QCOMPARE(parti.linjer[1], std::to_string(antall - int(TLinjekoe::kMaksLinjer)));
        QCOMPARE(parti.linjer.back(), std::to_string(antall - 1));
        QVERIFY(koe.hent().linjer.empty());
    }

    // The window is woken once by what arrives until it takes it, never
    // by nothing, never once it has detached; nothing is lost between two
    // threads.
    void wakesOnlyAWaitingWindow()
    {
        TLinjekoe koe;
        std::atomic<int> vekket{0};
        koe.settVekker([&] { ++vekket; });
        koe.leggTil("1");
        koe.leggTil("2");
        koe.meldStatus({1, TLinjekoe::Status::Underveis, "borte"});
        QCOMPARE(vekket.load(), 1);
        TLinjekoe::Parti parti = koe.hent();
        QCOMPARE(parti.linjer.size(), std::size_t(2));
        QCOMPARE(parti.statuser.size(), std::size_t(1));
        QVERIFY(koe.hent().linjer.empty());
        QCOMPARE(vekket.load(), 1);
        koe.leggTil("3");
        koe.leggTil("4");
        QCOMPARE(vekket.load(), 2);
        QCOMPARE(koe.hent().linjer.size(), std::size_t(2));
        koe.meldStatus({1, TLinjekoe::Status::Underveis, "borte"});
        QCOMPARE(vekket.load(), 3);
        QCOMPARE(koe.hent().statuser.size(), std::size_t(1));
        QVERIFY(koe.hent().statuser.empty());
        koe.settVekker({});
        koe.leggTil("5");
        QCOMPARE(vekket.load(), 3);

        TLinjekoe par;
        constexpr int kAntall = 5000; // under the cap, so every line must arrive in order
        std::thread skriver([&] {
            for (int i = 0; i < kAntall; ++i)
                par.leggTil(std::to_string(i));
        });
        int neste = 0;
        while (neste < kAntall) {
            for (const auto &l : par.hent().linjer)
                QCOMPARE(l, std::to_string(neste++));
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
        std::string linje;
        int teller = 0;
        for (int runde = 0; runde < 40; ++runde) {
            const int antall = std::uniform_int_distribution(0, int(TLinjekoe::kMaksLinjer) + 300)(rng);
            for (int i = 0; i < antall; ++i, ++teller) {
                QVERIFY(linje.empty());
                linje += std::to_string(teller);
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
            std::string l;
            for (int i = 0; i < kAntall; ++i) {
                l.assign(1 + i % 3, char(i));
                par.overta(l);
            }
        });
        int neste = 0;
        while (neste < kAntall) {
            TLinjekoe::Parti p = par.hent();
            for (const auto &l : p.linjer) {
                QCOMPARE(l, std::string(1 + neste % 3, char(neste)));
                ++neste;
            }
            par.gjenbruk(std::move(p.linjer));
        }
        skriver.join();
    }

    // A worker's batch handed over at once leaves the queue as the same lines
    // one by one do, however many of them the window will never see.
    void batchMatchesOneByOne()
    {
        std::mt19937 rng(11);
        for (int runde = 0; runde < 30; ++runde) {
            TLinjekoe enkeltvis, samlet;
            int teller = 0;
            for (int parti = 0; parti < 5; ++parti) {
                const std::size_t grense = 2 * TLinjekoe::kMaksLinjer + 3;
                const std::size_t antall = std::uniform_int_distribution<std::size_t>(0, grense)(rng) >> (rng() % 12);
                std::vector<std::string> linjer;
                for (std::size_t i = 0; i < antall; ++i)
                    linjer.push_back(std::to_string(teller++));
                for (const std::string &l : linjer)
                    enkeltvis.leggTil(l);
                samlet.overta(linjer, linjer.size());
                QVERIFY(std::all_of(linjer.begin(), linjer.end(), [](const std::string &l) { return l.empty(); }));
                if (rng() % 2)
                    QVERIFY(enkeltvis.hent().linjer == samlet.hent().linjer);
            }
            QVERIFY(enkeltvis.hent().linjer == samlet.hent().linjer);
        }
    }

    // The room kept for lines shrinks back once a burst is over, and a long
    // line's room is not handed to the worker again.
    void roomGoesBackAfterABurst()
    {
        TLinjekoe koe;
        std::string linje;
        for (std::size_t i = 0; i < TLinjekoe::kMaksLinjer; ++i) {
            linje.assign(500, 'x');
            koe.overta(linje);
        }
        TLinjekoe::Parti burst = koe.hent();
        koe.gjenbruk(std::move(burst.linjer));
        QVERIFY(koe.ledigRom() >= 500 * TLinjekoe::kMaksLinjer);
        for (int frame = 0; frame < 3; ++frame) {
            linje.assign(10, 'y');
            koe.overta(linje);
            koe.gjenbruk(koe.hent().linjer);
        }
        QVERIFY2(koe.ledigRom() <= 100 * 1000, qPrintable(QString::number(koe.ledigRom())));

        linje.assign(1500, 'z');
        koe.overta(linje);
        koe.gjenbruk(koe.hent().linjer);
        for (int i = 0; i < 200; ++i) {
            linje.assign(1, 'a');
            koe.overta(linje);
            QVERIFY2(linje.capacity() <= 1024, qPrintable(QString::number(linje.capacity())));
        }
    }
};

QTEST_MAIN(TestLinjekoe)
#include "tst_linjekoe.moc"
