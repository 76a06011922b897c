// The console screen's commands to the chosen host: tasks with attachments, folder and
// model changes, the full-access wish, opening chats and answering the agent's requests.
#include "console/phonecontrols.h"

#include "common/crypto.h"
#include "common/failure.h"
#include "common/failurekinds.h"
#include "console/relayvalues.h"
#include "console/phoneselectionstore.h"
#include "console/relayids.h"
#include "relay/fileexchange.h"
#include "relay/networklink.h"
#include "relay/relayfailure.h"

#include <QCoroTimer>
#include <QDateTime>
#include <QElapsedTimer>
#include <cmath>

namespace tessary {

using namespace relayvalues;

namespace {

// The number in this text is written by hand and must change together with maxAttachments, which
// attachFile checks.
const QString tooManyFiles = QStringLiteral("Можно прикрепить до 5 файлов к сообщению");
const QString chooseFileStatus = QStringLiteral("Выберите файл");
const QString updateHost =
    QStringLiteral("Обновите компьютерный хост: пока папка переключается только при отправке поручения.");
const QString confirmFolder = QStringLiteral("Сначала подтвердите папку этого чата в Тессари на компьютере");
const QString openUnconfirmed = QStringLiteral("Открытие ещё не подтверждено. Проверьте состояние без повторной отправки");
const QString noJobToAnswer = QStringLiteral("Запрос больше не ждёт ответа. Обновите состояние.");
constexpr int maxAttachments = 5;

// The relay answered and refused the task: nothing of it runs, so its id is done with.
// Any other failure after the task went out (no answer, a server error) may have reached
// the host, and a retry of the same task must carry the same id.
bool refusedOutright(int status)
{
    // A 409 gives true, so send drops the id. A 503 gives false, so the id stays for a retry of
    // the same task.
    return status >= 400 && status < 500;
}

// A key that is present with a null value counts as absent, and so does a lookup in something that
// is not an object.
bool hasKey(const Json &map, const char *key)
{
    return map.is_object() && map.contains(key) && !map[key].is_null();
}

} // namespace

// Builds the task from the current screen state. send compares its compact text with the last
// unconfirmed one, so a field that differed between two calls with unchanged input would make a
// retry look like a new task.
Json PhoneControls::taskBody()
{
    Json body = Json::object();
    // The host also names the device whose view decides on signing: it must be usable in a path.
    body["host_id"] = _host ? Json(toStd(RelayIds::segment(*_host, RelayIds::Kind::Host))) : Json(nullptr);
    body["project_id"] = jsonOrNull(_project);
    body["text"] = toStd(_composer.trimmed());
    const Json list = attached();
    // The key is left out when nothing is attached. clearSent relies on that: it then finds no
    // array and leaves the kept attachments alone.
    if (!list.empty()) {
        Json ids = Json::array();
        for (const Json &item : list)
            ids.push_back(member(item, "id"));
        body["attachments"] = ids;
    }
    // The wish alone is not enough: the host state must report both flags as true as well,
    // otherwise false is sent.
    body["full_access"] = _fullAccess && isTrue(_hostState, "full_access") && isTrue(_hostState, "relay_full_access");
    return body;
}

// The three values belong together. With _commandBody empty, the next send finds its text
// different and draws a new id. postTask dereferences _commandId, so it must not run between this
// reset and that draw.
void PhoneControls::forgetCommand()
{
    _commandId.reset();
    _commandConversation.reset();
    _commandBody.reset();
}

// The task is started and not awaited, so the caller learns of the outcome through _sending,
// _error and redraw rather than a return value.
void PhoneControls::sendNow()
{
    send();
}

// Sends the composer text and attachments as one task. The id is chosen before posting and
// outlives a failure that leaves the outcome unknown, so pressing send again repeats the same
// command instead of starting a second one.
QCoro::Task<> PhoneControls::send()
{
    QPointer<PhoneControls> self(this);
    // This wait comes first because the screen may change during it. The key, the text and the
    // busy flags are therefore read afterwards.
    co_await stopSpeech();
    if (!self || !alive())
        co_return;
    const QString key = conversationKey();
    if (_composer.trimmed().isEmpty() && attached().empty())
        co_return;
    if (_sending || _switching || _uploading)
        co_return;
    // Nothing suspends between the busy check and this line, so a second send cannot slip in
    // between them.
    _sending = true;
    redraw();
    // Host, project and text are copied because the user can switch chats or type while the relay
    // is answering. clearSent compares these copies with the state it finds then.
    const std::optional<QString> host = _host;
    const std::optional<QString> project = _project;
    const QString text = _composer;
    // Shared with the link so that its sent flag can still be read in the catch blocks, after the
    // call itself has failed.
    const auto posting = std::make_shared<NetworkLink::Posting>();
    try {
        const Json body = taskBody();
        const QString bodyText = fromStd(compactJson(body));
        // An unchanged body keeps its id. If "build it" ended in a 503, sending "build it" again
        // to the same host and project reuses the id, while "build it now" gets a new one.
        if (bodyText != _commandBody) {
            _commandBody = bodyText;
            // The conversation is fixed together with the id, so a retry goes to the same address
            // even if the host state has moved to another conversation since.
            _commandConversation = optionalText(member(_hostState, "conversation_id"));
            _commandId = deviceRandom(24);
        }
        const Json answer = co_await postTask(body, posting);
        if (!self)
            co_return;
        if (alive()) {
            // The host may still refuse the task: its job is followed until it ends.
            const Json job = member(answer, "job_id");
            // An answer without a text job_id still counts as success, but then there is no job to
            // follow and _sentTask stays empty.
            _sentJob = job.is_string() ? std::optional<QString>(fromStd(job.get<std::string>())) : std::nullopt;
            _sentTask.reset();
            if (_sentJob)
                _sentTask = SentTask{text, key, host, project, false};
            _taskNote.reset();
            _error.reset();
            // Confirmed: the id has done its work whatever changed meanwhile, and the account
            // guard must not stay busy for it.
            forgetCommand();
            clearSent(key, host, project, text, body);
            co_await refresh();
            if (!self)
                co_return;
        }
    } catch (const RelayFailure &failure) {
        if (!self)
            co_return;
        if (!posting->sent || refusedOutright(failure.status()))
            forgetCommand();
        _error = failure.message();
    } catch (const std::exception &failure) {
        if (!self)
            co_return;
        // Nothing went out (a refused id, a signature that failed), so nothing is left to
        // repeat under this id, and nothing holds the account.
        if (!posting->sent)
            forgetCommand();
        _error = failureText(failure);
        if (dynamic_cast<const RelayUnreachable *>(&failure))
            _linkFailure = LinkFailure{*_error, _polls};
    }
    // Both success and failure come through here. The early returns after _sending was set happen
    // only when the object is gone, so the flag cannot stay set on a living one.
    _sending = false;
    redraw();
}

// Removes what was sent from wherever it now lives: the visible composer, or the saved draft and
// attachment list of the chat it was sent from.
void PhoneControls::clearSent(const QString &key, const std::optional<QString> &host,
                              const std::optional<QString> &project, const QString &text, const Json &body)
{
    if (_host == host && _project == project && _composer == text) {
        setComposer(QString());
        _attachmentLists[conversationKey()] = Json::array();
        return;
    }
    // The person moved on during the send. What went out must not go out again from a
    // restored draft or a kept attachment; what they typed since stays.
    if (conversationKey() == key) {
        // The same chat is open but something differs. The composer is emptied only if it still
        // holds the sent text, so newly typed words survive.
        if (_composer == text)
            setComposer(QString());
    } else if (draft(key) == text) {
        _drafts.erase(key);
    }
    const Json sent = member(body, "attachments");
    Json &list = _attachmentLists[key];
    if (!sent.is_array() || !list.is_array())
        return;
    Json kept = Json::array();
    // Attachments are matched by id. With a, b and c in the list and a and b sent, c remains.
    for (const Json &item : list) {
        if (std::find(sent.begin(), sent.end(), member(item, "id")) == sent.end())
            kept.push_back(item);
    }
    list = kept;
}

// The body is taken by value so that the coroutine owns it across its wait. _commandId must be set
// before the call, as send does.
QCoro::Task<Json> PhoneControls::postTask(Json body, std::shared_ptr<NetworkLink::Posting> posting)
{
    QPointer<NetworkLink> link = _link;
    Json command = Json::object();
    command["command_id"] = toStd(*_commandId);
    QString path = QStringLiteral("/api/commands");
    if (_commandConversation) {
        path = QStringLiteral("/api/conversations/")
               + RelayIds::segment(*_commandConversation, RelayIds::Kind::Conversation) + QStringLiteral("/commands");
    }
    for (const auto &[key, value] : body.items()) {
        // A task for a known conversation is addressed by its path, so host_id and project_id are
        // left out of the command. They still take part in the comparison in send, because that
        // uses the full body.
        if (!_commandConversation || (key != "host_id" && key != "project_id"))
            command[key] = value;
    }
    co_return co_await link->call(path, command, posting);
}

void PhoneControls::chooseAttachment()
{
    attachFile();
}

// Picks one file, uploads it to the host and adds the result to the list of the chat in which
// picking began.
QCoro::Task<> PhoneControls::attachFile()
{
    if (_disposed || !_host || !_project || _uploading || _sending || _switching)
        co_return;
    // Taken before the first wait, so a file whose upload finishes after the user has opened
    // another chat still lands in the chat it was picked for.
    const QString key = conversationKey();
    // Four attachments let one more through; with five, the file chooser is not opened at all.
    if (attached().size() >= maxAttachments) {
        _error = tooManyFiles;
        redraw();
        co_return;
    }
    QPointer<PhoneControls> self(this);
    _uploading = true;
    _error.reset();
    _uploadStatus = chooseFileStatus;
    redraw();
    const std::optional<QString> host = _host;
    const std::optional<QString> project = _project;
    try {
        auto choose = _services.chooseFile;
        const std::optional<QVariantMap> chosen = co_await choose();
        if (!self)
            co_return;
        // No choice, or a different host or project by the time the chooser closes, ends quietly:
        // nothing is uploaded and no error is shown.
        if (chosen && alive() && _host == host && _project == project) {
            FileExchange exchange(_link);
            const auto progress = [self](qint64 done, qint64 total) {
                // An unknown or zero total is skipped, since the percentage divides by it. 512 of
                // 2048 bytes shows 25%.
                if (!self || total <= 0)
                    return;
                self->_uploadStatus = QStringLiteral("Загрузка ") + QString::number(std::lround(done * 100.0 / total))
                                      + QLatin1Char('%');
                self->redraw();
            };
            const QString path = chosen->value(QStringLiteral("path")).toString();
            const QString name = chosen->value(QStringLiteral("name")).toString();
            const Json item = co_await exchange.send(path, name, *host, QStringLiteral("to_host"),
                                                     QStringLiteral("file"), progress);
            if (!self)
                co_return;
            if (alive())
                _attachmentLists[key].push_back(item);
        }
    } catch (const std::exception &failure) {
        if (!self)
            co_return;
        _error = QStringLiteral("Не удалось прикрепить файл: ") + failureText(failure);
    }
    // Cancelling, success and failure all meet here, so neither the flag nor the status text
    // outlasts the attempt.
    _uploading = false;
    _uploadStatus.reset();
    redraw();
}

void PhoneControls::removeAttachment(int index)
{
    Json &list = _attachmentLists[conversationKey()];
    // The index is checked against the current list, and the list is left untouched while a send
    // or an upload is running.
    if (!list.is_array() || index < 0 || index >= int(list.size()) || _sending || _uploading)
        return;
    list.erase(list.begin() + index);
    redraw();
}

void PhoneControls::openFolder(const QString &projectId)
{
    chooseDirectory(projectId);
}

// Switches the screen to a folder at once, then asks the host to follow. It returns no result:
// awaitOpened reads the outcome from _switching, _error and the selected_id in the host state.
QCoro::Task<> PhoneControls::chooseDirectory(QString projectId)
{
    QPointer<PhoneControls> self(this);
    co_await stopSpeech();
    if (!self || !alive() || !_host || _switching || _sending || _uploading || isTrue(_hostState, "busy"))
        co_return;
    // The draft must be saved while _project and _conversation still name the old chat. applyDraft
    // comes after both have changed, so it loads the text of the new one.
    saveDraft();
    ++_selectionGeneration;
    _project = projectId;
    _conversation.reset();
    _selectionPending = true;
    _expectedRevision = _selectionRevision;
    _selectionRequest = newSelectionRequest();
    applyDraft(conversationKey());
    _error.reset();
    // The host already has this folder selected, so no command is posted and _switching stays
    // false.
    if (member(_hostState, "selected_id") == Json(toStd(projectId))) {
        redraw();
        co_return;
    }
    // The local choice stays in place despite the error: the next task carries it as project_id.
    if (!isTrue(_hostState, "project_selection")) {
        _error = updateHost;
        redraw();
        co_return;
    }
    const QString id = commandTag(QStringLiteral("select-"));
    Json body = Json::object();
    body["command_id"] = toStd(id);
    body["host_id"] = toStd(*_host);
    body["project_id"] = toStd(projectId);
    body["action"] = "select_project";
    if (!co_await postCommand(id, body, true) || !self)
        co_return;
    co_await refresh();
}

void PhoneControls::chooseModel(const QString &model, const QString &effort)
{
    configureModel(model, effort);
}

// Asks the host for a model and polls for a while so that the screen shows the result soon.
// Running out of rounds is not reported as an error here.
QCoro::Task<> PhoneControls::configureModel(QString model, QString effort)
{
    if (!alive() || !_host || !_project || _switching || _sending)
        co_return;
    QPointer<PhoneControls> self(this);
    const QString id = commandTag(QStringLiteral("model-"));
    Json body = Json::object();
    body["command_id"] = toStd(id);
    body["host_id"] = toStd(*_host);
    body["project_id"] = toStd(*_project);
    body["action"] = "set_model";
    body["model"] = toStd(model);
    // A model without a default effort is asked for with none.
    body["effort"] = effort.isEmpty() ? Json(nullptr) : Json(toStd(effort));
    if (!co_await postCommand(id, body, false) || !self)
        co_return;
    // The loop ends as soon as _pendingCommand no longer holds this id. With modelRounds at 3 and
    // the command settled by the second refresh, it sleeps once.
    for (int round = 0; round < _timing.modelRounds && alive() && _pendingCommand == id; ++round) {
        co_await refresh();
        if (!self)
            co_return;
        if (_pendingCommand == id)
            co_await QCoro::sleepFor(std::chrono::milliseconds(_timing.modelRoundMs));
        if (!self)
            co_return;
    }
}

// True means the relay took the command, not that the host carried it out. _switching and
// _pendingCommand therefore stay set on success, and callers refresh to learn the rest; on failure
// both are cleared here.
QCoro::Task<bool> PhoneControls::postCommand(QString id, Json body, bool folder)
{
    QPointer<PhoneControls> self(this);
    QPointer<NetworkLink> link = _link;
    _switching = true;
    _pendingCommand = id;
    _pendingSince = 0;
    // A new command takes over from one left to check.
    _uncheckedCommand.reset();
    redraw();
    try {
        // Called for its check alone; the result is not used. It stands inside the try so that a
        // refused host id also clears _switching.
        RelayIds::segment(*_host, RelayIds::Kind::Host);
        co_await link->call(QStringLiteral("/api/commands"), body);
    } catch (const std::exception &failure) {
        if (!self)
            co_return false;
        _switching = false;
        _pendingCommand.reset();
        _error = folder ? QStringLiteral("Не подтверждено открытие папки: ") + failureText(failure)
                              + QStringLiteral(". Обновите состояние перед повтором.")
                        : failureText(failure);
        redraw();
        co_return false;
    }
    if (!self)
        co_return false;
    // The command may have been settled or replaced during the call, so the time is noted only if
    // this id is still the pending one. Until then _pendingSince is 0.
    if (_pendingCommand == id)
        _pendingSince = QDateTime::currentMSecsSinceEpoch();
    co_return true;
}

// The wish is stored as given. Whether a task really asks for full access is decided in taskBody,
// against the host state at that moment.
void PhoneControls::setFullAccess(bool value)
{
    _fullAccess = value;
    redraw();
    PhoneSelectionStore(profileDirectory()).writeFullAccess(value);
}

// A busy or offline host gives false without an error, while a chat that cannot be continued
// throws. runChatOpen turns only the throw into a message.
QCoro::Task<bool> PhoneControls::openSidebarChat(Json chat)
{
    if (_switching || _sending || _uploading || isTrue(_hostState, "busy") || !isTrue(_hostState, "online"))
        co_return false;
    if (hasKey(chat, "vscode_id") && !isTrue(chat, "can_continue"))
        throw FormatFailure(confirmFolder);
    QPointer<PhoneControls> self(this);
    // Remembered before the switch, so that awaitOpened stops waiting if the user changes to
    // another host meanwhile.
    const std::optional<QString> host = _host;
    const QString folder = textOf(member(chat, "id"));
    co_await chooseDirectory(folder);
    if (!self)
        co_return false;
    co_return co_await awaitOpened(folder, host, true);
}

// Finds the folder for a chat in two ways: a host project with the same thread and directory, or
// else the project_id of the chat itself.
QCoro::Task<bool> PhoneControls::openVscodeChat(Json chat)
{
    std::optional<QString> folder;
    const Json projects = member(_hostState, "projects");
    if (projects.is_array()) {
        for (const Json &project : projects) {
            if (member(project, "thread_id") == member(chat, "id")
                && member(project, "directory") == member(chat, "directory") && member(project, "id").is_string()) {
                folder = textOf(member(project, "id"));
                break;
            }
        }
    }
    const bool matched = folder.has_value();
    if (!folder)
        folder = optionalText(member(chat, "project_id"));
    // The fallback needs can_continue, while a matched project does not. A chat with a project_id
    // but neither a match nor can_continue is refused.
    if (!folder || (!matched && !isTrue(chat, "can_continue")))
        throw FormatFailure(confirmFolder);
    QPointer<PhoneControls> self(this);
    co_await chooseDirectory(*folder);
    if (!self)
        co_return false;
    co_return co_await awaitOpened(*folder, _host, false);
}

// Waits until the host confirms the folder. It returns true or throws, and gives false only when
// the object is gone. hostBound adds the demand that the chosen host has not changed.
QCoro::Task<bool> PhoneControls::awaitOpened(QString folder, std::optional<QString> host, bool hostBound)
{
    QPointer<PhoneControls> self(this);
    QElapsedTimer waited;
    waited.start();
    // If chooseDirectory posted nothing or its command failed at once, _switching is already false
    // and this loop is skipped.
    while (waited.elapsed() < _timing.openLimitMs && alive() && _switching && (!hostBound || _host == host)) {
        co_await QCoro::sleepFor(std::chrono::milliseconds(_timing.openStepMs));
        if (!self)
            co_return false;
        co_await refresh();
        if (!self)
            co_return false;
    }
    // A poll reads the host's view before the job list, so the poll that saw the job end
    // may still hold the view from before it: one more look settles which folder is open.
    if (alive() && !_switching && !_error && member(_hostState, "selected_id") != Json(toStd(folder))) {
        // A refresh already under way may have read the view too early, so it is allowed to finish
        // first, within the same time limit.
        while (_refreshing && waited.elapsed() < _timing.openLimitMs) {
            co_await QCoro::sleepFor(std::chrono::milliseconds(_timing.openStepMs));
            if (!self)
                co_return false;
        }
        co_await refresh();
        if (!self)
            co_return false;
    }
    if (alive() && (!hostBound || _host == host) && member(_hostState, "selected_id") == Json(toStd(folder))
        && !_switching && !_error)
        co_return true;
    // After a plain timeout _error is empty, so the text says that opening is unconfirmed; a
    // failed command passes on its own message.
    throw StateFailure(_error.value_or(openUnconfirmed));
}

void PhoneControls::openChat(const QVariantMap &chat)
{
    runChatOpen(fromVariant(chat), false);
}

void PhoneControls::openListedChat(const QVariantMap &chat)
{
    runChatOpen(fromVariant(chat), true);
}

// The end point for both ways of opening a chat: true emits chatOpened, an exception emits
// chatOpenFailed, and false emits nothing.
QCoro::Task<> PhoneControls::runChatOpen(Json chat, bool listed)
{
    QPointer<PhoneControls> self(this);
    try {
        const bool opened = listed ? co_await openVscodeChat(chat) : co_await openSidebarChat(chat);
        if (self && opened)
            Q_EMIT chatOpened();
    } catch (const std::exception &failure) {
        if (self)
            Q_EMIT chatOpenFailed(failureText(failure));
    }
}

void PhoneControls::answer(const QVariant &requestId, const QString &decision)
{
    answerRequest(fromVariant(requestId), decision);
}

QCoro::Task<> PhoneControls::answerRequest(Json requestId, QString decision)
{
    // A local, not a temporary, in the co_await expression: GCC 12 destroys such a
    // temporary twice, and the captured request id with it.
    const std::function<QCoro::Task<>()> operation = [this, requestId, decision]() {
        return postReply(requestId, decision);
    };
    QCoro::Task<> acting = action(operation);
    co_await acting;
}

// Sends the decision to the one active job of this host and project. Failures are thrown, and
// action, which runs it, shows them and refreshes after success.
QCoro::Task<> PhoneControls::postReply(Json requestId, QString decision)
{
    QPointer<PhoneControls> self(this);
    QPointer<NetworkLink> link = _link;
    const std::optional<Json> job = stoppablePhoneJob(_jobs, _host, _project);
    if (!job)
        throw StateFailure(noJobToAnswer);
    Json body = Json::object();
    body["request_id"] = requestId;
    body["decision"] = toStd(decision);
    const QString path = QStringLiteral("/api/jobs/") + RelayIds::segment(textOf(member(*job, "id")), RelayIds::Kind::Job)
                         + QStringLiteral("/reply");
    co_await link->call(path, body);
    // The person answered the newest request: what the agent does next is what they watch.
    if (self && alive())
        Q_EMIT scrollToNewest();
}

// Runs an operation and handles its end: a failure is shown in _error without a refresh, and
// success is followed by one so that the screen catches up.
QCoro::Task<> PhoneControls::action(std::function<QCoro::Task<>()> operation)
{
    QPointer<PhoneControls> self(this);
    try {
        co_await operation();
    } catch (const std::exception &failure) {
        if (self && alive()) {
            _error = failureText(failure);
            redraw();
        }
        co_return;
    }
    if (!self)
        co_return;
    co_await refresh();
}

// Returns a job only when exactly one fits. One running and one queued job for the same host and
// project give nothing, because the reply would have no clear target.
std::optional<Json> PhoneControls::stoppablePhoneJob(const Json &jobs, const std::optional<QString> &host,
                                                     const std::optional<QString> &project)
{
    if (!host || !project || !jobs.is_array())
        return std::nullopt;
    std::optional<Json> found;
    for (const Json &job : jobs) {
        const Json state = member(job, "state");
        const Json id = member(job, "id");
        // Jobs of other hosts or projects, without a usable id, or in a state other than these
        // three are passed over and do not count as a second match.
        if (member(job, "host_id") != Json(toStd(*host)) || member(job, "project_id") != Json(toStd(*project))
            || !id.is_string() || id.get<std::string>().empty()
            || (state != Json("queued") && state != Json("accepted") && state != Json("running")))
            continue;
        if (found)
            return std::nullopt;
        found = job;
    }
    return found;
}

} // namespace tessary
