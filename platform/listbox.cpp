#include "listbox.h"

#include <QFontMetricsF>

namespace platform {

void ListBoxRows::initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const
{
    QStyledItemDelegate::initStyleOption(option, index);
    QString &text = option->text;
    const QFontMetricsF metrics(option->font);
    const qreal room = option->rect.width();
    // Lines that fit, or nearly, cost the toolkit no more than the cutting.
    if (text.size() * metrics.averageCharWidth() <= 2 * room)
        return;
    qreal width = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const qsizetype units = text.at(i).isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
        width += units == 1 ? metrics.horizontalAdvance(text.at(i)) : metrics.horizontalAdvance(text.mid(i, 2));
        i += units - 1;
        // Two more characters than fill the row, so the toolkit still sees
        // it overflow and puts its ellipsis at the edge.
        if (width > room) {
            qsizetype end = i + 1;
            for (int more = 0; more < 2 && end < text.size(); ++more)
                end += text.at(end).isHighSurrogate() && end + 1 < text.size() ? 2 : 1;
            if (end < text.size())
                text.truncate(end);
            return;
        }
    }
}

} // namespace platform
