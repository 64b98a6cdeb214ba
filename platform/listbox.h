// A list box's rows at a fixed height, whatever font the system substitutes;
// the toolkit draws them.
#pragma once

#include <QStyledItemDelegate>

namespace platform {

class ListBoxRows : public QStyledItemDelegate {
public:
    ListBoxRows(int rowHeight, QObject *parent) : QStyledItemDelegate(parent), m_rowHeight(rowHeight) {}

    // No width of its own: a row is as wide as the list, and its text is
    // never laid out just to be measured.
    QSize sizeHint(const QStyleOptionViewItem &, const QModelIndex &) const override { return {1, m_rowHeight}; }

private:
    int m_rowHeight;
};

} // namespace platform
