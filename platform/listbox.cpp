#include "listbox.h"

#include <QAbstractItemView>
#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>

namespace platform {

ListBoxRows::ListBoxRows(QAbstractItemView *view, int rowHeight)
    : QStyledItemDelegate(view), m_view(view), m_rowHeight(rowHeight)
{
    if (QAbstractItemModel *model = view->model()) {
        connect(model, &QAbstractItemModel::rowsAboutToBeRemoved, this, &ListBoxRows::forget);
        connect(model, &QAbstractItemModel::modelReset, this, [this] { m_rows.clear(); });
    }
    // A new font, palette or style draws every row anew.
    view->installEventFilter(this);
}

bool ListBoxRows::eventFilter(QObject *watched, QEvent *event)
{
    // The base class reads the keys of an item's editor; the list's own
    // keys (Tab) are not its business.
    if (watched != m_view)
        return QStyledItemDelegate::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::FontChange:
    case QEvent::PaletteChange:
    case QEvent::StyleChange:
    case QEvent::ScreenChangeInternal:
        m_rows.clear();
        break;
    default:
        break;
    }
    return false;
}

void ListBoxRows::forget(const QModelIndex &parent, int first, int last)
{
    const QAbstractItemModel *model = m_view->model();
    for (int row = first; row <= last && !m_rows.isEmpty(); ++row)
        m_rows.remove(model->index(row, 0, parent).internalPointer());
}

void ListBoxRows::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const QString text = index.data(Qt::DisplayRole).toString();
    const qreal ratio = painter->device()->devicePixelRatioF();
    Row &row = m_rows[index.internalPointer()];
    if (row.image.isNull() || row.size != option.rect.size() || row.ratio != ratio || row.state != option.state ||
        row.text != text) {
        // Drawn once as the toolkit draws it, on the list's own background,
        // so the copy is the same, pixel for pixel.
        QImage image(option.rect.size() * ratio, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(ratio);
        image.fill(m_view->viewport()->palette().color(m_view->viewport()->backgroundRole()));
        QPainter rowPainter(&image);
        QStyleOptionViewItem at(option);
        at.rect.moveTo(0, 0);
        QStyledItemDelegate::paint(&rowPainter, at, index);
        rowPainter.end();
        row = Row{text, option.rect.size(), ratio, option.state, std::move(image)};
    }
    painter->drawImage(option.rect.topLeft(), row.image);
}

void ListBoxRows::initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const
{
    QStyledItemDelegate::initStyleOption(option, index);
    QString &text = option->text;
    const qreal room = option->rect.width();
    // Lines that fit, or nearly, cost the toolkit no more than the cutting.
    // The font's average width is looked up once: each row asks.
    if (m_averageWidthOf != option->font) {
        m_averageWidthOf = option->font;
        m_averageWidth = QFontMetricsF(option->font).averageCharWidth();
    }
    if (text.size() * m_averageWidth <= 2 * room)
        return;
    const QFontMetricsF metrics(option->font);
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
