// An editable drop-down list whose Change signal runs exactly on the user's
// changes: each edit, each completion, each pick from the list; never when the
// program adds items or sets the text.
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

private:
    bool m_pickPending = false;
};

} // namespace platform
