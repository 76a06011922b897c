#pragma once

#include "agent/tessarycontroller.h"
#include "common/json.h"
#include "relay/networklink.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <functional>

namespace tessary {

class NetworkLink;
class TessaryController;

// The headless node: drives one controller and one host link, writes "node-runtime.json"
// for a supervisor, and stops only when no task is running or unresolved.
class BackgroundNode : public QObject
{
    Q_OBJECT
public:
    using Predicate = std::function<bool()>;
    using Callback = std::function<void()>;
    using Restore = std::function<QCoro::Task<>()>;

    BackgroundNode(TessaryController *controller, NetworkLink *link, Predicate recoveryRequired,
                   QObject *parent = nullptr);
    ~BackgroundNode() override;

    // Set after construction; while unset the stop request file is never read.
    void setStopFileCallback(Callback callback) { _stopFileCallback = std::move(callback); }
    // The link's saved sign-in restore that `start` awaits (none: nothing to restore).
    void setRestore(Restore restore) { _restore = std::move(restore); }
    void setStatusInterval(std::chrono::milliseconds interval) { _statusInterval = interval; }
    // Microseconds since the epoch, for the stop request's age.
    void setClock(std::function<qint64()> clock) { _clock = std::move(clock); }

    QCoro::Task<> start();
    void requestStop(Callback callback);
    void close();

    bool canStop() const;
    QString readiness() const;
    bool workspaceReady() const;
    // The sentence the studio shows for a projects file it could not read, with the
    // reason and the file; none when the file was read or is missing.
    std::optional<QString> workspaceError() const;
    bool stopRequested() const { return _stopRequested; }
    bool closed() const { return _closed; }
    QString instanceId() const { return _instanceId; }
    QString statusPath() const;
    Json status() const;

    void statusPass();

private:
    // Never fails the node: a failure goes to standard error once, until the file is
    // written again or the failure changes, and the next pass tries again.
    void writeStatus();
    bool linkEnabled() const;
    bool linkConnected() const;

    QPointer<TessaryController> _controller;
    QPointer<NetworkLink> _link;
    Predicate _recoveryRequired;
    Callback _stopFileCallback;
    Callback _pendingStop;
    Restore _restore;
    std::function<qint64()> _clock;
    std::chrono::milliseconds _statusInterval{5000};
    QTimer _statusTimer;
    bool _closed = false;
    bool _stopRequested = false;
    QString _instanceId;
    QList<QMetaObject::Connection> _listeners;
    QString _statusWriteFailure;
};

} // namespace tessary
