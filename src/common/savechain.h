#pragma once

#include <QObject>
#include <QCoroTask>
#include <functional>

namespace tessary {

// Runs the saves of one file one after another: a save that is asked for while another
// runs waits for it, so two writes of the same file never interleave.
class SaveChain : public QObject
{
    Q_OBJECT
public:
    using Job = std::function<QCoro::Task<>()>;
    explicit SaveChain(QObject *parent = nullptr);

    // Completes when `job` has run; a failure of the job reaches this caller only.
    QCoro::Task<> run(Job job);
    bool busy() const { return _busy; }

Q_SIGNALS:
    void released();

private:
    bool _busy = false;
};

} // namespace tessary
