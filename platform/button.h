// A push button that Enter presses as well as Space, when it has the focus,
// so that the window can be worked with the keyboard alone.
#pragma once

#include <QPushButton>

namespace platform {

class TButton : public QPushButton {
    Q_OBJECT
public:
    explicit TButton(QWidget *parent = nullptr);

protected:
    void keyPressEvent(QKeyEvent *e) override;
};

} // namespace platform
