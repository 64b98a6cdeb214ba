// A list box's rows at a fixed height, whatever font the system substitutes;
// the toolkit draws them.
#pragma once

#include <QStyledItemDelegate>

namespace platform {

class ListBoxRows : public QStyledItemDelegate {
public:
    explicit ListBoxRows(QObject *parent, int rowHeight = 13) : QStyledItemDelegate(parent), m_rowHeight(rowHeight) {}

    // No width of its own: a row is as wide as the list, and its text is
    // never laid out just to be measured.
    QSize sizeHint(const QStyleOptionViewItem &, const QModelIndex &) const override { return {1, m_rowHeight}; }

protected:
    // A row's text is laid out anew at every repaint: only what can reach
    // the row's right edge is handed on, and the toolkit cuts it there as
    // before.
    void initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const override;

private:
    int m_rowHeight;
};

} // namespace platform
