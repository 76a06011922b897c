/*
 * Carries POSIX signals from an async handler into Qt code. The constructor opens a process-wide
 * socket pair on first use, puts a notifier on one end and installs `onSignal`, which writes to
 * the other; `readPending` then takes one byte per activation and emits it. The pair outlives the
 * watcher, so a later one reuses it.
 */
#include "relay/terminationsignals.h"

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace tessary {
namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int number)
{
    // A signal number such as SIGTERM's 15 fits in one byte, and write() is among the few calls
    // allowed inside a signal handler.
    const unsigned char byte = static_cast<unsigned char>(number);
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[0], &byte, 1);
}

bool ignored(int number)
{
    struct sigaction current = {};
    return ::sigaction(number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

} // namespace

TerminationSignals::TerminationSignals(QObject *parent)
    : TerminationSignals({SIGTERM, SIGINT}, false, parent)
{
}

TerminationSignals::TerminationSignals(QList<int> numbers, bool keepIgnored, QObject *parent)
    : QObject(parent)
{
    if (signalPipe[0] < 0 && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0)
        return;
    // The notifier is in place before the handlers are installed; if the pair could not be made,
    // the return above leaves every signal as it was.
    _notifier = std::make_unique<QSocketNotifier>(signalPipe[1], QSocketNotifier::Read);
    connect(_notifier.get(), &QSocketNotifier::activated, this, &TerminationSignals::readPending);
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int number : numbers) {
        if (keepIgnored && ignored(number))
            continue;
        if (::sigaction(number, &action, nullptr) == 0)
            _watched.append(number);
    }
}

TerminationSignals::~TerminationSignals()
{
    release();
}

void TerminationSignals::release()
{
    // Emptying the list first makes a second call, such as the destructor's after an explicit
    // release, do nothing.
    for (const int number : std::exchange(_watched, {}))
        ::signal(number, SIG_DFL);
}

void TerminationSignals::readPending()
{
    unsigned char byte = 0;
    if (::read(signalPipe[1], &byte, 1) == 1)
        Q_EMIT received(int(byte));
}

} // namespace tessary
