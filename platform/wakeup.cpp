#include "wakeup.h"

#include "posix.h"

#include <QSocketNotifier>

#include <cstdint>
#include <stdexcept>

#include <sys/timerfd.h>
#include <unistd.h>

namespace platform {

DelayedWake::DelayedWake(std::function<void()> due, QObject *parent) : QObject(parent), m_due(std::move(due))
{
    m_fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (m_fd < 0)
        throw std::runtime_error("Cannot make a timer: " + errnoText(errno));
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &DelayedWake::fired);
}

DelayedWake::~DelayedWake()
{
    delete m_notifier;
    ::close(m_fd);
}

void DelayedWake::arm(std::chrono::milliseconds delay)
{
    // Zero would disarm it: due at once is a nanosecond from now.
    const auto ns = std::max<std::int64_t>(std::chrono::nanoseconds(delay).count(), 1);
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    when.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    ::timerfd_settime(m_fd, 0, &when, nullptr);
}

void DelayedWake::fired()
{
    std::uint64_t expirations = 0;
    if (retryOnEintr([&] { return ::read(m_fd, &expirations, sizeof expirations); }) != sizeof expirations)
        return; // re-armed meanwhile, and not yet due
    m_due();
}

} // namespace platform
