// A list box's rows at a fixed height, whatever font the system substitutes,
// each laid out and drawn by the toolkit once, when it first shows, and
// copied from then on: a row that merely moves up costs a copy, not a
// layout of its text.
#pragma once

#include <QFont>
#include <QHash>
#include <QImage>
#include <QStyledItemDelegate>

class QAbstractItemView;

namespace platform {

class ListBoxRows : public QStyledItemDelegate {
public:
    ListBoxRows(QAbstractItemView *view, int rowHeight = 13);

    // No width of its own: a row is as wide as the list, and its text is
    // never laid out just to be measured.
    QSize sizeHint(const QStyleOptionViewItem &, const QModelIndex &) const override { return {1, m_rowHeight}; }

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    // Rows drawn and kept: those of items still in the list.
    int rowsKept() const { return int(m_rows.size()); }

protected:
    // Only what can reach the row's right edge is handed on, and the
    // toolkit cuts it there as before.
    void initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // A row as the toolkit drew it, and what it was drawn from.
    struct Row {
        QString text;
        QSize size;
        qreal ratio = 0;
        QStyle::State state;
        QImage image;
    };

    void forget(const QModelIndex &parent, int first, int last);
    // `text`: the item's whole text, as paint() read it.
    bool paintPlain(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index,
                    const QString &text) const;

    // What the style's place for a row's text was worked out from.
    struct TextPlace {
        QSize size;
        QFont font;
        Qt::LayoutDirection direction = Qt::LeftToRight;
        Qt::Alignment alignment;
        bool operator==(const TextPlace &) const = default;
    };

    QAbstractItemView *m_view;
    int m_rowHeight;
    mutable QHash<const void *, Row> m_rows; // by item
    mutable TextPlace m_textPlace;
    mutable QRect m_textRect;
    mutable int m_textMargin = 0;
    mutable QFont m_averageWidthOf;
    mutable qreal m_averageWidth = 0;
};

} // namespace platform
