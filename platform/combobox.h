// An editable drop-down list whose Change signal runs exactly on the user's
// changes: each edit, each completion, each pick from the list, each step
// through the items with the keyboard or the wheel; never when the program
// adds items or sets the text, nor when editing finishes.
#pragma once

#include <QComboBox>

namespace platform {

class TComboBox : public QComboBox {
    Q_OBJECT
public:
    explicit TComboBox(QWidget *parent = nullptr);

    // Appends without touching the text or the current item.
    void addItemsQuietly(const QStringList &items);
    // Shows `text` with no current item, without a Change.
    void setTextQuietly(const QString &text);
    // Adds those of `items` not listed yet, each before the first item that
    // sorts after it (runs of digits as numbers: ttyS2 before ttyS10), and
    // like addItemsQuietly without touching the text or the choice.
    void insertNewItemsQuietly(const QStringList &items);

    void showPopup() override;
    void hidePopup() override;

signals:
    void Change();
    // The list is about to open.
    void DropDown();

protected:
    void keyPressEvent(QKeyEvent *e) override;
    void wheelEvent(QWheelEvent *e) override;

private:
    template <class Handler> void reportingChange(Handler &&handler);

    bool m_pickPending = false;
    bool m_edited = false;
};

} // namespace platform
