#include "button.h"

#include <QKeyEvent>

namespace platform {

TButton::TButton(QWidget *parent) : QPushButton(parent) {}

void TButton::keyPressEvent(QKeyEvent *e)
{
    const bool enter = e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter;
    if (!enter || (e->modifiers() & ~Qt::KeypadModifier)) {
        QPushButton::keyPressEvent(e);
        return;
    }
    // A held key presses once: a press that disables the button moves the
    // focus on, and the repeats would press the next button (Stopp after
    // Start).
    if (!e->isAutoRepeat())
        click();
}

} // namespace platform
