// Threads and turns of the workspace: how a project's agent thread is started or resumed
// and its conversation rebuilt, how an instruction becomes a turn under the journal, how a
// turn is stopped, how queued agent requests are answered and how the model is chosen.

#include "common/json.h"
#include "agent/tessarycontroller.h"

#include "agent/chatattachment.h"
#include "agent/codexbridge.h"
#include "agent/nativeturnguard.h"
#include "agent/rpcfailure.h"
#include "agent/visiblehistory.h"
#include "common/failure.h"
#include "common/failurekinds.h"
#include "tools/automationengine.h"
#include "tools/toolbinding.h"

#include <QPointer>

namespace tessary {

namespace {

// The phase that send leaves behind when a start fails for a reason other than a time-out; the
// reason itself goes to detail.
const QString kNotStarted = QStringLiteral("Задача не началась");


// Keeps a missing or non-string member apart from an empty string: both of the former give none,
// so a caller can tell "no id" from an id that is there.
std::optional<QString> optionalString(const Json &object, const char *key)
{
    return jsonIsString(object, key) ? std::optional<QString>(jsonString(object, key)) : std::nullopt;
}


// Gives an empty array for anything that is not a list, so callers can loop over the result
// without checking first. It returns a copy, which a range-for keeps alive for the whole loop even
// when the object was a temporary.
Json listMember(const Json &object, const char *key)
{
    if (!object.is_object())
        return Json::array();
    const auto found = object.find(key);
    return found != object.end() && found->is_array() ? *found : Json::array();
}

// Members of the source replace members of the same name in the target, so the order of merges
// decides which value stays.
void mergeInto(Json &target, const Json &source)
{
    for (const auto &entry : source.items())
        target[entry.key()] = entry.value();
}

// Any other status, including an empty or unknown one, counts as not finished. _applyThreadTurns
// then leaves the remembered turn open instead of completing it in the journal.
bool isFinalStatus(const QString &status)
{
    return status == QLatin1String("completed") || status == QLatin1String("interrupted")
        || status == QLatin1String("failed");
}

// An empty array is a valid list without attachments; any other kind of value throws. In send this
// runs before any state is touched, so a malformed list leaves the controller as it was.
QList<ChatAttachment> attachmentsOf(const Json &list)
{
    QList<ChatAttachment> attachments;
    if (!list.is_array())
        throw FormatFailure(QStringLiteral("Неверный список вложений"));
    for (const Json &entry : list)
        attachments.append(ChatAttachment::fromJson(entry));
    return attachments;
}

// The text shown in the conversation, not the prompt sent to the agent. "Привет" with a.png and
// b.txt becomes "Привет", a line break and "📎 a.png, b.txt"; without attachments the text comes
// back unchanged.
QString userMessageText(const QString &trimmed, const QList<ChatAttachment> &attachments)
{
    if (attachments.isEmpty())
        return trimmed;
    QStringList names;
    for (const ChatAttachment &attachment : attachments)
        names.append(attachment.name);
    return trimmed + QStringLiteral("\n📎 ") + names.join(QStringLiteral(", "));
}

// Carries no "itemId" on purpose of the later checks: that absence is how hasConfirmedMessage
// tells a message added locally from one the agent has reported.
Json userMessage(const QString &text)
{
    Json message = Json::object();
    message["role"] = "user";
    message["text"] = toStd(text);
    return message;
}

// The order of the branches is a rule: a review stays read-only even when full access is also set.
// _turnParams applies the same precedence to the approval policy, so the two must be changed
// together.
Json sandboxPolicy(const SendOptions &options, const QString &folder)
{
    Json policy = Json::object();
    if (options.review) {
        policy["type"] = "readOnly";
        policy["networkAccess"] = false;
    } else if (options.fullAccess) {
        policy["type"] = "dangerFullAccess";
    } else {
        policy["type"] = "workspaceWrite";
        Json roots = Json::array();
        // The project folder is the single writable root; the two exclusions below keep the
        // temporary directories from being added to it.
        roots.push_back(toStd(folder));
        policy["writableRoots"] = roots;
        policy["networkAccess"] = false;
        policy["excludeTmpdirEnvVar"] = true;
        policy["excludeSlashTmp"] = true;
    }
    return policy;
}

// Rebuilds what the person typed from an item of the agent's history. Only text parts are joined,
// and the task conditions that send appended to the prompt are cut off again, so they do not
// appear in the chat.
QString userItemText(const Json &item)
{
    QStringList parts;
    for (const Json &part : listMember(item, "content")) {
        if (jsonString(part, "type") == QLatin1String("text") && jsonIsString(part, "text"))
            parts.append(jsonString(part, "text"));
    }
    const QString text = parts.join(QLatin1Char('\n'));
    // The blank line belongs to the searched text because send puts it before the marker. "Сделай
    // меню", a blank line and the conditions come back as "Сделай меню"; text without that exact
    // sequence is kept whole.
    const int cut = text.indexOf(QStringLiteral("\n\n") + TessaryController::taskConditionsMarker());
    return cut < 0 ? text : text.left(cut);
}

// Presence of the key is enough, whatever its value. _rebuildConversation writes the key on each
// message it takes from the agent, so one hit means that the agent has held part of this
// conversation.
bool hasConfirmedMessage(const Json &messages)
{
    for (const Json &message : messages) {
        if (message.is_object() && message.contains("itemId"))
            return true;
    }
    return false;
}

// Starts or resumes a thread; gives none instead of failing when the agent has no record
// of the thread and the caller may start afresh. The failure is caught here, apart from the
// caller's own awaits.
QCoro::Task<std::optional<Json>> openThread(CodexBridge *bridge, QString method, Json params, bool mayStartAfresh)
{
    // There are three outcomes: an answer, a rethrown failure, or neither. The last one is the
    // signal for _ensureThread to call "thread/start" instead.
    std::exception_ptr failure;
    std::optional<Json> answer;
    try {
        QCoro::Task<Json> opening = bridge->request(method, params);
        Json result = co_await opening;
        answer = std::move(result);
    } catch (const RpcFailure &error) {
        // The missing record is recognised by the wording of the agent's message alone. Should
        // that wording differ, the error is treated as an ordinary failure and no new thread is
        // started.
        if (!mayStartAfresh || !error.message().contains(QLatin1String("no rollout found")))
            failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        std::rethrow_exception(failure);
    co_return answer;
}

// The answer of "turn/start", or the agent's refusal of it kept apart from every other
// failure, which still propagates.
struct StartAnswer
{
    // Meaningful only while refusal is empty; after a refusal it keeps its default value.
    Json result;
    // Held as a value so that _startTurn can first withdraw the journal entry and then rethrow the
    // same exception to send.
    std::exception_ptr refusal;
};

QCoro::Task<StartAnswer> startTurnRequest(CodexBridge *bridge, Json params)
{
    // Only a refusal is turned into a value. A time-out must pass through untouched, because send
    // has a separate handler that treats the turn as possibly started.
    StartAnswer answer;
    try {
        QCoro::Task<Json> starting = bridge->request(QStringLiteral("turn/start"), params);
        answer.result = co_await starting;
    } catch (const RpcRefusal &) {
        answer.refusal = std::current_exception();
    }
    co_return answer;
}

// The only answers passed on: the two decisions of an approval, or answer texts keyed by
// question id for a question; anything else never reaches the agent.
bool acceptableAnswer(const QString &method, const Json &result)
{
    // An extra member beside the expected one is enough to refuse the whole answer.
    if (!result.is_object() || result.size() != 1)
        return false;
    if (method == QLatin1String("item/commandExecution/requestApproval")
        || method == QLatin1String("item/fileChange/requestApproval")) {
        const QString decision = jsonString(result, "decision");
        return jsonIsString(result, "decision")
            && (decision == QLatin1String("accept") || decision == QLatin1String("decline"));
    }
    if (method != QLatin1String("item/tool/requestUserInput") || !result.contains("answers")
        || !result["answers"].is_object())
        return false;
    // Each question id must map to an object holding nothing but a list of strings. {"q1":
    // {"answers": ["да"]}} passes, {"q1": "да"} does not; an empty set of questions passes because
    // there is nothing to check.
    for (const auto &entry : result["answers"].items()) {
        const Json &answer = entry.value();
        if (!answer.is_object() || answer.size() != 1 || !answer.contains("answers") || !answer["answers"].is_array())
            return false;
        for (const Json &text : answer["answers"]) {
            if (!text.is_string())
                return false;
        }
    }
    return true;
}

} // namespace

// Given to the agent by _threadParams only for a project without a directory of its own, both when
// its thread is started and when it is resumed. A project tied to an existing folder runs without
// this text.
QString TessaryController::developerInstructions()
{
    return QStringLiteral(
        "Ты помощник в приложении «Тессари» для человека без опыта программирования. Отвечай по-русски, "
        "коротко и дружелюбно. Не требуй знания терминов: сначала объясняй действие обычными словами, термин "
        "добавляй в скобках по необходимости. Не давай простыни команд для ручного копирования: сам работай с "
        "доступными файлами и инструментами. Рабочая папка — конкретный проект пользователя. Не меняй другие "
        "проекты и глобальные настройки. Не устанавливай пакеты и не публикуй ничего без отдельной просьбы. Не "
        "используй параллельных агентов. Для учебных веб-приложений предпочитай HTML/CSS/JS без сборщика и "
        "внешних зависимостей, если задача позволяет; главный файл index.html. Приложение само обслуживает эту "
        "папку локальным HTTP-сервером, тебе не нужно запускать второй сервер. Пользователь откроет результат "
        "кнопкой приложения. При проверке различай реально выполненные команды/тесты и то, что ещё должен "
        "проверить человек. Не выдавай отсутствие ошибок в команде за доказательство правильности интерфейса. "
        "Завершай ответ конкретно: что получилось, что проверено и какое одно действие сделать пользователю. "
        "При вопросе «почему» сначала объясняй на текущем проекте. Никогда не утверждай, что изменения "
        "сохранены в Git или выпуск опубликован, без фактического подтверждения.");
}

// Written into the prompt by send and searched for by userItemText. If the wording changes,
// conversations already stored by the agent no longer match, and their conditions show up as part
// of the user's message.
QString TessaryController::taskConditionsMarker()
{
    return QStringLiteral("Условия выбранного учебного проекта (от приложения):");
}

// Becomes detail after a start request timed out, while the controller stays busy and uncertain.
QString TessaryController::startUncertainText()
{
    return QStringLiteral("Codex не подтвердил начало вовремя. Задача могла начаться: не отправляем её "
                          "повторно. Остановите или переподключитесь.");
}

// Replaces the controller's turn callbacks with ones that write to the journal. Each closure holds
// a share of the journal, so it lives as long as any of them. A turn goes through begin before the
// request, then bind once its id is known, then complete; a refused start goes from begin straight
// to withdraw.
void TessaryController::useJournal(std::shared_ptr<NativeTurnGuard> journal)
{
    onTurnBegin = [journal](QString threadId) { journal->begin(threadId); };
    onTurnBound = [journal](QString threadId, QString turn) { journal->bind(threadId, turn); };
    // A turn started outside a send (another client's, or one found running) is written
    // down as well.
    onTurnStarted = [journal](QString threadId, QString turn) {
        // A turn begun by send is already pending when its start event arrives, so begin is
        // skipped for it and only the id is bound. Without the check the same turn would be begun
        // twice.
        if (!journal->hasPendingTurn())
            journal->begin(threadId);
        journal->bind(threadId, turn);
    };
    onTurnCompleted = [journal](QString threadId, QString turn) { journal->complete(threadId, turn); };
    onTurnRefused = [journal](QString threadId) { journal->withdraw(threadId); };
    // While this is true send refuses new messages, and _applyThreadTurns keeps the controller
    // uncertain.
    hasUnconfirmedTurn = [journal] { return journal->hasPendingTurn(); };
}

// ---- send ---------------------------------------------------------------------------

// Awaited tasks are locals first: GCC 12 mishandles temporaries inside a co_await expression.
QCoro::Task<bool> TessaryController::send(QString text, SendOptions options)
{
    // The result tells whether the message was taken up, not whether the turn started: false means
    // nothing was changed, while a failed start still gives true and is reported through phase and
    // detail.
    const QString trimmed = text.trimmed();
    const QList<ChatAttachment> attachments = attachmentsOf(options.attachments);
    if (_sending || busy || connecting || uncertain || switchingProject || !connected || !authenticated)
        co_return false;
    // A turn left open in the journal blocks sending even when the other flags are clear, because
    // the agent may still be carrying it out.
    if (hasUnconfirmedTurn && hasUnconfirmedTurn())
        co_return false;
    const auto selected = project();
    // Attachments alone are enough for a message; blank text without attachments is not.
    if (!selected || (trimmed.isEmpty() && attachments.isEmpty()))
        co_return false;

    // Set together with busy before the first suspension, so a second call made while this one
    // waits is turned away by the guard above. It is held until the project has been saved.
    _sending = true;
    detail.reset();
    uncertain = false;
    busy = true;
    phase = options.review ? QStringLiteral("Codex проверяет проект") : QStringLiteral("Codex работает над вашей задачей");
    // Opening the thread can overwrite phase, so the time-out branch needs this copy to restore
    // the text of the new task.
    const QString startPhase = phase;
    workItems = Json::array();
    // From here on there are two texts: the prompt for the agent, with attachments and task
    // conditions, and the shorter message shown in the conversation.
    QString prompt = attachmentPrompt(trimmed, attachments);
    if (options.taskContext)
        prompt += QStringLiteral("\n\n") + taskConditionsMarker() + QLatin1Char('\n') + *options.taskContext;
    // Taken before the message can influence the title, so that a withdrawn message takes its
    // title with it.
    const std::optional<QString> titleBefore = selected->title;
    const Json sent = userMessage(userMessageText(trimmed, attachments));
    selected->messages.push_back(sent);
    const QString title = storedChatTitle(Json::object(), selected->messages, selected->title);
    if (!title.isEmpty())
        selected->title = title;
    notifyListeners();

    // The controller can be destroyed during any of the awaits below; each one is therefore
    // followed by a check before members are used. The project itself is kept alive by the shared
    // pointer.
    QPointer<TessaryController> self(this);
    try {
        QCoro::Task<> starting = _startTurn(selected, prompt, options);
        co_await starting;
    } catch (const RpcTimeout &) {
        // The agent may have started the turn: it is never sent again, and the controller
        // stays busy and uncertain until the journal or a turn event settles it.
        if (self) {
            uncertain = true;
            // Set again because _ensureThread clears busy when it finds no running turn, which may
            // have happened before the request timed out.
            busy = true;
            phase = startPhase;
            detail = startUncertainText();
        }
    } catch (const std::exception &error) {
        if (self) {
            busy = false;
            detail = failureText(error);
            phase = kNotStarted;
            // The turn never began: the message was not sent, so it is not shown as sent
            // (a retry would show it twice) and gives the chat no title.
            _withdrawMessage(*selected, sent, titleBefore);
        }
    }
    if (!self)
        co_return true;
    // Saved after every outcome, so the file also reflects a withdrawn message and its restored
    // title.
    co_await save();
    if (!self)
        co_return true;
    _sending = false;
    notifyListeners();
    co_return true;
}

void TessaryController::_withdrawMessage(TessaryProject &project, const Json &message,
                                         const std::optional<QString> &titleBefore)
{
    Json &messages = project.messages;
    // Searches from the end because an equal message may stand earlier: in "да", a reply, "да"
    // only the last one goes. Counting from size down to 1 keeps the unsigned index from wrapping
    // below zero on an empty list.
    for (std::size_t n = messages.size(); n > 0; --n) {
        if (messages[n - 1] == message) {
            messages.erase(messages.begin() + std::ptrdiff_t(n - 1));
            // The title goes back only together with the message; when no equal message is found,
            // both the list and the title stay as they are.
            project.title = titleBefore;
            return;
        }
    }
}

// Runs the checks, opens the thread if needed, begins the journal entry and only then sends the
// request. Failures are thrown to send, which decides whether the message is withdrawn or the turn
// counts as possibly started.
QCoro::Task<> TessaryController::_startTurn(std::shared_ptr<TessaryProject> selected, QString prompt, SendOptions options)
{
    _validateDirectory(*selected);
    QPointer<TessaryController> self(this);
    if (selected->id.startsWith(QLatin1String("vscode-"))) {
        // VS Code may have taken the chat up again since the last task: every send asks.
        QCoro::Task<Json> reading = _readVscodeThread(selected);
        const Json thread = co_await reading;
        if (!self)
            co_return;
        _requireVscodeIdle(thread);
    }
    // A thread that is already the active one is used as it is; otherwise it is resumed or created
    // first.
    if (!selected->threadId || selected->threadId != activeThreadId) {
        QCoro::Task<bool> ensuring = _ensureThread();
        const bool running = co_await ensuring;
        if (!self)
            co_return;
        // _ensureThread reports a turn that is already in progress. A scheduled run must not be
        // added to it, so it ends here before anything is written to the journal.
        if (options.automationRunId && running) {
            uncertain = true;
            throw StateFailure(QStringLiteral("В выбранном чате уже выполняется задание"));
        }
    }
    // The selection may have changed during the awaits above. Comparing the pointers keeps the
    // prompt from going to a project other than the one that received the message.
    if (project() != selected || !selected->threadId)
        throw StateFailure(changedReadinessText());
    const QString threadId = *selected->threadId;
    // Asked only now because _ensureThread may have given the project a new thread, and the
    // permission covers a particular project and thread.
    if (options.automationRunId && !automations()->admits(*options.automationRunId, selected->id, threadId))
        throw StateFailure(QStringLiteral("Расписание не разрешает запуск в изменившемся чате"));
    // Written before the request leaves. If the answer is then lost, the pending entry remains and
    // keeps the same task from being sent twice.
    if (onTurnBegin)
        onTurnBegin(threadId);

    const Json params = _turnParams(prompt, attachmentsOf(options.attachments), options);
    QCoro::Task<StartAnswer> starting = startTurnRequest(bridge, params);
    const StartAnswer answer = co_await starting;
    if (!self)
        co_return;
    if (answer.refusal) {
        // The agent's error answer proves the turn never began; a lost answer (time-out,
        // connection gone) proves nothing and stays pending.
        if (onTurnRefused)
            onTurnRefused(threadId);
        // The journal entry is withdrawn by now, so send can report the failure and a retry is not
        // blocked.
        std::rethrow_exception(answer.refusal);
    }
    turnId = optionalString(jsonObject(answer.result, "turn"), "id");
    // Without an id there is nothing to bind: the journal entry stays begun but unbound.
    if (!turnId)
        co_return;
    if (onTurnBound)
        onTurnBound(threadId, *turnId);
    if (options.automationRunId)
        automations()->bind(*options.automationRunId, threadId, *turnId);
}

// Expects a selected project, which _startTurn has checked just before the call with no await in
// between.
Json TessaryController::_turnParams(const QString &prompt, const QList<ChatAttachment> &attachments,
                                    const SendOptions &options) const
{
    const auto selected = project();
    const QString folder = projectDirectory();
    Json input = Json::array();
    Json text = Json::object();
    text["type"] = "text";
    text["text"] = toStd(prompt);
    input.push_back(text);
    for (const ChatAttachment &attachment : attachments) {
        // Other attachments get no input entry of their own; they are represented in the prompt
        // that send built. One image and one text file therefore give two entries, the text and
        // the image.
        if (!attachment.isImage())
            continue;
        Json image = Json::object();
        image["type"] = "localImage";
        image["path"] = toStd(attachment.path);
        input.push_back(image);
    }
    Json params = Json::object();
    params["threadId"] = toStd(selected->threadId.value_or(QString()));
    params["input"] = input;
    params["cwd"] = toStd(folder);
    // Approval is skipped only for full access outside a review. With both options set the turn
    // asks on request and is read-only.
    params["approvalPolicy"] = options.fullAccess && !options.review ? "never" : "on-request";
    params["sandboxPolicy"] = sandboxPolicy(options, folder);
    // Model and effort are left out of the request when nothing is chosen, rather than sent as
    // empty strings.
    if (const auto chosen = effectiveModel())
        params["model"] = toStd(*chosen);
    if (const auto effort = effectiveEffort())
        params["effort"] = toStd(*effort);
    return params;
}

// ---- The project's thread -----------------------------------------------------------

QCoro::Task<Json> TessaryController::_readVscodeThread(std::shared_ptr<TessaryProject> selected)
{
    // Reads the chat without resuming it. The turns are included because the callers pass the
    // result on to _requireVscodeIdle.
    Json params = Json::object();
    params["threadId"] = toStd(selected->threadId.value_or(QString()));
    params["includeTurns"] = true;
    QCoro::Task<Json> reading = bridge->request(QStringLiteral("thread/read"), params);
    const Json answer = co_await reading;
    co_return jsonObject(answer, "thread");
}

QCoro::Task<Json> TessaryController::_threadParams(bool withModel)
{
    const auto selected = project();
    const QString folder = projectDirectory();
    // A project without a directory lives in the application's own folder; only such a project
    // gets the developer instructions.
    const bool managed = selected && !selected->directory;
    // Read before the await, like the folder, so that the parameters describe the project selected
    // when the call began.
    const std::optional<QString> chosen = effectiveModel();
    QCoro::Task<ThreadTools> configuring = browserToolsConfig(profileDirectory);
    const ThreadTools tools = co_await configuring;
    _noteToolsProblem(tools.notice());
    Json params = Json::object();
    params["cwd"] = toStd(folder);
    if (tools.config)
        params["config"] = *tools.config;
    // Thread requests spell the mode "workspace-write" as a plain string, while turn requests use
    // a policy object of type "workspaceWrite"; the two forms are not interchangeable.
    params["sandbox"] = "workspace-write";
    params["approvalPolicy"] = "on-request";
    params["approvalsReviewer"] = "user";
    if (managed)
        params["developerInstructions"] = toStd(developerInstructions());
    if (withModel && chosen)
        params["model"] = toStd(*chosen);
    co_return params;
}

// A tool left out of the thread is said once, on the hub's line, not at every thread start;
// a send, whose own outcome that line tells, leaves it for the next start.
void TessaryController::_noteToolsProblem(const std::optional<QString> &notice)
{
    // A start without a problem clears the memory, so the same problem is announced again if it
    // comes back later.
    if (!notice) {
        _toolsProblemSaid.reset();
        return;
    }
    // An existing detail is never overwritten. The notice is not remembered in that case, so a
    // later start can still announce it.
    if (notice == _toolsProblemSaid || _sending || detail)
        return;
    _toolsProblemSaid = notice;
    detail = notice;
    notifyListeners();
}

// Returns whether the opened thread has a turn in progress. With persist off the caller saves by
// itself after its own checks. With preserveThreadSettings on, no model is sent and the model and
// effort reported by the agent are adopted instead.
QCoro::Task<bool> TessaryController::_ensureThread(bool persist, bool preserveThreadSettings)
{
    const auto selected = project();
    if (!selected)
        co_return false;
    _validateDirectory(*selected);
    QPointer<TessaryController> self(this);
    const bool vscode = selected->id.startsWith(QLatin1String("vscode-"));
    if (vscode) {
        QCoro::Task<Json> reading = _readVscodeThread(selected);
        const Json thread = co_await reading;
        if (!self)
            co_return false;
        // The chat must still have the id and folder the project was bound to; otherwise the agent
        // would be working in a folder that was not the one connected.
        if (!jsonIsString(thread, "id") || jsonString(thread, "id") != selected->threadId
            || !jsonIsString(thread, "cwd") || jsonString(thread, "cwd") != selected->directory)
            throw FormatFailure(QStringLiteral("Исходная привязка чата изменилась"));
        _requireVscodeIdle(thread);
    }
    QCoro::Task<Json> preparing = _threadParams(!preserveThreadSettings);
    Json params = co_await preparing;
    if (!self)
        co_return false;
    const bool resume = selected->threadId.has_value();
    if (resume)
        params["threadId"] = toStd(*selected->threadId);

    // The agent no longer has the thread's record (or never wrote one: it writes it at the
    // first turn): a project whose conversation the agent never confirmed simply gets a new
    // thread; one with confirmed messages must not silently lose them. The user message a
    // send has just added is not confirmed, so a first send still goes.
    const bool mayStartAfresh = resume && !vscode && !hasConfirmedMessage(selected->messages);
    const QString method = resume ? QStringLiteral("thread/resume") : QStringLiteral("thread/start");
    QCoro::Task<std::optional<Json>> opening = openThread(bridge, method, params, mayStartAfresh);
    std::optional<Json> opened = co_await opening;
    if (!self)
        co_return false;
    // Reached only when openThread allowed a fresh start. The old id is removed from the project
    // and from the parameters, since "thread/start" creates a thread instead of naming one.
    if (!opened) {
        selected->threadId.reset();
        params.erase("threadId");
        QCoro::Task<Json> starting = bridge->request(QStringLiteral("thread/start"), params);
        Json fresh = co_await starting;
        if (!self)
            co_return false;
        opened = std::move(fresh);
    }
    const Json answer = std::move(*opened);

    const Json thread = jsonObject(answer, "thread");
    // Compared before the project's id is overwritten below; afterwards a different conversation
    // could no longer be noticed.
    if (vscode && jsonString(thread, "id") != selected->threadId)
        throw FormatFailure(QStringLiteral("Codex вернул другой исходный разговор"));
    if (!jsonIsString(thread, "id") || jsonString(thread, "id").isEmpty())
        throw RpcFailure(QStringLiteral("Codex не назвал чат"));
    // Adopts what the agent reports for the chat; a value it leaves out keeps the project's
    // present setting.
    if (preserveThreadSettings) {
        if (jsonIsString(answer, "model"))
            selected->model = jsonString(answer, "model");
        if (jsonIsString(answer, "reasoningEffort"))
            selected->effort = jsonString(answer, "reasoningEffort");
    }
    selected->threadId = jsonString(thread, "id");
    const QString title = storedChatTitle(thread, selected->messages, selected->title);
    if (!title.isEmpty())
        selected->title = title;
    // Set only after the answer has passed the checks, so a failed start or resume does not make
    // send skip this method the next time.
    activeThreadId = selected->threadId;
    const Json turns = listMember(thread, "turns");
    // The conversation is rebuilt before saving, so the stored file matches the agent's history.
    _rebuildConversation(*selected, turns);
    const bool running = _applyThreadTurns(*selected, turns);
    if (persist) {
        co_await save();
        if (!self)
            co_return running;
    }
    co_return running;
}

// Replaces the project's messages with the agent's history. What the history does not carry is
// taken over from the stored copy of the same message, found by its identity.
void TessaryController::_rebuildConversation(TessaryProject &selected, const Json &turns)
{
    std::map<std::string, Json> stored;
    for (const Json &message : selected.messages) {
        if (!jsonIsString(message, "itemId"))
            continue;
        // A message with an archive id is filed under that id alone. One with archive id "a1" and
        // item id "i1" is found under "a1" and not under "i1".
        const char *key = message.contains("archive_item_id") && message["archive_item_id"].is_string() ? "archive_item_id" : "itemId";
        stored[message[key].get<std::string>()] = message;
    }
    Json rebuilt = Json::array();
    for (const Json &turn : turns) {
        const Json turnKey = turn.is_object() && turn.contains("id") ? turn["id"] : Json();
        for (const Json &item : listMember(turn, "items")) {
            const QString type = jsonString(item, "type");
            const Json itemId = item.is_object() && item.contains("id") ? item["id"] : Json();
            if (type == QLatin1String("userMessage")) {
                Json message = Json::object();
                message["role"] = "user";
                message["itemId"] = itemId;
                // The identity has to be merged before the lookup below, which reads the archive
                // id from the message.
                mergeInto(message, nativeMessageIdentity(turnKey, Json("userMessage"), itemId));
                message["text"] = toStd(userItemText(item));
                rebuilt.push_back(message);
            } else if (type == QLatin1String("agentMessage")) {
                Json message = Json::object();
                message["role"] = "assistant";
                message["itemId"] = itemId;
                mergeInto(message, nativeMessageIdentity(turnKey, Json("agentMessage"), itemId));
                message["text"] = jsonIsString(item, "text") ? item["text"] : Json("");
                std::optional<Json> previous;
                // The archive id is tried first and the item id is the fallback; with neither
                // match there is no earlier message to take metadata from.
                const std::string archive = message.value("archive_item_id", std::string());
                if (!archive.empty() && stored.count(archive))
                    previous = stored[archive];
                else if (itemId.is_string() && stored.count(itemId.get<std::string>()))
                    previous = stored[itemId.get<std::string>()];
                // Merged last, so metadata of the same name replaces what was set above.
                mergeInto(message, publicMessageMetadata(item, previous, false));
                rebuilt.push_back(message);
            }
        }
    }
    // A thread without any messages, such as one just created, does not wipe what the project
    // already shows.
    if (!rebuilt.empty())
        selected.messages = std::move(rebuilt);
}

// Brings busy, turnId and uncertain in line with the agent's turns. If several turns are in
// progress, the last one in the list becomes the current turn.
bool TessaryController::_applyThreadTurns(const TessaryProject &selected, const Json &turns)
{
    bool running = false;
    for (const Json &turn : turns) {
        if (jsonString(turn, "status") == QLatin1String("inProgress")) {
            busy = true;
            turnId = optionalString(turn, "id");
            phase = QStringLiteral("Codex продолжает предыдущую задачу");
            running = true;
        }
    }
    if (running)
        return true;
    busy = false;
    // The remembered turn may have ended while nobody was listening. Its completion is reported to
    // the journal here, in place of the event that was missed.
    if (turnId) {
        for (const Json &turn : turns) {
            if (!jsonIsString(turn, "id") || jsonString(turn, "id") != *turnId || !isFinalStatus(jsonString(turn, "status")))
                continue;
            if (onTurnCompleted && selected.threadId)
                onTurnCompleted(*selected.threadId, *turnId);
            turnId.reset();
            break;
        }
    }
    // Must follow the completion above: only then does the journal stop counting that turn as
    // pending. Without a journal nothing is uncertain.
    uncertain = hasUnconfirmedTurn ? hasUnconfirmedTurn() : false;
    return false;
}

// ---- Stopping, answering, choosing the model ----------------------------------------

QCoro::Task<> TessaryController::interrupt()
{
    // With no turn id there is nothing to name in a stop request, for instance after a start that
    // timed out, so the connection is dropped instead.
    const auto selected = project();
    if (!turnId || !selected || !selected->threadId) {
        disconnectAgent();
        co_return;
    }
    Json params = Json::object();
    params["threadId"] = toStd(*selected->threadId);
    params["turnId"] = toStd(*turnId);
    QPointer<TessaryController> self(this);
    try {
        QCoro::Task<Json> stopping = bridge->request(QStringLiteral("turn/interrupt"), params);
        co_await stopping;
        // The agent has only accepted the request at this point; busy and turnId are left for the
        // turn's own end to settle.
        if (self)
            phase = QStringLiteral("Останавливаем задачу…");
    } catch (const std::exception &error) {
        if (self)
            detail = failureText(error);
    }
    if (self)
        notifyListeners();
}

// Checks the answer, passes it to the agent and takes the request off the queue. A refused answer
// throws before anything is sent, so the request remains available for another try.
void TessaryController::answer(const Json &request, const Json &result)
{
    const QString method = jsonString(request, "method");
    if (!request.is_object() || !request.contains("id") || !acceptableAnswer(method, result))
        throw FormatFailure(QStringLiteral("Такой ответ Codex не принимает"));
    // A copy, because the request passed in may be an element of the list that is replaced below.
    const Json id = request["id"];
    bridge->respond(id, result);
    Json kept = Json::array();
    for (const Json &queued : requests) {
        // Matching is by id alone: every queued entry with this id goes, and the others keep their
        // order.
        if (!(queued.is_object() && queued.contains("id") && queued["id"] == id))
            kept.push_back(queued);
    }
    requests = std::move(kept);
    phase = QStringLiteral("Ответ отправлен Codex");
    notifyListeners();
}

// Accepts only a visible model from the agent's list and an effort that this model supports.
// Everything is checked before the first change, so a refused choice leaves the current one in
// place.
QCoro::Task<> TessaryController::setModelPreferences(QString modelName, std::optional<QString> effort)
{
    if (busy || switchingProject)
        throw StateFailure(QStringLiteral("Дождитесь завершения задачи"));
    std::optional<Json> entry;
    for (const Json &candidate : models) {
        // An entry without a "hidden" member counts as visible; only an explicit true excludes it.
        if (jsonString(candidate, "model") == modelName && jsonIsString(candidate, "model")
            && !(candidate.contains("hidden") && candidate["hidden"] == Json(true))) {
            entry = candidate;
            break;
        }
    }
    if (!entry)
        throw FormatFailure(QStringLiteral("Модель недоступна на этом компьютере"));
    // No effort is a valid choice: it skips the check and clears the level stored in the project.
    if (effort) {
        bool supported = false;
        for (const Json &level : listMember(*entry, "supportedReasoningEfforts"))
            supported = supported || (jsonIsString(level, "reasoningEffort") && jsonString(level, "reasoningEffort") == *effort);
        if (!supported)
            throw FormatFailure(QStringLiteral("Уровень рассуждения недоступен для модели"));
    }
    // The choice belongs to the selected project; without one, only the model name is kept on the
    // controller.
    if (const auto selected = project()) {
        selected->model = modelName;
        selected->effort = effort;
    } else {
        model = modelName;
    }
    // The choosers show the choice at once: the file is written on a worker, and with a
    // long conversation that takes a while; a failed write tells the listeners itself.
    notifyListeners();
    co_await save();
}

} // namespace tessary
