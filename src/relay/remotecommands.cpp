/*
 * Turns frames from the relay into work on the controller: a task, a settings or account action, a
 * stop, or an answer to an approval request. secureEvent() builds an intent from the frame and
 * gives the ingress effect() to run, which leads to command(), stop() or approval(). Jobs go one
 * at a time: the link's executing flag covers the awaited start, and its active job id stays until
 * the job has ended. A turn still running when task() returns is closed later by finalReport().
 * This object may be gone after an await, so coroutines that use members afterwards check a
 * QPointer first.
 */
#include "relay/remotecommands.h"

#include "agent/desktopplatform.h"
#include "agent/tessarycontroller.h"
#include "common/failure.h"
#include "common/safeid.h"
#include "common/statefile.h"
#include "relay/hostsession.h"
#include "relay/networklink.h"
#include "security/securityadmissionfailure.h"
#include "security/securityingress.h"
#include "security/securityintent.h"

#include <QDir>
#include <QPointer>
#include <functional>

namespace tessary {
namespace {

// These actions branch off in commandSteps() before a project is selected or the Codex sign-in is
// checked, so they also work while signed out.
const QStringList accountActions = {QStringLiteral("account_switch"), QStringLiteral("account_browser"),
                                    QStringLiteral("account_cancel"), QStringLiteral("account_confirm")};
// Complete once the project and model steps of commandSteps() are done; no turn is started. An
// action in neither list is run as a task.
const QStringList settingActions = {QStringLiteral("select_project"), QStringLiteral("set_model"),
                                    QStringLiteral("new_chat")};
// The answers an agent approval request takes when it names none of its own.
const QStringList approvalDecisions = {QStringLiteral("accept"), QStringLiteral("acceptForSession"),
                                       QStringLiteral("decline"), QStringLiteral("cancel")};

// Strings come back without quotes, null as an empty string, anything else as its JSON text. An id
// sent as the number 7 and one sent as the string "7" therefore compare equal.
QString asText(const Json &value)
{
    if (value.is_string())
        return fromStd(value.get<std::string>());
    return value.is_null() ? QString() : fromStd(value.dump());
}

// Null and an empty array count as no attachments. Any other value counts as some, even an empty
// object, so a malformed field fails the account action check instead of slipping by.
bool hasAttachments(const Json &frame)
{
    const Json list = jsonMember(frame, "attachments");
    return !list.is_null() && !(list.is_array() && list.empty());
}

// The ids a frame carries reach files, the job record and the agent's instructions; the
// relay is trusted with none of them, and the job id is not even covered by the signature.
bool hasSafeIds(const Json &frame)
{
    return isSafeId(jsonMember(frame, "job_id")) && isSafeId(jsonMember(frame, "sender_id"))
           && isSafeId(jsonMember(frame, "command_id"));
}

// Why the controller let a task pass without starting it; its send says nothing itself.
QString notTakenText(const TessaryController &controller)
{
    // The order matters: an unconfirmed earlier turn is named before the passing states, because
    // repeating the task later is no remedy for it. hasUnconfirmedTurn is a callback that may be
    // unset, hence the test before the call.
    if (controller.uncertain || (controller.hasUnconfirmedTurn && controller.hasUnconfirmedTurn()))
        return QStringLiteral("Результат предыдущего задания не подтверждён; новое поручение не отправлено");
    if (controller.connecting)
        return QStringLiteral("Codex подключается; поручение не отправлено. Повторите позже.");
    if (controller.switchingProject)
        return QStringLiteral("Компьютер меняет папку; поручение не отправлено. Повторите позже.");
    return QStringLiteral("Поручение не отправлено: Codex не принял задачу. Проверьте состояние компьютера.");
}

// The decisions the request itself offers, else the agent's usual four.
bool decisionAllowed(const Json &request, const Json &decision)
{
    const Json params = jsonMember(request, "params");
    const Json offered = params.is_object() ? jsonMember(params, "availableDecisions") : Json(nullptr);
    // An offered list replaces the usual four entirely: with ["accept"] offered, "decline" is
    // refused, and an empty array refuses everything. Entries are compared as JSON, so an offered
    // decision may be an object as well as a string.
    if (offered.is_array()) {
        for (const Json &entry : offered) {
            if (entry == decision)
                return true;
        }
        return false;
    }
    return decision.is_string() && approvalDecisions.contains(fromStd(decision.get<std::string>()));
}

} // namespace

// The session is also the QObject parent and deletes this object with itself.
RemoteCommands::RemoteCommands(HostSession *session)
    : QObject(session)
    , _session(session)
{
}

// One text for every refusal in doSecureEvent(), so the console doesn't learn which check failed.
QString RemoteCommands::securityText()
{
    return QStringLiteral("Проверка безопасности: команда не подтверждена. Нужен обновлённый привязанный пульт; "
                          "при потере ответа не повторяйте автоматически.");
}

QString RemoteCommands::busyText() { return QStringLiteral("Компьютер занят"); }
QString RemoteCommands::repeatedText() { return QStringLiteral("Повторная доставка отклонена. Проверьте состояние."); }
QString RemoteCommands::acceptedFileName() { return QStringLiteral("remote-accepted.json"); }

// The task is not awaited. The frame is moved into the coroutine, which keeps its own copy for as
// long as it runs, and doSecureEvent() turns exceptions into a reported state.
void RemoteCommands::secureEvent(Json frame)
{
    doSecureEvent(std::move(frame));
}

QCoro::Task<> RemoteCommands::doSecureEvent(Json frame)
{
    QPointer<RemoteCommands> self(this);
    NetworkLink *link = _session->link();
    try {
        if (!link || link->signingOut())
            throw SecurityAdmissionFailure(false);
        // The local shared_ptr keeps the ingress alive across the await below, even if the session
        // lets go of its own.
        std::shared_ptr<SecurityIngress> ingress = _session->ingress();
        const Json sender = jsonMember(frame, "sender_id");
        if (!ingress || link->networkId().isEmpty() || link->deviceId().isEmpty() || !sender.is_string())
            throw Failure(QStringLiteral("Нет локальной привязки подписанной команды"));
        if (!hasSafeIds(frame))
            throw Failure(QStringLiteral("Некорректный идентификатор команды"));
        // The network and device ids come from the local link, not from the frame, so the intent
        // is bound to this computer's own pairing.
        const Json intent = securityIntent(frame, toStd(link->networkId()), sender.get<std::string>(),
                                           toStd(link->deviceId()));
        // An envelope that is missing or not a string is passed on as nullopt; the decision about
        // it is left to dispatch().
        const Json envelope = jsonMember(frame, "security");
        std::optional<QString> envelopeText;
        if (envelope.is_string())
            envelopeText = fromStd(envelope.get<std::string>());
        // std::bind stores a copy of the frame, so the effect acts on the same content the intent
        // was built from.
        SecurityIngress::Effect run = std::bind(&RemoteCommands::effect, this, frame);
        co_await ingress->dispatch(intent, envelopeText, run);
        if (!self)
            co_return;
    } catch (...) {
        if (!self)
            co_return;
        // Stays false for every exception but a SecurityAdmissionFailure that says otherwise. Once
        // dispatched, the effect may have happened, so the job is reported as "unknown" rather
        // than "failed", which would invite a repeat.
        bool dispatched = false;
        try {
            std::rethrow_exception(std::current_exception());
        } catch (const SecurityAdmissionFailure &failure) {
            dispatched = failure.dispatched();
        } catch (...) {
        }
        if (link)
            link->setDetail(securityText());
        // Only a command has a job state of its own. A refused stop or approval shows up just in
        // the link's detail and must not mark the running job as ended.
        if (jsonMember(frame, "type") == "command")
            sendState(asText(jsonMember(frame, "job_id")), dispatched ? QStringLiteral("unknown") : QStringLiteral("failed"),
                      securityText());
        _session->changed();
    }
    // Emitted for refused frames as well as for those that ran, but not when this object was
    // destroyed during the await.
    Q_EMIT frameHandled();
}

QCoro::Task<> RemoteCommands::effect(Json frame)
{
    const Json type = jsonMember(frame, "type");
    if (type == "command") {
        co_await command(frame);
        co_return;
    }
    // A stop or approval must name the job now active, so a late one can't touch its successor.
    // The test for an empty id is needed because a missing job_id also reads as an empty string
    // and would match when no job is active.
    if (asText(jsonMember(frame, "job_id")) != _session->link()->activeJob() || _session->link()->activeJob().isEmpty())
        throw Failure(QStringLiteral("Задача уже изменилась"));
    if (type == "stop")
        co_await stop(frame);
    else
        approval(frame);
}

// Needs nothing from the frame: effect() has already matched its job id with the active job.
QCoro::Task<> RemoteCommands::stop(Json frame)
{
    Q_UNUSED(frame);
    TessaryController *controller = _session->controller();
    co_await controller->interrupt();
}

void RemoteCommands::approval(const Json &frame)
{
    // Both ids go through asText(), so a numeric request id matches its string form from the
    // console.
    const QString wanted = asText(jsonMember(frame, "request_id"));
    TessaryController *controller = _session->controller();
    for (const Json &request : controller->requests) {
        if (asText(jsonMember(request, "id")) != wanted)
            continue;
        // Leaving the loop here ends in the same failure as finding no request. A request for user
        // input can't be answered with a decision, so it is turned away too.
        if (jsonMember(request, "method") == "item/tool/requestUserInput" || !decisionAllowed(request, jsonMember(frame, "decision")))
            break;
        Json answer = Json::object();
        answer["decision"] = jsonMember(frame, "decision");
        controller->answer(request, answer);
        return;
    }
    throw Failure(QStringLiteral("Подтверждение уже не актуально"));
}

// Reports its own failures as job states instead of throwing, so an error in the work itself
// carries its real text and not the security text of doSecureEvent().
QCoro::Task<> RemoteCommands::command(Json frame)
{
    QPointer<RemoteCommands> self(this);
    NetworkLink *link = _session->link();
    TessaryController *controller = _session->controller();
    const QString jobId = asText(jsonMember(frame, "job_id"));
    // Checked before recordAccepted(), so a job refused as busy is not written to the file of
    // accepted ids.
    if (link->executing() || controller->busy || !link->activeJob().isEmpty()) {
        sendState(jobId, QStringLiteral("failed"), busyText());
        co_return;
    }
    // Set before the first await: a second command arriving meanwhile is refused as busy, and
    // finalReport() leaves the half-started job alone.
    link->setExecuting(true);
    try {
        co_await commandSteps(jobId, frame);
        if (!self)
            co_return;
    } catch (...) {
        if (!self)
            co_return;
        const QString text = failureText(std::current_exception());
        sendState(jobId, QStringLiteral("failed"), text);
        // Without this the failed job would stay active and every later command would be refused
        // as busy.
        link->setActiveJob(QString());
        link->setDetail(text);
    }
    // Reached after success and failure alike. The active job id may still be set here, when the
    // turn goes on running.
    link->setExecuting(false);
    _session->changed();
}

QCoro::Task<bool> RemoteCommands::commandSteps(QString jobId, Json frame)
{
    QPointer<RemoteCommands> self(this);
    NetworkLink *link = _session->link();
    TessaryController *controller = _session->controller();
    // The id is on disk before any work starts, so a second delivery is refused even after a
    // restart. If the file can't be read as a list, the exception reaches command() and the job
    // fails without having been accepted.
    if (!recordAccepted(jobId)) {
        // Refused here as on the console: the person at this computer hears of it too.
        sendState(jobId, QStringLiteral("failed"), repeatedText());
        link->setDetail(repeatedText());
        co_return false;
    }
    sendState(jobId, QStringLiteral("accepted"));
    link->setActiveJob(jobId);
    const QString action = asText(jsonMember(frame, "action"));
    if (accountActions.contains(action)) {
        co_await accountAction(jobId, action, frame);
        co_return true;
    }
    co_await controller->selectRemoteProject(asText(jsonMember(frame, "project_id")));
    if (!self)
        co_return false;
    // Published before the connection check, so the change of project is sent out even if that
    // check throws.
    publish();
    if (!controller->connected || !controller->authenticated)
        throw Failure(QStringLiteral("Codex отключён"));
    const Json model = jsonMember(frame, "model");
    // Effort is looked at only together with a model; on its own it changes nothing.
    if (model.is_string()) {
        const Json effort = jsonMember(frame, "effort");
        std::optional<QString> effortText;
        if (effort.is_string())
            effortText = fromStd(effort.get<std::string>());
        co_await controller->setModelPreferences(fromStd(model.get<std::string>()), effortText);
        if (!self)
            co_return false;
    }
    if (settingActions.contains(action)) {
        publish();
        const QString detail = action == QLatin1String("set_model")
                                   ? QStringLiteral("Настройки модели сохранены")
                                   : QStringLiteral("Открыта папка: ") + controller->projectDirectory();
        sendState(jobId, QStringLiteral("completed"), detail);
        link->setActiveJob(QString());
        co_return true;
    }
    co_await task(jobId, frame);
    co_return true;
}

QCoro::Task<> RemoteCommands::accountAction(QString jobId, QString action, Json frame)
{
    QPointer<RemoteCommands> self(this);
    TessaryController *controller = _session->controller();
    // An account action must come in one fixed shape: the marker project id, an empty text that is
    // present, and no full access, attachments, model or effort. A frame that mixes it with a task
    // is refused whole.
    const bool valid = jsonMember(frame, "project_id") == "account-control-v1" && jsonMember(frame, "text") == ""
                       && jsonMember(frame, "full_access") != Json(true) && !hasAttachments(frame)
                       && jsonMember(frame, "model").is_null() && jsonMember(frame, "effort").is_null();
    if (!valid)
        throw Failure(QStringLiteral("Некорректная команда аккаунта"));
    const Json identity = jsonMember(frame, "account_identity");
    std::optional<QString> expected;
    if (identity.is_string())
        expected = fromStd(identity.get<std::string>());
    co_await controller->accountAction(action, expected);
    if (!self)
        co_return;
    if (action == QLatin1String("account_browser")) {
        if (!controller->loginUrl)
            throw Failure(QStringLiteral("Вход в браузере не подготовлен"));
        // The browser gets the address browserLoginUri() returns, not the controller's raw string.
        const QUrl checked = TessaryController::browserLoginUri(*controller->loginUrl);
        co_await DesktopPlatform::openUrl(checked.toString());
        if (!self)
            co_return;
    }
    publish();
    sendState(jobId, QStringLiteral("completed"), QStringLiteral("Действие аккаунта выполнено. Проверьте состояние входа."));
    _session->link()->setActiveJob(QString());
}

QCoro::Task<> RemoteCommands::task(QString jobId, Json frame)
{
    QPointer<RemoteCommands> self(this);
    NetworkLink *link = _session->link();
    TessaryController *controller = _session->controller();
    const auto selected = controller->project();
    // A frame that names a conversation must also name the thread now open in the selected
    // project, or the text would land in another conversation. A missing or null conversation_id
    // skips the check.
    if (jsonMember(frame, "conversation_id") != Json(nullptr) && frame.contains("conversation_id")) {
        const Json thread = jsonMember(frame, "native_thread_id");
        if (!selected || !thread.is_string() || !selected->threadId
            || fromStd(thread.get<std::string>()) != *selected->threadId)
            throw Failure(QStringLiteral("Изменился исходный разговор; поручение не запущено"));
    }
    // command() tested this before the project was switched; the folder selected since may have a
    // turn of its own.
    if (controller->busy)
        throw Failure(QStringLiteral("В выбранной папке уже выполняется задача; новое поручение не отправлено"));
    const Json fullAccess = jsonMember(frame, "full_access");
    // Leaving full_access out means no full access. When present it must be a boolean: null or
    // "true" as a string is refused, not read as false.
    if (frame.contains("full_access") && !fullAccess.is_boolean())
        throw Failure(QStringLiteral("Некорректный режим доступа"));
    const QList<ChatAttachment> attachments = co_await link->resolveChatAttachments(frame);
    if (!self)
        co_return;
    SendOptions options;
    options.fullAccess = fullAccess == Json(true);
    for (const ChatAttachment &attachment : attachments)
        options.attachments.push_back(attachment.toJson());
    QCoro::Task<bool> sending = controller->send(asText(jsonMember(frame, "text")), options);
    const bool taken = co_await sending;
    if (!self)
        co_return;
    if (!taken)
        throw Failure(notTakenText(*controller));
    // An idle controller with a detail text has failed to start the turn. While it is busy, a
    // detail is passed along with "running" and isn't taken for a failure.
    const bool failed = !controller->busy && controller->detail && !controller->detail->isEmpty();
    sendState(jobId, failed ? QStringLiteral("failed") : QStringLiteral("running"), controller->detail.value_or(QString()));
    // The active job id is kept on purpose: finalReport() needs it to report the end of this turn.
    if (controller->busy)
        co_return;
    // The turn may already have ended while the start was awaited; its final state is
    // sent now, since no later change would report a job that is no longer active. The
    // console reads the answer from a snapshot: one that shows it goes first, or the job
    // would end on the console before the answer it ended with could be read.
    if (!failed) {
        publish();
        sendFinal(jobId);
    }
    link->setActiveJob(QString());
}

// Merges the saved ids into memory, then adds the new one and rewrites the whole file. With
// ["a","b"] saved, "b" returns false and leaves the file as it is, while "c" returns true and
// leaves ["a","b","c"]. The set answers lookups, the list keeps the order.
bool RemoteCommands::recordAccepted(const QString &jobId)
{
    const QString path = QDir(_session->link()->profileDirectory()).filePath(acceptedFileName());
    const QString linkText = QStringLiteral("Файл принятых задач заменён ссылкой");
    // Every accepted id stays; at some forty bytes an id this holds some 400,000 of them.
    const auto bytes = StateFile::read(path, linkText, 16 * StateFile::MiB);
    if (bytes) {
        const Json saved = parseJson(*bytes, QStringLiteral("Файл принятых задач повреждён"));
        if (!saved.is_array())
            throw Failure(QStringLiteral("Файл принятых задач повреждён"));
        for (const Json &id : saved) {
            const QString text = asText(id);
            if (!_acceptedJobs.contains(text)) {
                _acceptedJobs.insert(text);
                _acceptedOrder.append(text);
            }
        }
    }
    if (_acceptedJobs.contains(jobId))
        return false;
    _acceptedJobs.insert(jobId);
    _acceptedOrder.append(jobId);
    Json list = Json::array();
    for (const QString &id : _acceptedOrder)
        list.push_back(toStd(id));
    StateFile::replaceOwnerOnly(path, compactJsonBytes(list), linkText);
    return true;
}

void RemoteCommands::sendState(const QString &jobId, const QString &state, std::optional<QString> detail)
{
    Json frame = Json::object();
    frame["type"] = "job_state";
    frame["job_id"] = toStd(jobId);
    frame["state"] = toStd(state);
    if (state != QLatin1String("accepted"))
        frame["detail"] = toStd(detail.value_or(QString()));
    // Every state but "accepted" and "running" is an end, "unknown" included. It is stored before
    // sending, so the snapshot can still deliver it. An older entry for the same job is replaced,
    // and with 16 kept a seventeenth job pushes out the oldest.
    if (state != QLatin1String("accepted") && state != QLatin1String("running")) {
        Json ended = frame;
        ended.erase("type");
        Json kept = Json::array();
        for (const Json &each : _finished) {
            if (each["job_id"] != ended["job_id"])
                kept.push_back(each);
        }
        kept.push_back(std::move(ended));
        while (kept.size() > kFinishedKept)
            kept.erase(kept.begin());
        _finished = std::move(kept);
    }
    _session->send(frame);
    Q_EMIT jobStateSent(frame);
}

// A detail text wins over the phase: a stopped turn that also left an error is "failed", not
// "interrupted". Without a detail the phase itself is sent as the text.
void RemoteCommands::sendFinal(const QString &jobId)
{
    TessaryController *controller = _session->controller();
    const QString detail = controller->detail.value_or(QString());
    QString state = QStringLiteral("completed");
    if (!detail.isEmpty())
        state = QStringLiteral("failed");
    else if (controller->phase.contains(QStringLiteral("остановлена")))
        state = QStringLiteral("interrupted");
    sendState(jobId, state, detail.isEmpty() ? controller->phase : detail);
}

void RemoteCommands::finalReport()
{
    NetworkLink *link = _session->link();
    TessaryController *controller = _session->controller();
    // Until command() clears the executing flag the controller may look idle although the turn
    // hasn't begun, and the job would be reported as completed too early. Clearing the active id
    // below makes a second call do nothing.
    if (!link || !controller || link->activeJob().isEmpty() || controller->busy || link->executing())
        return;
    const QString jobId = link->activeJob();
    sendFinal(jobId);
    link->setActiveJob(QString());
}

void RemoteCommands::publish()
{
    _session->publish();
}

} // namespace tessary
