#include "signals.h"

#include "posix.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

namespace platform {

namespace {

int pipeEnds[2] = {-1, -1};

extern "C" void writeSignalNumber(int signalNumber)
{
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    // A full pipe already holds a wake-up: nothing is lost by dropping this.
    [[maybe_unused]] const ssize_t n = ::write(pipeEnds[1], &byte, 1);
    errno = saved;
}

} // namespace

SignalEvents::SignalEvents(std::initializer_list<int> signalNumbers, QObject *parent)
    : QObject(parent), m_signals(signalNumbers)
{
    if (::pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) == -1)
        throw std::runtime_error("Cannot create a pipe for signals: " + errnoText(errno));
    m_notifier = new QSocketNotifier(pipeEnds[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &SignalEvents::readPipe);

    struct sigaction action {};
    action.sa_handler = writeSignalNumber;
    ::sigemptyset(&action.sa_mask);
    // Interrupted calls carry on as if nothing happened.
    action.sa_flags = SA_RESTART;
    for (const int s : m_signals)
        ::sigaction(s, &action, nullptr);
}

SignalEvents::~SignalEvents()
{
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    ::sigemptyset(&action.sa_mask);
    for (const int s : m_signals)
        ::sigaction(s, &action, nullptr);
    delete m_notifier;
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    pipeEnds[0] = pipeEnds[1] = -1;
}

void SignalEvents::readPipe()
{
    unsigned char byte;
    while (retryOnEintr([&] { return ::read(pipeEnds[0], &byte, 1); }) == 1)
        emit received(byte);
}

} // namespace platform
