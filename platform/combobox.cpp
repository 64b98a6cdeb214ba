#include "combobox.h"

#include <QCompleter>
#include <QKeyEvent>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QTimer>

#include <string.h>

namespace platform {

TComboBox::TComboBox(QWidget *parent) : QComboBox(parent)
{
    setEditable(true);
    setInsertPolicy(QComboBox::NoInsert);
    completer()->setCompletionMode(QCompleter::InlineCompletion);
    completer()->setCaseSensitivity(Qt::CaseInsensitive);

    // textEdited comes before the completer has filled in the rest, so the
    // check sees the completed text only once control is back in the loop.
    connect(lineEdit(), &QLineEdit::textEdited, this, &TComboBox::Change, Qt::QueuedConnection);
    connect(lineEdit(), &QLineEdit::textEdited, this, [this] { m_edited = true; });

    // activated also comes when editing finishes on a text that matches an
    // item (Enter, focus leaving); only a pick from the open list is a change.
    connect(this, &QComboBox::activated, this, [this] {
        if (m_pickPending) {
            m_pickPending = false;
            emit Change();
        }
    });
}

void TComboBox::hidePopup()
{
    // A pick from the list hides the popup, then reports the item at once.
    m_pickPending = true;
    QComboBox::hidePopup();
    QTimer::singleShot(0, this, [this] { m_pickPending = false; });
}

// Stepping through the items (arrow and page keys, the wheel) and cycling
// through the completions (Ctrl with an arrow) set the text without an edit.
template <class Handler> void TComboBox::reportingChange(Handler &&handler)
{
    const QString before = currentText();
    m_edited = false;
    handler();
    if (!m_edited && currentText() != before)
        emit Change();
}

void TComboBox::keyPressEvent(QKeyEvent *e)
{
    // Enter finishes the editing: a text that matches an item whatever its
    // case then takes the item's spelling, which is no change of choice.
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
        QComboBox::keyPressEvent(e);
        return;
    }
    reportingChange([&] { QComboBox::keyPressEvent(e); });
}

void TComboBox::wheelEvent(QWheelEvent *e)
{
    reportingChange([&] { QComboBox::wheelEvent(e); });
}

void TComboBox::addItemsQuietly(const QStringList &items)
{
    const QSignalBlocker blocker(this);
    const QString text = currentText();
    const int index = currentIndex();
    addItems(items);
    // Adding to an empty list makes item 0 current and replaces the text.
    setCurrentIndex(index);
    setEditText(text);
}

void TComboBox::insertNewItemsQuietly(const QStringList &items)
{
    const QSignalBlocker blocker(this);
    const QString text = currentText();
    const int index = currentIndex();
    const QString current = index >= 0 ? itemText(index) : QString();
    for (const QString &item : items) {
        if (findText(item, Qt::MatchExactly | Qt::MatchCaseSensitive) >= 0)
            continue;
        const QByteArray name = item.toUtf8();
        int at = 0;
        while (at < count() && ::strverscmp(itemText(at).toUtf8().constData(), name.constData()) <= 0)
            ++at;
        insertItem(at, item);
    }
    // The chosen item stays chosen where it has moved to.
    setCurrentIndex(index >= 0 ? findText(current, Qt::MatchExactly | Qt::MatchCaseSensitive) : -1);
    setEditText(text);
}

void TComboBox::showPopup()
{
    emit DropDown();
    QComboBox::showPopup();
}

void TComboBox::setTextQuietly(const QString &text)
{
    const QSignalBlocker blocker(this);
    const QSignalBlocker lineBlocker(lineEdit());
    setCurrentIndex(-1);
    setEditText(text);
}

} // namespace platform
