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

    void hidePopup() override;

signals:
    void Change();

protected:
    void keyPressEvent(QKeyEvent *e) override;
    void wheelEvent(QWheelEvent *e) override;

private:
    template <class Handler> void reportingChange(Handler &&handler);

    bool m_pickPending = false;
    bool m_edited = false;
};

} // namespace platform
