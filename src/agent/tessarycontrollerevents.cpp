// The agent's messages as the workspace takes them: streamed answers become conversation
// messages, work items and requests are collected, and the end of a turn settles the turn
// flags, the journal and the finished answer.

#include "common/json.h"
#include "agent/tessarycontroller.h"

#include "agent/codexbridge.h"
#include "agent/visiblehistory.h"
#include "common/failure.h"
#include "tools/automationengine.h"

#include <QAnyStringView>
#include <QPointer>

namespace tessary {

namespace {

constexpr std::size_t kMaxWorkItems = 100;


bool isNonEmptyString(const Json &object, const char *key)
{
    return jsonIsString(object, key) && !object[key].get_ref<const std::string &>().empty();
}


// Whether a message's text holds nothing but white space, as trimming it would find. A long
// answer is decided by its first visible character, without turning the whole answer into
// text twice at the end of its turn; only text that starts with a non-ASCII character is
// looked at whole.
bool blankText(const Json &message)
{
    const Json *text = jsonFind(message, "text");
    if (!text || !text->is_string())
        return true;
    const std::string &bytes = text->get_ref<const std::string &>();
    for (const char each : bytes) {
        const auto byte = static_cast<unsigned char>(each);
        if (byte >= 0x80)
            return fromStd(bytes).trimmed().isEmpty();
        if (byte != ' ' && (byte < '\t' || byte > '\r'))
            return false;
    }
    return true;
}

void mergeInto(Json &target, const Json &source)
{
    for (const auto &entry : source.items())
        target[entry.key()] = entry.value();
}

Json turnJson(const std::optional<QString> &turn)
{
    return turn ? Json(toStd(*turn)) : Json();
}

// Whether a JSON value is the string `text`, compared without converting either.
bool sameText(const Json &value, const QString &text)
{
    return value.is_string() && QAnyStringView::equal(QUtf8StringView(value.get_ref<const std::string &>()), text);
}

// The method an event names, read in place; the empty text when it names none.
const std::string &methodOf(const Json &message)
{
    static const std::string none;
    const Json *method = jsonFind(message, "method");
    return method && method->is_string() ? method->get_ref<const std::string &>() : none;
}

// A message is the same visible item as an agent item id when the ids match and it was not
// made in another turn; an event without a turn (a null `eventTurn`) matches on the id alone.
bool sameVisibleItem(const Json &message, const std::string &itemId, const Json &eventTurn)
{
    const Json *id = jsonFind(message, "itemId");
    if (!id || !id->is_string() || id->get_ref<const std::string &>() != itemId)
        return false;
    const Json *nativeTurn = jsonFind(message, "native_turn_id");
    return eventTurn.is_null() || !nativeTurn || *nativeTurn == eventTurn;
}

std::optional<std::size_t> lastSameItem(const Json &messages, const std::string &itemId, const Json &eventTurn)
{
    for (std::size_t n = messages.size(); n > 0; --n) {
        if (sameVisibleItem(messages[n - 1], itemId, eventTurn))
            return n - 1;
    }
    return std::nullopt;
}

// Only what the presentation metadata reads of a previous message, so that a long
// streamed text is never copied for it.
Json metadataOf(const Json &message)
{
    Json previous = Json::object();
    for (const char *key : {"phase", "streaming"}) {
        if (message.contains(key))
            previous[key] = message[key];
    }
    return previous;
}

Json newAssistantMessage(const Json &itemId, const Json &identity, Json text, const Json &metadata)
{
    Json message = Json::object();
    message["role"] = "assistant";
    message["itemId"] = itemId;
    mergeInto(message, identity);
    message["text"] = std::move(text);
    mergeInto(message, metadata);
    return message;
}

// A turn in which the agent did nothing but answer has nothing to look at but its answer.
QString finishedPhase(const QString &status, const Json &workItems)
{
    if (status == QLatin1String("completed"))
        return workItems.empty() ? QStringLiteral("Codex закончил. Ответ — в разговоре")
                                 : QStringLiteral("Codex закончил. Посмотрите результат");
    if (status == QLatin1String("interrupted"))
        return QStringLiteral("Задача остановлена. Файлы могли измениться");
    return QStringLiteral("Codex не смог завершить задачу");
}

bool isFinalStatus(const QString &status)
{
    return status == QLatin1String("completed") || status == QLatin1String("interrupted")
        || status == QLatin1String("failed");
}

QCoro::Task<> refreshFilesQuietly(QPointer<TessaryController> self)
{
    try {
        QCoro::Task<> refreshing = self->refreshFiles();
        co_await refreshing;
    } catch (const std::exception &) {
        // The list shows the files as last seen; the next refresh tries again.
    }
}

} // namespace

std::optional<QString> TessaryController::_eventTurnId(const Json &params) const
{
    return jsonIsString(params, "turnId") ? std::optional<QString>(jsonString(params, "turnId")) : turnId;
}

void TessaryController::_event(const Json &message)
{
    // Read in place, the method too: a streamed answer sends one event per word.
    const std::string &method = methodOf(message);
    static const Json noParams = Json::object();
    const Json *given = jsonFind(message, "params");
    const Json &params = given && given->is_object() ? *given : noParams;
    if (method == "account/rateLimits/updated") {
        _rateLimitsUpdated(params);
        notifyListeners();
        return;
    }
    const Json *thread = jsonFind(params, "threadId");
    if (thread && !thread->is_null()) {
        const auto selected = project();
        if (!selected || !selected->threadId || !sameText(*thread, *selected->threadId))
            return;
    }
    if (_eventHandled(message, params))
        notifyListeners();
}

// One row of the dispatch; false for the rows that end without telling anybody.
bool TessaryController::_eventHandled(const Json &message, const Json &params)
{
    const std::string &method = methodOf(message);
    if (method == "thread/name/updated" && project())
        return _titleEvent(params);
    if (message.contains("id")) {
        _requestEvent(message, params);
        return true;
    }
    if (method == "bridge/disconnected") {
        _agentLost(params);
    } else if (method == "account/login/completed" || method == "account/updated") {
        _accountEvent(message);
    } else if (method == "turn/started") {
        _turnStartedEvent(params);
    } else if (method == "item/agentMessage/delta") {
        // Told within a frame, together with the pieces that follow it.
        if (project())
            _deltaEvent(params);
        return false;
    } else if (method == "item/started" || method == "item/completed") {
        _itemEvent(message["method"], params);
    } else if (method == "turn/completed") {
        return _turnCompletedEvent(params);
    } else if (method == "error") {
        const Json error = jsonObject(params, "error");
        if (jsonIsString(error, "message"))
            detail = jsonString(error, "message");
        else if (jsonIsString(params, "message"))
            detail = jsonString(params, "message");
        else
            detail = QStringLiteral("Ошибка Codex");
    }
    return true;
}

bool TessaryController::_titleEvent(const Json &params)
{
    QString title = cleanChatTitle(params.value("threadName", Json()));
    if (title.isEmpty())
        title = cleanChatTitle(params.value("name", Json()));
    if (title.isEmpty())
        return false;
    project()->title = title;
    save();
    return true;
}

void TessaryController::_requestEvent(const Json &message, const Json &params)
{
    Q_UNUSED(params);
    const QString method = jsonString(message, "method");
    try {
        if (method == QLatin1String("item/commandExecution/requestApproval")
            || method == QLatin1String("item/fileChange/requestApproval")
            || method == QLatin1String("item/tool/requestUserInput")) {
            requests.push_back(message);
            phase = QStringLiteral("Codex ждёт вашего ответа");
        } else if (method == QLatin1String("item/permissions/requestApproval")) {
            Json nothing = Json::object();
            nothing["permissions"] = Json::object();
            nothing["scope"] = "turn";
            detail = QStringLiteral("Codex запросил дополнительные права. В этой версии они не выдаются автоматически.");
            bridge->respond(message["id"], nothing);
        } else {
            detail = QStringLiteral("Codex запросил действие, которое эта версия ещё не поддерживает: ") + method
                + QStringLiteral(". Запрос отклонён.");
            bridge->unsupported(message["id"]);
        }
    } catch (const std::exception &) {
        // The agent is already gone; its loss is reported by its own event.
    }
}

void TessaryController::_turnStartedEvent(const Json &params)
{
    const auto selected = project();
    _turnMessageStart = selected ? int(selected->messages.size()) : 0;
    busy = true;
    uncertain = false;
    const Json turn = jsonObject(params, "turn");
    turnId = jsonIsString(turn, "id") ? std::optional<QString>(jsonString(turn, "id")) : std::nullopt;
    if (!jsonIsString(params, "threadId") || !turnId || !onTurnStarted)
        return;
    try {
        onTurnStarted(jsonString(params, "threadId"), *turnId);
    } catch (const std::exception &error) {
        detail = failureText(error);
    }
}

// Every word of a streamed answer comes through here: the event is read in place, and
// the turn id is converted only when the event names none.
void TessaryController::_deltaEvent(const Json &params)
{
    if (!isNonEmptyString(params, "itemId"))
        return;
    const Json &itemId = params["itemId"];
    const Json *named = jsonFind(params, "turnId");
    const bool namesTurn = named && named->is_string();
    const Json running = namesTurn ? Json() : turnJson(turnId);
    const Json &eventTurn = namesTurn ? *named : running;
    const auto selected = project();
    Json &messages = selected->messages;
    const auto found = lastSameItem(messages, itemId.get_ref<const std::string &>(), eventTurn);
    const Json *delta = jsonFind(params, "delta");
    const bool hasDelta = delta && delta->is_string();
    if (!found) {
        const Json identity = nativeMessageIdentity(eventTurn, Json("agentMessage"), itemId);
        messages.push_back(newAssistantMessage(itemId, identity, hasDelta ? *delta : Json(""),
                                               publicMessageMetadata(params, std::nullopt, true)));
        _noteStreamed(std::nullopt);
        return;
    }
    Json &message = messages[*found];
    Json &text = message["text"];
    // Whether the piece only lengthened the text: then a view takes just the new text.
    bool appended = text.is_string();
    if (!text.is_string())
        text = "";
    const std::size_t before = text.get_ref<const std::string &>().size();
    if (hasDelta)
        text.get_ref<std::string &>() += delta->get_ref<const std::string &>();
    // The identity follows from the turn and the item alone; once the message carries it
    // for this turn, each further delta need not hash it again.
    const Json *nativeTurn = jsonFind(message, "native_turn_id");
    const bool identified = !eventTurn.is_null() && message.contains("archive_item_id") && nativeTurn
        && *nativeTurn == eventTurn;
    if (!identified) {
        mergeInto(message, nativeMessageIdentity(eventTurn, Json("agentMessage"), itemId));
        appended = false;
    }
    // Marking it streaming changes nothing once it streams in the piece's phase.
    const Json *streaming = jsonFind(message, "streaming");
    const Json *phase = jsonFind(message, "phase");
    const Json *piecePhase = jsonFind(params, "phase");
    appended = appended && streaming && *streaming == Json(true) && (!piecePhase || (phase && *phase == *piecePhase));
    markStreaming(message, params);
    _noteStreamed(appended ? std::optional<StreamedText>(StreamedText{selected->id, *found, before}) : std::nullopt);
}

void TessaryController::_itemEvent(const Json &method, const Json &params)
{
    const Json item = jsonObject(params, "item");
    const QString type = jsonString(item, "type");
    const std::optional<QString> eventTurn = _eventTurnId(params);
    if (type == QLatin1String("userMessage") && project() && jsonIsString(item, "id"))
        _userItem(item, eventTurn);
    else if (type == QLatin1String("agentMessage") && project() && isNonEmptyString(item, "id"))
        _agentItem(item, method == Json("item/started"), eventTurn);
    else if (type == QLatin1String("commandExecution") || type == QLatin1String("fileChange")
             || type == QLatin1String("mcpToolCall"))
        _workItem(item);
}

// Binds the user message that the send appended to the agent's record of it.
void TessaryController::_userItem(const Json &item, const std::optional<QString> &eventTurn)
{
    Json &messages = project()->messages;
    const std::string &itemId = item["id"].get_ref<const std::string &>();
    const bool currentTurn = !turnId || turnId == eventTurn;
    const Json turn = turnJson(eventTurn);
    for (std::size_t n = messages.size(); n > 0; --n) {
        Json &message = messages[n - 1];
        if (jsonString(message, "role") != QLatin1String("user"))
            continue;
        const bool unbound = !message.contains("itemId")
            && (!message.contains("native_turn_id") || (eventTurn && message["native_turn_id"] == Json(toStd(*eventTurn))))
            && currentTurn;
        if (!sameVisibleItem(message, itemId, turn) && !unbound)
            continue;
        message["itemId"] = item["id"];
        mergeInto(message, nativeMessageIdentity(turn, Json("userMessage"), item["id"]));
        return;
    }
}

void TessaryController::_agentItem(const Json &item, bool started, const std::optional<QString> &eventTurn)
{
    Json &messages = project()->messages;
    const Json turn = turnJson(eventTurn);
    const Json identity = nativeMessageIdentity(turn, Json("agentMessage"), item["id"]);
    const auto found = lastSameItem(messages, item["id"].get_ref<const std::string &>(), turn);
    if (!found) {
        messages.push_back(newAssistantMessage(item["id"], identity, jsonIsString(item, "text") ? item["text"] : Json(""),
                                               publicMessageMetadata(item, std::nullopt, started)));
        return;
    }
    Json &message = messages[*found];
    mergeInto(message, identity);
    if (!started && jsonIsString(item, "text"))
        message["text"] = item["text"];
    mergeInto(message, publicMessageMetadata(item, metadataOf(message), started));
}

void TessaryController::_workItem(const Json &item)
{
    bool replaced = false;
    for (Json &entry : workItems) {
        if (entry.is_object() && entry.contains("id") && item.contains("id") && entry["id"] == item["id"]) {
            entry = item;
            replaced = true;
            break;
        }
    }
    if (!replaced)
        workItems.push_back(item);
    if (workItems.size() > kMaxWorkItems)
        workItems.erase(workItems.begin());
    phase = jsonString(item, "type") == QLatin1String("fileChange") ? QStringLiteral("Codex меняет файлы")
                                                                   : QStringLiteral("Codex выполняет действия");
}

bool TessaryController::_turnCompletedEvent(const Json &params)
{
    const Json turn = jsonObject(params, "turn");
    const QString status = jsonString(turn, "status");
    const bool ids = jsonIsString(turn, "id") && jsonIsString(params, "threadId");
    if (onTurnCompleted && !(ids && isFinalStatus(status)))
        return false;
    if (jsonIsString(turn, "id") && turnId && *turnId != jsonString(turn, "id"))
        return false;
    const QString threadId = jsonString(params, "threadId");
    const QString finishedTurn = jsonString(turn, "id");
    if (ids) {
        try {
            if (onTurnCompleted)
                onTurnCompleted(threadId, finishedTurn);
        } catch (const std::exception &error) {
            // The journal still shows the turn pending, which keeps new tasks out.
            detail = failureText(error);
        }
        automations()->complete(threadId, finishedTurn, status);
    }
    _endStreaming();
    busy = false;
    uncertain = false;
    requests = Json::array();
    phase = finishedPhase(status, workItems);
    if (status == QLatin1String("completed") && ids)
        _announceResult(threadId, finishedTurn);
    if (status == QLatin1String("failed")) {
        const Json error = jsonObject(turn, "error");
        detail = jsonIsString(error, "message") ? jsonString(error, "message") : QStringLiteral("Ошибка выполнения");
    }
    refreshFilesQuietly(QPointer<TessaryController>(this));
    save();
    return true;
}

// The last non-empty assistant answer of the turn becomes the finished answer, once.
void TessaryController::_announceResult(const QString &threadId, const QString &turn)
{
    const auto selected = project();
    if (!selected || selected->threadId != threadId || _announcedTurnId == turn)
        return;
    _announcedTurnId = turn;
    const Json &messages = selected->messages;
    for (std::size_t n = messages.size(); n > std::size_t(std::max(_turnMessageStart, 0)); --n) {
        const Json &message = messages[n - 1];
        if (jsonString(message, "role") != QLatin1String("assistant") || blankText(message))
            continue;
        lastResultTurnId = turn;
        lastResultText = jsonString(message, "text");
        lastResultProjectId = selected->id;
        ++completedResults;
        return;
    }
}

void TessaryController::_endStreaming()
{
    const auto selected = project();
    if (!selected)
        return;
    Json &messages = selected->messages;
    for (std::size_t n = messages.size(); n > 0; --n) {
        Json &message = messages[n - 1];
        if (!message.is_object() || !message.contains("streaming") || message["streaming"] != Json(true))
            continue;
        // An answer the agent began but never wrote (a stopped turn) is no message at all.
        if (jsonString(message, "role") == QLatin1String("assistant") && blankText(message)) {
            messages.erase(messages.begin() + std::ptrdiff_t(n - 1));
            if (_turnMessageStart > int(n - 1))
                --_turnMessageStart;
            continue;
        }
        message["streaming"] = false;
    }
}

} // namespace tessary
