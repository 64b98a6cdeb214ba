#include "listbox.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QPainter>
#include <QStyle>
#include <QtMath>

#include <algorithm>
#include <cmath>

namespace platform {

// A row is drawn for copying the way the list itself is drawn, as a widget,
// so that it gets the same glyphs: subpixel ones where the desktop asks.
class RowCanvas : public QWidget {
public:
    const QTextLayout *text = nullptr;
    QColor pen, ground;
    QPoint at;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.fillRect(rect(), ground);
        p.setPen(pen);
        text->draw(&p, QPointF(at));
    }
};

namespace {

// Styles known to draw nothing under a row that is neither selected nor
// current; any other may, and such rows are left to it. A style sheet
// brings a style of its own.
bool plainStyle(const QWidget *widget)
{
    if (!widget)
        return false;
    const QByteArray name = widget->style()->metaObject()->className();
    return name == "QFusionStyle" || name == "QWindowsStyle";
}

// The room the toolkit leaves on either side of a row's text.
int textMargin(const QStyleOptionViewItem &option)
{
    const QWidget *widget = option.widget;
    const QStyle *style = widget ? widget->style() : QApplication::style();
    return style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget) + 1;
}

} // namespace

ListBoxRows::ListBoxRows(int rowHeight, QObject *parent) : QStyledItemDelegate(parent), m_rowHeight(rowHeight) {}

ListBoxRows::~ListBoxRows() = default;

bool ListBoxRows::plainText(const QModelIndex &index, QString *text)
{
    const QVariant data = index.data(Qt::DisplayRole);
    if (data.userType() != QMetaType::QString)
        return false;
    for (int role : {Qt::DecorationRole, Qt::CheckStateRole, Qt::BackgroundRole, Qt::ForegroundRole, Qt::FontRole,
                     Qt::TextAlignmentRole}) {
        if (index.data(role).isValid())
            return false;
    }
    *text = data.toString();
    return true;
}

QSize ListBoxRows::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    // Asked at every change of a list of uniform rows, for its last row.
    QString text;
    if (plainText(index, &text)) {
        const Row &r = row(text, option.font, option.widget);
        if (r.oneLine)
            return {qCeil(r.width) + 2 * textMargin(option), m_rowHeight};
    }
    return {QStyledItemDelegate::sizeHint(option, index).width(), m_rowHeight};
}

void ListBoxRows::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    QString data;
    if (option.state &
            (QStyle::State_Selected | QStyle::State_HasFocus | QStyle::State_Editing | QStyle::State_MouseOver) ||
        option.displayAlignment != (Qt::AlignLeft | Qt::AlignVCenter) || option.direction != Qt::LeftToRight ||
        !plainStyle(option.widget) || !plainText(index, &data)) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    const int margin = textMargin(option);
    const QRect textRect = option.rect.adjusted(margin, 0, -margin, 0);
    Row &row = this->row(data, option.font, option.widget);
    if (!row.oneLine || row.width > textRect.width()) {
        QStyledItemDelegate::paint(painter, option, index); // elided or broken
        return;
    }

    QPalette::ColorGroup group = option.state & QStyle::State_Enabled ? QPalette::Normal : QPalette::Disabled;
    if (group == QPalette::Normal && !(option.state & QStyle::State_Active))
        group = QPalette::Inactive;
    const QColor pen = option.palette.color(group, QPalette::Text);
    // Centred on whole pixels, the toolkit's way, also when the text is
    // taller than the row.
    const QPoint at(margin, qFloor((textRect.height() - row.height) / 2));

    // A row drawn before is copied, not drawn again, when what lies under it
    // is one plain colour and it lands on whole screen pixels.
    const auto *view = qobject_cast<const QAbstractItemView *>(option.widget);
    const QWidget *viewport = view ? view->viewport() : nullptr;
    const QBrush ground = viewport ? viewport->palette().brush(viewport->backgroundRole()) : QBrush();
    const QTransform &device = painter->deviceTransform();
    // The hints that change how text comes out; the copy is drawn with the
    // default ones.
    constexpr QPainter::RenderHints kTextHints =
        QPainter::TextAntialiasing | QPainter::Antialiasing | QPainter::VerticalSubpixelPositioning;
    const bool copyable = ground.style() == Qt::SolidPattern && ground.isOpaque() &&
                          option.backgroundBrush.style() == Qt::NoBrush &&
                          !(option.features & QStyleOptionViewItem::Alternate) &&
                          (painter->renderHints() & kTextHints) == QPainter::TextAntialiasing &&
                          painter->device()->devicePixelRatio() == 1 && device.type() <= QTransform::TxTranslate &&
                          device.dx() == std::floor(device.dx()) && device.dy() == std::floor(device.dy());
    if (!copyable) {
        painter->save();
        painter->setClipRect(option.rect);
        painter->setFont(option.font);
        painter->setPen(pen);
        row.layout->draw(painter, QPointF(option.rect.topLeft() + at));
        painter->restore();
        return;
    }
    // Room for glyphs that reach past the text's advance.
    constexpr int kOverheng = 4;
    const QSize size(std::min(option.rect.width(), margin + qCeil(row.width) + kOverheng), option.rect.height());
    if (row.image.size() != size || row.pen != pen || row.ground != ground.color() || row.at != at) {
        if (!m_canvas)
            m_canvas = std::make_unique<RowCanvas>();
        if (m_canvas->devicePixelRatio() != 1) {
            row.image = QImage();
            QStyledItemDelegate::paint(painter, option, index);
            return;
        }
        m_canvas->text = row.layout.get();
        m_canvas->pen = pen;
        m_canvas->ground = ground.color();
        m_canvas->at = at;
        m_canvas->resize(size);
        row.image = QImage(size, QImage::Format_RGB32);
        m_canvas->render(&row.image, QPoint(), QRegion(), QWidget::RenderFlags());
        row.pen = pen;
        row.ground = ground.color();
        row.at = at;
    }
    painter->drawImage(option.rect.topLeft(), row.image);
}

ListBoxRows::Row &ListBoxRows::row(const QString &text, const QFont &font, const QWidget *widget) const
{
    if (font != m_font) {
        m_now.clear();
        m_before.clear();
        m_font = font;
    }
    if (auto it = m_now.find(text); it != m_now.end())
        return *it;
    Row made;
    if (auto it = m_before.find(text); it != m_before.end()) {
        made = std::move(*it);
        m_before.erase(it);
    } else {
        // Laid out as the toolkit lays out a row's text that fits.
        made.layout = std::make_shared<QTextLayout>(text, font);
        QTextOption option;
        option.setWrapMode(QTextOption::ManualWrap);
        option.setTextDirection(Qt::LeftToRight);
        made.layout->setTextOption(option);
        made.layout->setCacheEnabled(true);
        made.layout->beginLayout();
        QTextLine line = made.layout->createLine();
        line.setLineWidth(1e6); // one line, however long
        // A line separator in the text, even at its end, makes another.
        made.oneLine = !made.layout->createLine().isValid();
        made.layout->endLayout();
        made.width = line.naturalTextWidth();
        made.height = line.height();
    }
    // Every row on show, twice over, fits in one generation.
    const qsizetype generation = std::max<qsizetype>(32, 2 * ((widget ? widget->height() : 0) / m_rowHeight + 1));
    if (m_now.size() >= generation) {
        m_before = std::move(m_now);
        m_now.clear();
    }
    return *m_now.insert(text, std::move(made));
}

} // namespace platform
