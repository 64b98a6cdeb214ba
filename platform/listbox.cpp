#include "listbox.h"

#include <QAbstractItemView>
#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QTextLayout>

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
        m_textPlace = {};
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
        // An opaque row is kept without alpha, so that showing it again is
        // a plain copy rather than a blend of every pixel.
        const QColor background = m_view->viewport()->palette().color(m_view->viewport()->backgroundRole());
        QImage image(option.rect.size() * ratio,
                     background.alpha() == 255 ? QImage::Format_RGB32 : QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(ratio);
        image.fill(background);
        QPainter rowPainter(&image);
        QStyleOptionViewItem at(option);
        at.rect.moveTo(0, 0);
        if (!paintPlain(&rowPainter, at, index, text))
            QStyledItemDelegate::paint(&rowPainter, at, index);
        rowPainter.end();
        row = Row{text, option.rect.size(), ratio, option.state, std::move(image)};
    }
    painter->drawImage(option.rect.topLeft(), row.image);
}

bool ListBoxRows::paintPlain(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index,
                             const QString &text) const
{
    // The toolkit's own style lays a row's text out three times over to draw
    // it once. A plain row that fits, the common case, is drawn here as that
    // style draws it, with one layout; anything else is left to the style.
    QStyle *style = m_view->style();
    if (style->name().compare(QLatin1String("fusion"), Qt::CaseInsensitive) != 0)
        return false;
    QStyleOptionViewItem opt(option);
    initStyleOption(&opt, index);
    constexpr QStyle::State marked =
        QStyle::State_Selected | QStyle::State_HasFocus | QStyle::State_Editing | QStyle::State_MouseOver;
    constexpr QStyleOptionViewItem::ViewItemFeatures extras =
        QStyleOptionViewItem::WrapText | QStyleOptionViewItem::HasCheckIndicator | QStyleOptionViewItem::HasDecoration;
    // A text cut short by initStyleOption overflows the row: the style puts
    // its ellipsis there.
    if (opt.text.isEmpty() || opt.text.size() < text.size() || (opt.state & marked) || (opt.features & extras) ||
        opt.backgroundBrush.style() != Qt::NoBrush)
        return false;

    // Where the style puts the text does not depend on the text.
    const TextPlace place{opt.rect.size(), opt.font, opt.direction, opt.displayAlignment};
    if (!(place == m_textPlace)) {
        m_textPlace = place;
        m_textRect = style->subElementRect(QStyle::SE_ItemViewItemText, &opt, m_view).translated(-opt.rect.topLeft());
        m_textMargin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, m_view) + 1;
    }
    const QRect textRect = m_textRect.translated(opt.rect.topLeft()).adjusted(m_textMargin, 0, -m_textMargin, 0);

    QTextOption textOption;
    textOption.setWrapMode(QTextOption::ManualWrap);
    textOption.setTextDirection(opt.direction);
    textOption.setAlignment(QStyle::visualAlignment(opt.direction, opt.displayAlignment));
    QTextLayout layout(opt.text, opt.font);
    layout.setTextOption(textOption);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    if (!line.isValid()) {
        layout.endLayout();
        return false;
    }
    line.setLineWidth(textRect.width());
    line.setPosition(QPointF(0, 0));
    const bool oneLine = !layout.createLine().isValid();
    layout.endLayout();
    // Cut short with an ellipsis, or more than one line: the style's work.
    if (!oneLine || line.naturalTextWidth() > textRect.width())
        return false;

    QPalette::ColorGroup group = (opt.state & QStyle::State_Enabled) ? QPalette::Normal : QPalette::Disabled;
    if (group == QPalette::Normal && !(opt.state & QStyle::State_Active))
        group = QPalette::Inactive;
    const QRect layoutRect = QStyle::alignedRect(Qt::LayoutDirectionAuto, opt.displayAlignment,
                                                 layout.boundingRect().size().toSize(), textRect);
    painter->save();
    painter->setClipRect(opt.rect);
    painter->setPen(opt.palette.color(group, QPalette::Text));
    layout.draw(painter, QPointF(textRect.x(), layoutRect.top()));
    painter->restore();
    return true;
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
