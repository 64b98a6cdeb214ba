// The list's rows: a long row is handed to the toolkit cut short, and must
// look exactly as the toolkit draws it whole.
#include "listbox.h"

#include <QApplication>
#include <QListWidget>
#include <QTest>

#include <functional>

namespace {

// The same fixed height, without the cut.
class WholeRows : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QSize sizeHint(const QStyleOptionViewItem &, const QModelIndex &) const override { return {1, 13}; }
};

enum class Look { Plain, Disabled, Unshaped, RightToLeft };

template <class Rows> QImage drawn(const QString &text, int width, Look look = Look::Plain)
{
    QListWidget list;
    list.setItemDelegate(new Rows(&list));
    list.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list.resize(width, 60);
    list.addItems({text, "short"});
    if (look == Look::Disabled)
        list.setEnabled(false);
    if (look == Look::Unshaped) {
        QFont font = list.font();
        font.setStyleStrategy(QFont::PreferNoShaping);
        list.setFont(font);
    }
    if (look == Look::RightToLeft)
        list.setLayoutDirection(Qt::RightToLeft);
    return list.grab().toImage();
}

} // namespace

class TestListBox : public QObject {
    Q_OBJECT
private slots:
    void longRowsLookTheSame_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("width");
        QTest::newRow("a long NMEA line") << QString(3000, 'x').replace(0, 6, "$GPGGA") << 300;
        QTest::newRow("narrow characters") << QString(2000, '.') << 300;
        QTest::newRow("wide characters") << QString(2000, QChar(0x6E29)) << 300;
        QTest::newRow("pairs across the cut") << QString::fromUtf8("🙂").repeated(1500) << 300;
        QTest::newRow("zero-width characters first") << QString(400, QChar(0x200B)) + QString(2000, 'y') << 300;
        QTest::newRow("combining marks") << QString("e\u0301").repeated(1500) << 300;
        QTest::newRow("a row just too long") << QString(60, 'm') << 300;
        QTest::newRow("a wide list") << QString(2000, 'w') << 1800;
    }
    void longRowsLookTheSame()
    {
        QFETCH(QString, text);
        QFETCH(int, width);
        const QImage cut = drawn<platform::ListBoxRows>(text, width);
        const QImage whole = drawn<WholeRows>(text, width);
        QVERIFY(cut == whole);
    }

    // Rows that fit, drawn without the style's help, in the colours, fonts
    // and directions a list can have.
    void plainRowsLookTheSame_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<Look>("look");
        const QString nmea = "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47";
        QTest::newRow("NMEA") << nmea << Look::Plain;
        QTest::newRow("NMEA, the list disabled") << nmea << Look::Disabled;
        QTest::newRow("NMEA, the window's font") << nmea << Look::Unshaped;
        QTest::newRow("NMEA, right to left") << nmea << Look::RightToLeft;
        QTest::newRow("Latin-1 and replacement characters")
            << QString::fromUtf8("Vekt: 12,5 g ± 0,1 – blåbær \xC3\xA6 �� ok") << Look::Unshaped;
        QTest::newRow("control characters") << QString::fromUtf16(u"a\0b\tc\x1B[0m\rd\ae", 14) << Look::Plain;
        QTest::newRow("Hebrew and digits") << QString::fromUtf8("שלום 123 עולם, abc") << Look::Plain;
        QTest::newRow("Arabic, right to left") << QString::fromUtf8("مرحبا بالعالم 42") << Look::RightToLeft;
        QTest::newRow("wide characters and emoji") << QString::fromUtf8("温度 23℃ 🙂 ok") << Look::Unshaped;
        QTest::newRow("combining marks") << QString("e\u0301a\u0308").repeated(5) << Look::Plain;
        QTest::newRow("one character") << QString("x") << Look::Plain;
    }
    void plainRowsLookTheSame()
    {
        QFETCH(QString, text);
        QFETCH(Look, look);
        const QImage mine = drawn<platform::ListBoxRows>(text, 800, look);
        const QImage whole = drawn<WholeRows>(text, 800, look);
        QVERIFY(mine == whole);
    }

    // Rows that move up as the list is trimmed, a row changed, a selected
    // one, another font: copied rows look exactly as the toolkit draws them.
    void copiedRowsLookTheSame()
    {
        QListWidget mine, toolkit;
        mine.setItemDelegate(new platform::ListBoxRows(&mine));
        toolkit.setItemDelegate(new WholeRows(&toolkit));
        const auto both = [&](const std::function<void(QListWidget &)> &change) {
            for (QListWidget *list : {&mine, &toolkit})
                change(*list);
        };
        both([](QListWidget &l) {
            l.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
            l.resize(300, 13 * 6 + 4);
            l.show();
        });
        QVERIFY(QTest::qWaitForWindowExposed(&mine) && QTest::qWaitForWindowExposed(&toolkit));
        const auto same = [&] { return mine.grab().toImage() == toolkit.grab().toImage(); };
        for (int i = 0; i < 12; ++i) {
            both([i](QListWidget &l) {
                l.addItem(QString("$GPGGA,%1,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47").arg(i));
                if (l.count() > 5)
                    delete l.takeItem(1);
            });
            QVERIFY2(same(), qPrintable(QString("after line %1").arg(i)));
        }
        // Only the rows of items still there are kept.
        QCOMPARE(static_cast<platform::ListBoxRows *>(mine.itemDelegate())->rowsKept(), 5);
        both([](QListWidget &l) { l.item(2)->setText("changed"); });
        QVERIFY(same());
        both([](QListWidget &l) { l.setCurrentRow(3); });
        QVERIFY(same());
        both([](QListWidget &l) {
            QFont font = l.font();
            font.setPointSize(font.pointSize() + 3);
            l.setFont(font);
        });
        QVERIFY(same());
    }
};

QTEST_MAIN(TestListBox)
#include "tst_listbox.moc"
