// The list box's rows look exactly as the toolkit's own drawing makes them,
// whatever the text and the row's state, also when drawn again from the
// cache. Also run at scale 2 and with subpixel antialiasing.
#include "listbox.h"

#include <QDir>
#include <QListWidget>
#include <QTest>

namespace {

// The toolkit's own drawing at the same row height.
class ToolkitRows : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        return {QStyledItemDelegate::sizeHint(option, index).width(), 13};
    }
};

class List : public QListWidget {
public:
    using QListWidget::initViewItemOption;
};

std::unique_ptr<List> makeList(bool cached, const QStringList &lines)
{
    auto list = std::make_unique<List>();
    list->setFont(QFont(QStringLiteral("Tahoma"), 8));
    list->setUniformItemSizes(true);
    list->resize(609, 241);
    if (cached)
        list->setItemDelegate(new platform::ListBoxRows(13, list.get()));
    else
        list->setItemDelegate(new ToolkitRows(list.get()));
    list->addItems(lines);
    return list;
}

// Kept for a look when they differ.
bool same(const QImage &own, const QImage &toolkit)
{
    if (own == toolkit)
        return true;
    own.save(QDir::temp().filePath(QStringLiteral("tst_listbox_own.png")));
    toolkit.save(QDir::temp().filePath(QStringLiteral("tst_listbox_toolkit.png")));
    return false;
}

} // namespace

class TestListBox : public QObject {
    Q_OBJECT

private slots:
    void sameAsToolkit_data()
    {
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<int>("current"); // -1: none
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("styleSheet");
        const QString nmea = QStringLiteral("$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47");
        QTest::newRow("sentences") << QStringList{nmea, nmea + "0", QStringLiteral("$GPRMC,1")} << -1 << true
                                   << QString();
        QTest::newRow("empty lines") << QStringList{QString(), nmea, QString()} << -1 << true << QString();
        QTest::newRow("letters beyond ASCII")
            << QStringList{QStringLiteral("Målt dybde ø Å ß € °C µs"), QStringLiteral("日本語 テキスト"),
                           QStringLiteral("עברית שורה"), QStringLiteral("Ελληνικά ✓")}
            << -1 << true << QString();
        QTest::newRow("control characters and markup")
            << QStringList{QStringLiteral("a\tb\tc"), QStringLiteral("<b>not bold</b> &amp;"),
                           QString(QChar(0x01)) + QStringLiteral("x") + QChar(0x7f)}
            << -1 << true << QString();
        QTest::newRow("line and paragraph separators")
            << QStringList{QStringLiteral("a") + QChar(0x2028) + QStringLiteral("b"),
                           QStringLiteral("c") + QChar(0x2029) + QStringLiteral("d"), nmea}
            << -1 << true << QString();
        QTest::newRow("line wider than the list") << QStringList{nmea.repeated(3), nmea} << -1 << true << QString();
        QTest::newRow("disabled list") << QStringList{nmea, nmea + "1"} << -1 << false << QString();
        QTest::newRow("line ending in a line separator")
            << QStringList{QStringLiteral("abc") + QChar(0x2028), QString(QChar(0x2028))} << -1 << true << QString();
        QTest::newRow("style sheet for the rows")
            << QStringList{nmea, nmea + "1"} << -1 << true
            << QStringLiteral("QListView::item { color: red; border-bottom: 1px solid blue; }");
        QTest::newRow("current and selected row")
            << QStringList{nmea, nmea + "1", nmea + "2"} << 1 << true << QString();
    }
    void sameAsToolkit()
    {
        QFETCH(QStringList, lines);
        QFETCH(int, current);
        QFETCH(bool, enabled);
        QFETCH(QString, styleSheet);
        // One window at a time, so that each is the active one when drawn.
        QList<QImage> images[2];
        QList<QSize> hints[2];
        for (bool cached : {true, false}) {
            auto list = makeList(cached, lines);
            list->setEnabled(enabled);
            list->setStyleSheet(styleSheet);
            list->show();
            QVERIFY(QTest::qWaitForWindowActive(list.get()));
            if (current >= 0) {
                list->setFocus();
                list->setCurrentRow(current);
            }
            // Twice: the second time from the cache.
            for (int round = 0; round < 2; ++round)
                images[cached] << list->grab().toImage();
            // The width decides how far the list scrolls sideways.
            QStyleOptionViewItem option;
            list->initViewItemOption(&option);
            for (int row = 0; row < list->count(); ++row)
                hints[cached] << list->itemDelegate()->sizeHint(option, list->model()->index(row, 0));
        }
        QCOMPARE(hints[1], hints[0]);
        for (int round = 0; round < 2; ++round)
            QVERIFY2(same(images[1][round], images[0][round]), qPrintable(QStringLiteral("round %1").arg(round)));
    }

    void followsFontColoursAndScrolling()
    {
        QStringList lines;
        for (int i = 0; i < 600; ++i)
            lines << QStringLiteral("$GPGGA,%1,4807.038,N").arg(i);
        QList<QImage> images[2];
        for (bool cached : {true, false}) {
            auto list = makeList(cached, lines);
            list->show();
            QVERIFY(QTest::qWaitForWindowActive(list.get()));
            // Lines leave and come back after more have passed than the
            // cache keeps.
            for (int row : {0, 590, 300, 0}) {
                list->scrollToItem(list->item(row), QAbstractItemView::PositionAtTop);
                images[cached] << list->grab().toImage();
            }
            QPalette dark = list->palette();
            dark.setColor(QPalette::Base, Qt::black);
            dark.setColor(QPalette::Text, Qt::yellow);
            list->setPalette(dark);
            images[cached] << list->grab().toImage();
            QLinearGradient shade(0, 0, 0, 241);
            shade.setColorAt(0, Qt::white);
            shade.setColorAt(1, Qt::gray);
            QPalette shaded = list->palette();
            shaded.setBrush(QPalette::Base, shade);
            list->setPalette(shaded);
            images[cached] << list->grab().toImage();
            list->setFont(QFont(QStringLiteral("Tahoma"), 11));
            images[cached] << list->grab().toImage();
        }
        for (int i = 0; i < images[0].size(); ++i) {
            QVERIFY2(same(images[1][i], images[0][i]), qPrintable(QStringLiteral("step %1").arg(i)));
        }
    }
};

QTEST_MAIN(TestListBox)
#include "tst_listbox.moc"
