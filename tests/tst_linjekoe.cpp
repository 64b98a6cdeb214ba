// The handoff from the workers to the list: the queue itself, and the
// trimming as the window does it.
#include "Linjekoe.h"
#include "Unit8.h"

#include <QListWidget>
#include <QTest>

#include <memory>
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

QStringList somTekst(const Liste &liste)
{
    QStringList out;
    for (const auto &l : liste)
        out << QString::fromStdU16String(l);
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
        const Liste linjer{u"A", u"B", u"C", u"D", u"E"};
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
                return std::u16string();
            case 1:
                // binary, Latin-1; no surrogates, which the list shows otherwise
                return std::u16string{u'\0', char16_t(n % 0xD800), u'\xff'};
            default:
                return QString::number(n).toStdU16String();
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
            linjer.push_back(QString::number(i).toStdU16String());
        vis(*form, linjer);
        Liste forventet{linjer.front()};
        forventet.insert(forventet.end(), linjer.end() - 17, linjer.end());
        QCOMPARE(vist(*form), somTekst(forventet));
        vis(*form, {u"neste"});
        forventet.erase(forventet.begin() + 1);
        forventet.push_back(u"neste");
        QCOMPARE(vist(*form), somTekst(forventet));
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

    // The window is woken once by what arrives until it takes it, never
    // by nothing, never once it has detached; nothing is lost between two
    // threads.
    void wakesOnlyAWaitingWindow()
    {
        TLinjekoe koe;
        std::atomic<int> vekket{0};
        koe.settVekker([&] { ++vekket; });
        koe.leggTil(u"1");
        koe.leggTil(u"2");
        koe.meldStatus({1, TLinjekoe::Status::Underveis, "borte"});
        QCOMPARE(vekket.load(), 1);
        TLinjekoe::Parti parti = koe.hent();
        QCOMPARE(parti.linjer.size(), std::size_t(2));
        QCOMPARE(parti.statuser.size(), std::size_t(1));
        QVERIFY(koe.hent().linjer.empty());
        QCOMPARE(vekket.load(), 1);
        koe.leggTil(u"3");
        koe.leggTil(u"4");
        QCOMPARE(vekket.load(), 2);
        QCOMPARE(koe.hent().linjer.size(), std::size_t(2));
        koe.meldStatus({1, TLinjekoe::Status::Underveis, "borte"});
        QCOMPARE(vekket.load(), 3);
        QCOMPARE(koe.hent().statuser.size(), std::size_t(1));
        QVERIFY(koe.hent().statuser.empty());
        koe.settVekker({});
        koe.leggTil(u"5");
        QCOMPARE(vekket.load(), 3);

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

    // The room kept for lines shrinks back once a burst is over, and a long
    // line's room is not handed to the worker again.
    void roomGoesBackAfterABurst()
    {
        TLinjekoe koe;
        std::u16string linje;
        for (std::size_t i = 0; i < TLinjekoe::kMaksLinjer; ++i) {
            linje.assign(500, u'x');
            koe.overta(linje);
        }
        TLinjekoe::Parti burst = koe.hent();
        koe.gjenbruk(std::move(burst.linjer));
        QVERIFY(koe.ledigRom() >= 500 * TLinjekoe::kMaksLinjer);
        for (int frame = 0; frame < 3; ++frame) {
            linje.assign(10, u'y');
            koe.overta(linje);
            koe.gjenbruk(koe.hent().linjer);
        }
        QVERIFY2(koe.ledigRom() <= 100 * 1000, qPrintable(QString::number(koe.ledigRom())));

        linje.assign(1500, u'z');
        koe.overta(linje);
        koe.gjenbruk(koe.hent().linjer);
        for (int i = 0; i < 200; ++i) {
            linje.assign(1, u'a');
            koe.overta(linje);
            QVERIFY2(linje.capacity() <= 1024, qPrintable(QString::number(linje.capacity())));
        }
    }
};

QTEST_MAIN(TestLinjekoe)
#include "tst_linjekoe.moc"
