// The list's rows: a long row is handed to the toolkit cut short, and must
// look exactly as the toolkit draws it whole.
#include "listbox.h"

#include <QApplication>
#include <QListWidget>
#include <QTest>

namespace {

// The same fixed height, without the cut.
class WholeRows : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QSize sizeHint(const QStyleOptionViewItem &, const QModelIndex &) const override { return {1, 13}; }
};

template <class Rows> QImage drawn(const QString &text, int width)
{
    QListWidget list;
    list.setItemDelegate(new Rows(&list));
    list.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list.resize(width, 60);
    list.addItems({text, "short"});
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
};

QTEST_MAIN(TestListBox)
#include "tst_listbox.moc"
