#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <memory>

namespace tessary {

// SIGTERM and SIGINT brought onto the event loop: the handler only writes the signal's
// number to a socket pair, and `received` is emitted from the loop, once per delivery.
class TerminationSignals : public QObject
{
    Q_OBJECT
public:
    explicit TerminationSignals(QObject *parent = nullptr);
    ~TerminationSignals() override;

Q_SIGNALS:
    void received(int signalNumber);

private:
    void readPending();

    std::unique_ptr<QSocketNotifier> _notifier;
};

} // namespace tessary
