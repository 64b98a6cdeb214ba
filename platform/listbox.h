// How a list box draws its rows: at a fixed row height, and fast when the
// same lines are drawn again and again as they move up the list.
//
// A plain row (not selected, not current, text that fits) is laid out once
// per line and, on a plain background, drawn once and then copied; any other
// row is drawn the toolkit's own way.
#pragma once

#include <QHash>
#include <QImage>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QTextLayout>

#include <memory>

namespace platform {

class RowCanvas;

class ListBoxRows : public QStyledItemDelegate {
public:
    ListBoxRows(int rowHeight, QObject *parent);
    ~ListBoxRows() override;

    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;

private:
    struct Row {
        std::shared_ptr<QTextLayout> layout;
        bool oneLine = true;
        qreal width = 0;
        qreal height = 0;
        // The row as last drawn, and what it was drawn with.
        QImage image;
        QColor pen, ground;
        QPoint at;
    };

    // A row with nothing but its text, which this class can draw.
    static bool plainText(const QModelIndex &index, QString *text);
    Row &row(const QString &text, const QFont &font, const QWidget *widget) const;

    int m_rowHeight;
    // Two generations: a line not drawn for a whole generation is let go,
    // so the cache stays small however many lines pass through the list.
    mutable QFont m_font;
    mutable QHash<QString, Row> m_now;
    mutable QHash<QString, Row> m_before;
    mutable std::unique_ptr<RowCanvas> m_canvas; // draws rows for copying
};

} // namespace platform
