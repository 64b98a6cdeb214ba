// Signals as events on the UI thread. The handler itself does nothing but
// write the signal's number into a pipe, the one thing that is safe there; a
// socket notifier reads it in the event loop.
#pragma once

#include <QObject>

#include <initializer_list>
#include <vector>

class QSocketNotifier;

namespace platform {

class SignalEvents : public QObject {
    Q_OBJECT
public:
    // One instance at a time. Until it is destroyed, each of `signalNumbers`
    // becomes a received() instead of its default action.
    explicit SignalEvents(std::initializer_list<int> signalNumbers, QObject *parent = nullptr);
    ~SignalEvents() override;

signals:
    void received(int signalNumber);

private:
    void readPipe();

    QSocketNotifier *m_notifier = nullptr;
    std::vector<int> m_signals;
};

} // namespace platform
