// A wake-up of the UI thread a set time after any thread asks for it.
//
// A worker that hands the window something could queue a call, which wakes
// the UI thread at once, only for it to start a timer and sleep again until
// the timer wakes it a second time. Here the worker sets the kernel's timer
// itself (a timerfd), and the UI thread wakes once, when it is due.
#pragma once

#include <QObject>

#include <chrono>
#include <functional>

class QSocketNotifier;

namespace platform {

class DelayedWake : public QObject {
    Q_OBJECT
public:
    // `due` runs on the thread that makes this, in its event loop.
    explicit DelayedWake(std::function<void()> due, QObject *parent = nullptr);
    ~DelayedWake() override;

    // `delay` from now, replacing any wake-up not yet due. Any thread.
    void arm(std::chrono::milliseconds delay);

private:
    void fired();

    int m_fd = -1;
    QSocketNotifier *m_notifier = nullptr;
    std::function<void()> m_due;
};

} // namespace platform
