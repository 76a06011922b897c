/*
 * Runs the node that works without a window: it publishes its state in a status file and carries
 * out a stop once the work is done. statusPass is the centre, reached from the timer, from changes
 * of the controller and the link, and from requestStop. Each pass looks for a stop request, writes
 * the status and then, if a stop is pending and nothing holds it back, hands over the callback.
 * close ends the passes for good before it disposes of the link and the controller.
 */
#include "relay/backgroundnode.h"

#include "agent/tessarycontroller.h"
#include "common/errorline.h"
#include "common/failure.h"
#include "common/isotime.h"
#include "common/statefile.h"
#include "relay/hostsession.h"
#include "relay/networklink.h"
#include "relay/nodestoprequest.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>


namespace tessary {

// The instance id joins the process id and the start time in milliseconds times 1000, such as
// "4120-1700000000000000", so a process id used again still gives another instance. The same id
// goes into the status file and into the check for a stop request.
BackgroundNode::BackgroundNode(TessaryController *controller, NetworkLink *link, Predicate recoveryRequired,
                               QObject *parent)
    : QObject(parent)
    , _controller(controller)
    , _link(link)
    , _recoveryRequired(std::move(recoveryRequired))
    , _instanceId(QString::number(QCoreApplication::applicationPid()) + QLatin1Char('-')
                  + QString::number(QDateTime::currentMSecsSinceEpoch() * 1000))
{
    connect(&_statusTimer, &QTimer::timeout, this, &BackgroundNode::statusPass);
}

BackgroundNode::~BackgroundNode() = default;

QString BackgroundNode::statusPath() const
{
    // Without a controller the path is relative to the working directory.
    return QDir(_controller ? _controller->profileDirectory : QString()).filePath(QStringLiteral("node-runtime.json"));
}

std::optional<QString> BackgroundNode::workspaceError() const
{
    if (!_controller || !_controller->environmentProblem)
        return std::nullopt;
    return TessaryController::loadFailureText() + QLatin1Char(' ') + *_controller->environmentProblem;
}

QCoro::Task<> BackgroundNode::start()
{
    QPointer<BackgroundNode> self(this);
    // Nobody sees this node's screen: a projects file it could not read would otherwise
    // only show as a node without projects.
    if (const auto error = workspaceError())
        ErrorLine::say(QStringLiteral("VELMIRAN node: ") + *error);
    if (_controller)
        _listeners.append(connect(_controller, &TessaryController::changed, this, &BackgroundNode::statusPass));
    if (_link)
        _listeners.append(connect(_link, &NetworkLink::changed, this, &BackgroundNode::statusPass));
    // The status is published before the restore, which may take long, and the timer keeps it
    // fresh meanwhile. The pass at the end shows what the restore changed.
    statusPass();
    _statusTimer.start(_statusInterval);
    if (_restore) {
        // The copy keeps the callable alive in the coroutine's frame even if the node is destroyed
        // during the wait, which the test below then notices.
        Restore restore = _restore;
        co_await restore();
        if (!self)
            co_return;
    }
    statusPass();
}

bool BackgroundNode::linkEnabled() const
{
    return _link && _link->hostSession() && _link->hostSession()->enabled();
}

bool BackgroundNode::linkConnected() const
{
    return _link && _link->hostSession() && _link->hostSession()->connected();
}

bool BackgroundNode::workspaceReady() const
{
    if (!_controller || !_controller->project())
        return false;
    // The folder is looked up on disk at every call, so one that was removed or unmounted shows up
    // at the next pass.
    const QFileInfo folder(_controller->projectDirectory());
    return folder.exists() && folder.isDir();
}

// The order of the tests is the order of precedence, and only the first reason that applies is
// reported. A node asked to stop in the middle of a job reads "stopping", not "busy"; "busy"
// appears only when everything else is in order.
QString BackgroundNode::readiness() const
{
    const bool agentReady = _controller && _controller->connected && _controller->authenticated;
    if (_recoveryRequired && _recoveryRequired())
        return QStringLiteral("recovery_required");
    if (_stopRequested)
        return QStringLiteral("stopping");
    if (_controller && _controller->uncertain)
        return QStringLiteral("uncertain");
    if (!linkEnabled())
        return QStringLiteral("connection_disabled");
    if (!agentReady)
        return QStringLiteral("backend_unavailable");
    if (!workspaceReady())
        return QStringLiteral("workspace_unavailable");
    if (!linkConnected())
        return QStringLiteral("network_unavailable");
    if ((_controller && _controller->busy) || (_link && !_link->activeJob().isEmpty()))
        return QStringLiteral("busy");
    return QStringLiteral("ready");
}

// An uncertain outcome or a required recovery holds the stop back just as running work does.
bool BackgroundNode::canStop() const
{
    if (_controller && (_controller->busy || _controller->uncertain))
        return false;
    if (_link && (!_link->activeJob().isEmpty() || _link->executing()))
        return false;
    return !(_recoveryRequired && _recoveryRequired());
}

Json BackgroundNode::status() const
{
    // Computed once, so that execution_ready and readiness in one status can't contradict each
    // other.
    const QString ready = readiness();
    Json status = Json::object();
    status["schema"] = 1;
    status["pid"] = QCoreApplication::applicationPid();
    status["instance_id"] = toStd(_instanceId);
    status["mode"] = "background";
    status["updated_at"] = toStd(isoUtc(QDateTime::currentDateTimeUtc()));
    status["connected"] = linkConnected();
    status["backend_ready"] = _controller && _controller->connected && _controller->authenticated;
    status["workspace_ready"] = workspaceReady();
    status["execution_ready"] = ready == QLatin1String("ready");
    status["readiness"] = toStd(ready);
    status["busy"] = _controller && _controller->busy;
    status["uncertain"] = _controller && _controller->uncertain;
    status["connection_wanted"] = linkEnabled();
    status["recovery_required"] = _recoveryRequired && _recoveryRequired();
    status["stop_requested"] = _stopRequested;
    const auto error = workspaceError();
    status["workspace_error"] = error ? Json(toStd(*error)) : Json(nullptr);
    return status;
}

void BackgroundNode::writeStatus()
{
    const QString path = statusPath();
    // A symlink in place of the status file is left alone, and no status is written.
    if (StateFile::isSymlink(path))
        return;
    try {
        StateFile::rewriteInPlace(path, compactJsonBytes(status()), QStringLiteral("link"));
        _statusWriteFailure.clear();
    } catch (const std::exception &error) {
        const QString failure = failureText(error);
        // Passes recur with the timer, so a lasting failure is reported once and again only when
        // its text changes. A successful write clears the memory, so the same failure is reported
        // anew if it returns.
        if (failure != _statusWriteFailure)
            ErrorLine::say(QStringLiteral("VELMIRAN node: не удалось записать ") + path, error);
        _statusWriteFailure = failure;
    }
}

void BackgroundNode::statusPass()
{
    if (_closed)
        return;
    // The stop file is consulted only until a stop has been requested, by either route.
    if (!_stopRequested && _stopFileCallback && _controller) {
        const NodeStopRequest request(_controller->profileDirectory, _instanceId, _clock);
        if (request.consume()) {
            _stopRequested = true;
            _controller->automationsAllowed = false;
            _pendingStop = _stopFileCallback;
        }
    }
    // Written after the request was taken in, so the file already shows stop_requested before the
    // callback can run.
    writeStatus();
    // If work is still running, the callback stays pending and a later pass tries again.
    if (_stopRequested && canStop() && _pendingStop) {
        // Taking the callback out of the member makes it run once, although passes continue until
        // close.
        Callback callback = std::move(_pendingStop);
        _pendingStop = nullptr;
        // Queued, so the callback runs from the event loop after this pass and its caller have
        // returned, and may then close the node. Qt drops the call if the node is destroyed first.
        QMetaObject::invokeMethod(this, [callback] { callback(); }, Qt::QueuedConnection);
    }
}

void BackgroundNode::requestStop(Callback callback)
{
    _stopRequested = true;
    if (_controller)
        _controller->automationsAllowed = false;
    // This replaces a callback still pending from the stop file. An idle node hands the new one
    // over in the pass below, without waiting for the timer.
    _pendingStop = std::move(callback);
    statusPass();
}

void BackgroundNode::close()
{
    if (_closed)
        return;
    _statusTimer.stop();
    for (const auto &listener : std::as_const(_listeners))
        disconnect(listener);
    _listeners.clear();
    // Set before the disposals, so that a pass they might set off returns at once and writes no
    // further status.
    _closed = true;
    if (_link)
        _link->dispose();
    if (_controller)
        _controller->dispose();
}

} // namespace tessary
