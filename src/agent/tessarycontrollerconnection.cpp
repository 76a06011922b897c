// TessaryController: connecting to the agent, reconnecting with a growing delay after a
// failure or a lost process, ending the connection, and the connection-health file that
// outside readers (a service manager, a support script) look at.

#include "agent/codexbridge.h"
#include "agent/codexlocator.h"
#include "agent/projectfolders.h"
#include "agent/rpcfailure.h"
#include "agent/runtimeformatfailure.h"
#include "agent/tessarycontroller.h"
#include "common/failure.h"
#include "common/failurekinds.h"
#include "common/isotime.h"
#include "common/statefile.h"

#include <QFileInfo>
#include <QPointer>

#include <algorithm>
#include <exception>

namespace tessary {

namespace {

const QString kConnectingText = QStringLiteral("Подключаем Codex");
const QString kContinuingText = QStringLiteral("Codex продолжает предыдущую задачу");
// This line and kSignInText are also compared in _settleReadinessPhase to tell whether phase still
// shows a readiness message, so they must stay distinct from the other phase texts.
const QString kReadyText = QStringLiteral("Codex подключён. Можно разговаривать");
const QString kSignInText = QStringLiteral("Осталось войти в аккаунт");
const QString kWriterConflictText = QStringLiteral("Чат занят в другом окне. Историю можно открыть отдельно");
const QString kRetryingText = QStringLiteral("Связь с Codex прервалась. Повторяем подключение");
const QString kClosedText = QStringLiteral("Связь закрыта. Проект остаётся на компьютере");
const QString kLostText = QStringLiteral("Связь прервалась. Восстанавливаем подключение");
const QString kLostDetail = QStringLiteral("Связь закрылась. Изменённые файлы остаются в проекте. Подключитесь и "
                                           "проверьте состояние, прежде чем повторять задачу.");
const QString kMissingEngineText =
    QStringLiteral("Движок Codex отсутствует в установке. Переустановите настольный клиент.");

// Steps run from 0 to 4. The last would give 2 << 4 = 32, which the cap below brings down to 30.
constexpr int kLongestBackOffStep = 4;
constexpr int kBackOffCapSeconds = 30;
constexpr int kQuotaSeconds = 60;

// The kind of failure as the health file names it; the most specific known kind wins.
QString failureCategory(const std::exception &error)
{
    if (dynamic_cast<const RpcFailure *>(&error))
        return QStringLiteral("RpcFailure");
    if (dynamic_cast<const RpcTimeout *>(&error))
        return QStringLiteral("RpcTimeout");
    if (dynamic_cast<const RuntimeFormatFailure *>(&error))
        return QStringLiteral("RuntimeFormatFailure");
    if (dynamic_cast<const FormatFailure *>(&error))
        return QStringLiteral("FormatFailure");
    if (dynamic_cast<const StateFailure *>(&error))
        return QStringLiteral("StateFailure");
    if (dynamic_cast<const FileSystemFailure *>(&error))
        return QStringLiteral("FileSystemFailure");
    // The bridge reports an executable that could not be started as a plain Failure.
    if (dynamic_cast<const Failure *>(&error))
        return QStringLiteral("ProcessFailure");
    // Reached by exceptions outside the program's own failure types, such as std::bad_alloc.
    return QStringLiteral("InternalError");
}

} // namespace

QString TessaryController::missingEngineText()
{
    return kMissingEngineText;
}

QString TessaryController::connectionLostDetail()
{
    return kLostDetail;
}

QDateTime TessaryController::_now() const
{
    // A supplied clock replaces the system time everywhere in the controller's account and
    // connection code: code expiry, limit snapshots and the health file. The fallback is UTC.
    return clock ? clock() : QDateTime::currentDateTimeUtc();
}

std::chrono::milliseconds TessaryController::_seconds(int count) const
{
    // Reconnect and rate-limit delays both go through this unit, so changing it scales them
    // together.
    return connectionTimeUnit * count;
}

std::optional<std::chrono::milliseconds> TessaryController::reconnectDelay() const
{
    if (!_reconnectTimer || !_reconnectTimer->isActive())
        return std::nullopt;
    // This is the full delay the timer was started with, not the time left. A caller that wants a
    // countdown has to measure the elapsed part itself.
    return _reconnectTimer->intervalAsDuration();
}

bool TessaryController::quotaTimerRunning() const
{
    return _quotaTimer && _quotaTimer->isActive();
}

bool TessaryController::_currentAttempt(qint64 attempt) const
{
    // A coroutine asks this after each wait. A newer connect or a disconnect changes generation,
    // and clearing wanted ends the attempt even when the number still matches.
    return !disposed && wanted && generation == attempt;
}

void TessaryController::_stopTimer(QPointer<QTimer> &timer)
{
    if (!timer)
        return;
    timer->stop();
    // Deletion is deferred because the timer may be the one now firing, as when _reconnectDue
    // calls this. The pointer is passed by reference so the member itself becomes null, and a
    // non-null member means the timer was not stopped here.
    timer->deleteLater();
    timer = nullptr;
}

void TessaryController::_startQuotaTimer()
{
    // Replaces any earlier timer, so there is never more than one and the next refresh is a full
    // interval away.
    _stopTimer(_quotaTimer);
    _quotaTimer = new QTimer(this);
    QObject::connect(_quotaTimer, &QTimer::timeout, this, [this] { refreshQuota(); });
    _quotaTimer->start(_seconds(kQuotaSeconds));
}

// ---- connect --------------------------------------------------------------------------

QCoro::Task<> TessaryController::connectAgent(std::optional<QString> binary)
{
    // Calling this while connected or connecting does nothing, so callers need not check first.
    if (disposed || connecting || connected)
        co_return;
    // A connect asked for by hand takes the place of a waiting retry, which would otherwise fire
    // later.
    _stopTimer(_reconnectTimer);
    // The choice is remembered for later attempts. Calling without a path keeps the previous
    // choice instead of clearing it.
    if (binary)
        _requestedBinary = binary;
    // The new number makes every earlier attempt stale, including one still waiting for the agent.
    const qint64 attempt = ++generation;
    wanted = true;
    connecting = true;
    detail = std::nullopt;
    projectFolderMissing = false;
    phase = kConnectingText;
    _recordConnection(QStringLiteral("connecting"));
    notifyListeners();

    QPointer<TessaryController> self(this);
    std::exception_ptr failure;
    try {
        // GCC 12 destroys a task made inside a co_await expression twice: tasks are locals.
        QCoro::Task<> steps = _connectSteps(attempt);
        co_await steps;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    // The failure is handled before the attempt is ended, because _endAttempt schedules the retry
    // and must find connected and wanted already settled.
    if (failure)
        _attemptFailed(attempt, failure);
    _endAttempt(attempt);
}

// Steps of one attempt; returns early, having changed nothing, once the attempt is stale.
QCoro::Task<> TessaryController::_connectSteps(qint64 attempt)
{
    QPointer<TessaryController> self(this);
    std::optional<QString> executable = _requestedBinary;
    // Without a remembered path the search is repeated on every attempt, so an engine installed in
    // the meantime is found by the next retry. The result goes to enginePath only and never
    // becomes the requested path.
    if (!executable) {
        QCoro::Task<std::optional<QString>> finding = findCodex();
        executable = co_await finding;
        if (!self || !_currentAttempt(attempt))
            co_return;
    }
    enginePath = executable;
    if (!executable)
        throw RpcFailure(kMissingEngineText);

    QString workingDirectory = profileDirectory;
    // A project whose folder was deleted or moved does not keep the agent away: it starts
    // in the profile folder, and the person is told to choose another project or attach
    // the folder again (retrying would fail the same way for ever).
    std::optional<QString> folderGone;
    if (const auto selected = project()) {
        if (selected->directory && !QFileInfo(*selected->directory).isDir()) {
            folderGone = selected->name;
        } else {
            // Also reached by a project that has no directory set, so validation has to deal with
            // that case.
            _validateDirectory(*selected);
            workingDirectory = projectDirectory();
        }
    }
    QCoro::Task<> starting = bridge->start(*executable, workingDirectory);
    co_await starting;
    if (!self || !_currentAttempt(attempt))
        co_return;

    QCoro::Task<> reading = account();
    co_await reading;
    if (!self || !_currentAttempt(attempt))
        co_return;

    Json listed = Json::object();
    // The model list is requested only for an authenticated account, which is why the account is
    // read first. Otherwise listed stays an empty object and the models become an empty array.
    if (authenticated) {
        QCoro::Task<Json> listing = bridge->request(QStringLiteral("model/list"));
        listed = co_await listing;
        if (!self || !_currentAttempt(attempt))
            co_return;
    }
    const auto data = listed.find("data");
    models = data != listed.end() && data->is_array() ? *data : Json::array();
    _keepOrPickDefaultModel();

    // A chat thread is opened only when there is an account, a project and a folder for it to work
    // in. Without one of them the connection still succeeds.
    if (authenticated && project() && !folderGone) {
        QCoro::Task<bool> ensuring = _ensureThread();
        co_await ensuring;
        if (!self || !_currentAttempt(attempt))
            co_return;
    }
    _attemptConnected();
    // Set only after the attempt has succeeded, since a missing folder is a notice on a working
    // connection and not a failure to retry.
    projectFolderMissing = folderGone.has_value();
    if (folderGone)
        detail = QStringLiteral("Папка проекта «%1» не найдена: её удалили или переместили. Выберите другой проект "
                                "в списке чатов или подключите папку заново.")
                     .arg(*folderGone);
}

void TessaryController::_keepOrPickDefaultModel()
{
    // The current model is kept if it is still listed; otherwise the first entry marked as default
    // is taken. With models A (default) and B, a current B stays and a current C becomes A. If no
    // entry is a default, or the list is empty, the model is cleared.
    std::optional<QString> picked;
    for (const Json &entry : models) {
        if (!entry.is_object() || !entry.contains("model") || !entry["model"].is_string())
            continue;
        const QString name = fromStd(entry["model"].get<std::string>());
        if (model && name == *model)
            return;
        if (!picked && entry.contains("isDefault") && entry["isDefault"] == Json(true))
            picked = name;
    }
    model = picked;
}

QString TessaryController::connectedPhase() const
{
    return authenticated ? kReadyText : kSignInText;
}

void TessaryController::_attemptConnected()
{
    // Must come before the refresh below, which returns at once unless the controller is
    // connected.
    connected = true;
    // A success starts the back-off over, so the next loss is retried after the shortest delay.
    _retryAttempt = 0;
    if (busy)
        phase = kContinuingText;
    else
        phase = connectedPhase();
    // Waiting for a sign-in still counts as connected, but the refreshes and timers need an
    // account. account() starts the limits later, once someone is authenticated.
    if (!authenticated)
        return;
    refreshQuota(); // not awaited: the limits arrive when they arrive
    refreshVscodeChats(); // not awaited either; a failure becomes `vscodeError`
    _startQuotaTimer();
    _startVscodeTimer();
}

// The readiness line was chosen when the connect ended; a later account read (the person
// signed in meanwhile, or signed out elsewhere) must not leave it saying the opposite.
void TessaryController::_settleReadinessPhase()
{
    if (!connected || connecting || busy)
        return;
    // Any other text, such as a request to check the chosen account, belongs to another step and
    // is left in place.
    if (phase == kReadyText || phase == kSignInText)
        phase = connectedPhase();
}

void TessaryController::_attemptFailed(qint64 attempt, std::exception_ptr failure)
{
    // A stale attempt must not close the bridge, which may already serve a newer one.
    if (!_currentAttempt(attempt))
        return;
    bool writerConflict = false;
    QString category;
    try {
        // Rethrowing is how a stored exception is sorted by type. Handlers are tried in order, so
        // the writer conflict has to stand ahead of the general one.
        std::rethrow_exception(failure);
    } catch (const ThreadWriterConflict &error) {
        writerConflict = true;
        detail = error.message();
    } catch (const std::exception &error) {
        detail = failureText(error);
        category = failureCategory(error);
    } catch (...) {
        detail = QStringLiteral("Неизвестная ошибка");
        category = QStringLiteral("InternalError");
    }
    bridge->close();
    connected = false;
    authenticated = false;
    // Only an attempt that ends ready keeps the rate-limit refresh running.
    _stopTimer(_quotaTimer);
    if (writerConflict) {
        // Another window holds the chat, so no automatic retry follows: _scheduleReconnect gives
        // up when wanted is false, and the person has to connect again.
        wanted = false;
        phase = kWriterConflictText;
        _recordConnection(QStringLiteral("writer_conflict"));
        return;
    }
    phase = kRetryingText;
    _recordConnection(QStringLiteral("failed"), category);
}

void TessaryController::_endAttempt(qint64 attempt)
{
    // Compares the number alone instead of calling _currentAttempt, because a writer conflict has
    // already cleared wanted and its attempt must still be ended here.
    if (generation != attempt || disposed)
        return;
    // Has to precede _scheduleReconnect, which does nothing while an attempt is under way. After a
    // success that call returns early because connected is set.
    connecting = false;
    if (connected)
        _recordConnection(authenticated ? QStringLiteral("ready") : QStringLiteral("login_required"));
    _scheduleReconnect();
    notifyListeners();
}

// ---- Reconnecting ---------------------------------------------------------------------

void TessaryController::_scheduleReconnect()
{
    // A pending account confirmation also holds back retries, along with a closed, unwanted,
    // present or starting connection.
    if (disposed || !wanted || connected || connecting || confirmationRequired)
        return;
    // A retry already waiting is kept, so repeated calls neither delay it nor advance the
    // back-off.
    if (_reconnectTimer && _reconnectTimer->isActive())
        return;
    int step = _retryAttempt;
    if (step < kLongestBackOffStep)
        _retryAttempt = step + 1;
    else
        step = kLongestBackOffStep;
    // Successive failures wait 2, 4, 8, 16 and then 30 units: step 0 gives 2 << 0 = 2, step 3
    // gives 2 << 3 = 16, and step 4 gives 32, cut to 30. The counter stops at 4, so the shift
    // cannot grow further.
    const int seconds = std::min(2 << step, kBackOffCapSeconds);

    _stopTimer(_reconnectTimer);
    _reconnectTimer = new QTimer(this);
    _reconnectTimer->setSingleShot(true);
    QObject::connect(_reconnectTimer, &QTimer::timeout, this, &TessaryController::_reconnectDue);
    _reconnectTimer->start(_seconds(seconds));
}

void TessaryController::_reconnectDue()
{
    _stopTimer(_reconnectTimer);
    // Checked again because any of these may have changed between setting the timer and its
    // firing.
    if (disposed || !wanted || connected || connecting || confirmationRequired)
        return;
    connectAgent(_requestedBinary); // not awaited: the attempt reports through its state
}

// ---- disconnect -----------------------------------------------------------------------

void TessaryController::disconnectAgent()
{
    wanted = false;
    // Done before the bridge is closed, so an attempt that resumes because of the closing finds
    // itself stale and neither reports a failure nor schedules a retry.
    ++generation;
    _stopTimer(_reconnectTimer);
    _stopTimer(_vscodeTimer);
    _stopTimer(_quotaTimer);
    quota = Json::object();
    vscodeChats = Json::array();
    activeThreadId = std::nullopt;
    bridge->close();
    connected = false;
    authenticated = false;
    // The interrupted attempt will not clear this itself, since _endAttempt returns early for an
    // old generation. Left set, it would block every later connect.
    connecting = false;
    busy = false;
    requests = Json::array();
    turnId = std::nullopt;
    phase = kClosedText;
    _recordConnection(QStringLiteral("disabled"));
    notifyListeners();
}

// ---- Loss of the agent process --------------------------------------------------------

void TessaryController::_agentLost(const Json &params)
{
    Q_UNUSED(params); // the exit code says nothing the person can act on
    if (disposed)
        return;
    if (const auto selected = project()) {
        // No more text will arrive for a message that was being streamed, so the mark is removed
        // while the part received so far is kept.
        for (Json &message : selected->messages) {
            if (message.is_object() && message.contains("streaming") && message["streaming"] == Json(true))
                message["streaming"] = false;
        }
    }
    const bool pendingJournalTurn = hasUnconfirmedTurn && hasUnconfirmedTurn();
    // Evaluated before busy is reset below, since a task cut off midway has an unknown outcome. An
    // earlier uncertainty is never cleared here, and while it lasts accountAction refuses to run.
    uncertain = uncertain || busy || pendingJournalTurn;
    activeThreadId = std::nullopt;
    connected = false;
    authenticated = false;
    _stopTimer(_vscodeTimer);
    _stopTimer(_quotaTimer);
    quota = Json::object();
    vscodeChats = Json::array();
    busy = false;
    requests = Json::array();
    phase = kLostText;
    _recordConnection(QStringLiteral("disconnected"));
    // If the process is lost during an attempt, connecting is still set and this does nothing;
    // _endAttempt schedules the retry instead.
    _scheduleReconnect();
    detail = kLostDetail;
    notifyListeners();
}

// ---- Connection-health file -----------------------------------------------------------

void TessaryController::_recordConnection(const QString &state, std::optional<QString> errorCategory)
{
    try {
        // The profile folder is not created just for this file, so nothing is recorded until
        // something else has made it.
        if (!QFileInfo(profileDirectory).isDir())
            return;
        const QString path = profileDirectory + QStringLiteral("/connection-health.json");
        if (StateFile::isSymlink(path))
            return;
        // The fields are read from the controller at this moment, so callers update their state
        // before recording it. retry_attempt is written before _scheduleReconnect advances it, and
        // so names the back-off step about to be used.
        Json record = Json::object();
        record["schema"] = 1;
        record["state"] = toStd(state);
        record["time"] = toStd(isoUtc(_now()));
        record["connected"] = connected;
        record["authenticated"] = authenticated;
        record["connecting"] = connecting;
        record["wanted"] = wanted;
        record["retry_attempt"] = _retryAttempt;
        // Every other state leaves the member out, so a reader never sees the category of an
        // earlier failure beside a newer state.
        if (state == QLatin1String("failed") && errorCategory)
            record["error_category"] = toStd(*errorCategory);
        StateFile::rewriteOwnerOnly(path, compactJsonBytes(record),
                                  QStringLiteral("Файл состояния связи не должен быть ссылкой"));
    } catch (const std::exception &) {
        // Outside readers only: a failed write must never disturb the connection.
    }
}

} // namespace tessary
