#pragma once

#include <QList>
#include <QObject>
#include <QSocketNotifier>
#include <memory>

namespace tessary {

// Termination signals brought onto the event loop: the handler only writes the signal's
// number to a socket pair, and `received` is emitted from the loop, once per delivery.
// One such watcher at a time in a program.
class TerminationSignals : public QObject
{
    Q_OBJECT
public:
    // SIGTERM and SIGINT, as the headless node has always taken them.
    explicit TerminationSignals(QObject *parent = nullptr);
    // These signals; with `keepIgnored`, a signal the program was started ignoring (as
    // "nohup" does with SIGHUP) stays ignored.
    TerminationSignals(QList<int> numbers, bool keepIgnored, QObject *parent = nullptr);
    ~TerminationSignals() override;

    // The signals this watcher took over.
    QList<int> watched() const { return _watched; }
    // Gives the signals back to their default action: a second one ends the program at
    // once, should the clean end that the first began not come.
    void release();

Q_SIGNALS:
    void received(int signalNumber);

private:
    void readPending();

    std::unique_ptr<QSocketNotifier> _notifier;
    QList<int> _watched;
};

} // namespace tessary
