// The error box that shows an error which left a handler, and the wrapper
// that catches it there: C++ exceptions must not unwind through Qt's frames.
#pragma once

#include <QString>

#include <exception>
#include <utility>

class QWidget;

namespace platform {

// A program file's name up to its first dot, every letter after the first in
// lower case: the error box's title.
QString applicationTitle(const QString &fileName);

// The message with a full stop appended when it is not empty and its last
// character sorts after the full stop.
QString errorBoxText(const QString &message);

// Modal critical box with one OK button.
void showErrorBox(QWidget *parent, const QString &message);

QString exceptionMessage(std::exception_ptr error);

// Runs a handler; an error that leaves it is shown in the error box and the
// window carries on.
template <class Handler> void guarded(QWidget *parent, Handler &&handler) noexcept
{
    try {
        std::forward<Handler>(handler)();
    } catch (...) {
        try {
            showErrorBox(parent, exceptionMessage(std::current_exception()));
        } catch (...) {
        }
    }
}

} // namespace platform
