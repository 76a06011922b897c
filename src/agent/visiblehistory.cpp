/*
 * Selects the readable messages of a thread record, gives them stable identities and derives chat
 * titles. Both message lists come from selectMessages, which splits turns by status and hands the
 * taken ones to selectItems, where items are identified, deduplicated and reduced to role and
 * text. Streaming updates use the same phase rule as that selection, so a phase hidden in one is
 * not published by the other. Titles pass through one cleaning routine before they are tested for
 * emptiness, so a blank source gives way to the next.
 */
#include "agent/visiblehistory.h"

#include "common/crypto.h"
#include "common/exactjson.h"
#include "common/failure.h"

#include <QSet>
#include <stdexcept>

namespace tessary {

namespace {

constexpr qsizetype maxTitleCodePoints = 160;
constexpr qsizetype remoteIdTailCodePoints = 8;

QString textOf(const Json &value)
{
    return fromStd(value.get<std::string>());
}

// Accepts a null pointer, so a jsonFind result can be passed straight in.
bool isNonEmptyString(const Json *value)
{
    return value && value->is_string() && !value->get_ref<const std::string &>().empty();
}

// A missing key gives null, which callers treat as an empty list; a key present with another type,
// null included, throws.
const Json *listMember(const Json &object, const char *key, const char *what)
{
    const Json *list = jsonFind(object, key);
    if (list && !list->is_array())
        throw std::invalid_argument(std::string(what) + " is not a list");
    return list;
}

// A missing or unknown status counts as unfinished, so such a turn appears among the pending
// messages.
bool isFinished(const Json &turn)
{
    const Json *status = jsonFind(turn, "status");
    if (!status || !status->is_string())
        return false;
    const auto &text = status->get_ref<const std::string &>();
    return text == "completed" || text == "interrupted" || text == "failed";
}

// Text parts "a" and "b" become "a\nb"; other parts are skipped. With no text parts the result is
// empty, and selectItems then drops the message.
QString userText(const Json &item)
{
    const Json *content = listMember(item, "content", "a user message's \"content\"");
    QStringList parts;
    if (content) {
        for (const Json &part : *content) {
            const Json *type = jsonFind(part, "type");
            const Json *text = jsonFind(part, "text");
            if (type && *type == "text" && text && text->is_string())
                parts.append(textOf(*text));
        }
    }
    return parts.join(QLatin1Char('\n'));
}

// A missing or null phase is shown; a phase that is present must be one of the visible ones.
bool isShownAgentPhase(const Json *phase)
{
    return !phase || phase->is_null() || visibleAssistantPhase(*phase).has_value();
}

struct Found
{
    QString role;
    QString text;
};

std::optional<Found> roleAndText(const Json &item)
{
    const Json *type = jsonFind(item, "type");
    if (type && *type == "userMessage")
        return Found{QStringLiteral("user"), userText(item)};
    if (type && *type == "agentMessage") {
        const Json *text = jsonFind(item, "text");
        if (text && text->is_string() && isShownAgentPhase(jsonFind(item, "phase")))
            return Found{QStringLiteral("assistant"), textOf(*text)};
    }
    return std::nullopt;
}

// The seen set is shared by all turns of one selection. Since an identity covers the turn id,
// equal item ids in different turns stay separate messages.
void selectItems(const Json &turn, const QString &turnId, bool pending, QSet<QString> &seen, Json &result)
{
    const Json *items = listMember(turn, "items", "a turn's \"items\"");
    if (!items)
        return;
    for (const Json &item : *items) {
        const Json *id = jsonFind(item, "id");
        if (!id || !id->is_string())
            continue;
        const Json *type = jsonFind(item, "type");
        // A missing type is hashed as JSON null, so the item still gets an identity.
        const QString identity = visibleMessageId(turnId, type ? *type : Json(), textOf(*id));
        if (seen.contains(identity))
            continue;
        // Recorded before the text is examined, so the first item with an identity decides, even
        // when it is not shown.
        seen.insert(identity);
        const auto found = roleAndText(item);
        if (!found || found->text.isEmpty())
            continue;
        Json message = Json::object();
        message["item_id"] = toStd(identity);
        message["role"] = toStd(found->role);
        message["text"] = toStd(found->text);
        const Json *phase = jsonFind(item, "phase");
        // An assistant phase that is a string has already passed the visible check in roleAndText,
        // so it can be copied as it is.
        if (pending && found->role == QLatin1String("assistant") && phase && phase->is_string())
            message["phase"] = *phase;
        result.push_back(std::move(message));
    }
}

Json selectMessages(const Json &thread, bool pending)
{
    if (!thread.is_object())
        throw std::invalid_argument("the thread record is not a map");
    Json result = Json::array();
    QSet<QString> seen;
    const Json *turns = listMember(thread, "turns", "\"turns\"");
    if (!turns)
        return result;
    for (const Json &turn : *turns) {
        // Skips finished turns when pending ones are wanted and the reverse, so a turn object
        // falls into exactly one of the two lists. The id check comes after this, so a turn left
        // out here cannot make the call throw for lack of an id.
        if (!turn.is_object() || isFinished(turn) == pending)
            continue;
        const Json *id = jsonFind(turn, "id");
        if (!isNonEmptyString(id))
            throw Failure(QStringLiteral("Нет стабильного ID шага истории"));
        selectItems(turn, textOf(*id), pending, seen, result);
    }
    return result;
}

// White space as the trimming and folding of titles understands it.
bool isTitleSpace(char32_t c)
{
    switch (c) {
    case 0x09: case 0x0a: case 0x0b: case 0x0c: case 0x0d: case 0x20:
    case 0xa0: case 0x1680: case 0x2028: case 0x2029: case 0x202f:
    case 0x205f: case 0x3000: case 0xfeff:
        return true;
    default:
        // The range ends at U+200A, so the zero-width space U+200B is kept as an ordinary
        // character.
        return c >= 0x2000 && c <= 0x200a;
    }
}

// Works on code points, so a character outside the basic plane counts as one and is never split by
// the limit.
QString cleanTitleText(const QString &text)
{
    const QList<uint> points = text.toUcs4();
    QList<uint> kept;
    bool pendingSpace = false;
    for (uint point : points) {
        if (isTitleSpace(point)) {
            // A run of white space is only remembered here and written as one space before the
            // next kept character. Leading and trailing runs therefore add nothing: "  a \n b "
            // becomes "a b".
            pendingSpace = !kept.isEmpty();
            continue;
        }
        if (kept.size() >= maxTitleCodePoints)
            break;
        if (pendingSpace) {
            kept.append(' ');
            pendingSpace = false;
            if (kept.size() >= maxTitleCodePoints)
                break;
        }
        kept.append(point);
    }
    return QString::fromUcs4(reinterpret_cast<const char32_t *>(kept.constData()), kept.size());
}

QString lastCodePoints(const QString &text, qsizetype count)
{
    const QList<uint> points = text.toUcs4();
    // For 12 code points and a count of 8, start is 4; a text shorter than the count is returned
    // whole.
    const qsizetype start = std::max<qsizetype>(0, points.size() - count);
    return QString::fromUcs4(reinterpret_cast<const char32_t *>(points.constData() + start),
                             points.size() - start);
}

// A missing or non-string member gives an empty string, so callers need just one emptiness test.
QString cleanMember(const Json &object, const char *key)
{
    const Json *value = jsonFind(object, key);
    return value ? cleanChatTitle(*value) : QString();
}

} // namespace

Json terminalVisibleMessages(const Json &thread)
{
    return selectMessages(thread, false);
}

Json pendingVisibleMessages(const Json &thread)
{
    return selectMessages(thread, true);
}

QString visibleMessageId(const QString &turnId, const Json &type, const QString &itemId)
{
    // The hash depends on these exact bytes, for example ["t1","userMessage","i1"]. Any added
    // space or changed order would give existing messages new identities.
    QByteArray text = "[";
    text += exactJsonString(turnId);
    text += ',';
    text += exactJson(type);
    text += ',';
    text += exactJsonString(itemId);
    text += ']';
    return resourceHash(text);
}

Json nativeMessageIdentity(const Json &turnId, const Json &type, const Json &itemId)
{
    Json identity = Json::object();
    // Stricter than selectItems, which also accepts a missing type; for the same string values,
    // both produce the same hash.
    if (!isNonEmptyString(&turnId) || !type.is_string() || !isNonEmptyString(&itemId))
        return identity;
    identity["native_turn_id"] = turnId;
    identity["archive_item_id"] = toStd(visibleMessageId(textOf(turnId), type, textOf(itemId)));
    return identity;
}

namespace {

// Compares through a reference without building a QString, which lets markStreaming call it for
// each delta cheaply.
bool isVisibleAssistantPhase(const Json &value)
{
    if (!value.is_string())
        return false;
    const std::string &text = value.get_ref<const std::string &>();
    return text == "commentary" || text == "partial_answer" || text == "final_answer";
}

} // namespace

std::optional<QString> visibleAssistantPhase(const Json &value)
{
    if (isVisibleAssistantPhase(value))
        return textOf(value);
    return std::nullopt;
}

Json publicMessageMetadata(const Json &item, const std::optional<Json> &previous, std::optional<bool> streaming)
{
    const Json *itemPhase = jsonFind(item, "phase");
    std::optional<QString> phase = itemPhase ? visibleAssistantPhase(*itemPhase) : std::nullopt;
    // An item phase that is absent or not visible falls back on the previous phase, which must
    // itself be visible.
    if (!phase && previous) {
        if (const Json *earlier = jsonFind(*previous, "phase"))
            phase = visibleAssistantPhase(*earlier);
    }
    Json metadata = Json::object();
    if (phase)
        metadata["phase"] = toStd(*phase);
    const bool previousStreams = previous && jsonFind(*previous, "streaming");
    // True is written whenever it is given. False is written only if there is a phase or the
    // previous version had a "streaming" key, whatever its value; otherwise a plain message would
    // gain a needless false.
    if (streaming && (*streaming || phase || previousStreams))
        metadata["streaming"] = *streaming;
    return metadata;
}

// A visible phase of the item replaces the message's; otherwise the message's own phase
// would be merged back unchanged. With streaming given as true, "streaming" is always set.
void markStreaming(Json &message, const Json &item)
{
    const Json *itemPhase = jsonFind(item, "phase");
    if (itemPhase && isVisibleAssistantPhase(*itemPhase))
        message["phase"] = *itemPhase;
    message["streaming"] = true;
}

QString cleanChatTitle(const Json &value)
{
    if (!value.is_string())
        return QString();
    return cleanTitleText(textOf(value));
}

// Sources are tried in order: the thread's name, the current title, the preview, then the first
// user message whose cleaned text is not empty. An empty result means that none of them gave a
// title.
QString storedChatTitle(const Json &thread, const Json &messages, const std::optional<QString> &currentTitle)
{
    QString title = cleanMember(thread, "name");
    if (title.isEmpty() && currentTitle)
        title = cleanTitleText(*currentTitle);
    if (title.isEmpty())
        title = cleanMember(thread, "preview");
    if (!title.isEmpty() || !messages.is_array())
        return title;
    for (const Json &message : messages) {
        const Json *role = jsonFind(message, "role");
        if (!role || *role != "user")
            continue;
        title = cleanMember(message, "text");
        if (!title.isEmpty())
            return title;
    }
    return QString();
}

QString remoteChatTitle(const Json &hostView, bool bound)
{
    // An unbound chat gets this fixed title before hostView is looked at.
    if (!bound)
        return QStringLiteral("Разговор в выбранной папке");
    const QString title = cleanMember(hostView, "thread_title");
    if (!title.isEmpty())
        return title;
    const Json *threadId = jsonFind(hostView, "thread_id");
    if (!isNonEmptyString(threadId))
        return QStringLiteral("Новый разговор");
    // The tail of the id tells untitled chats apart: "abcdefghijkl" ends the title with
    // "efghijkl".
    return QStringLiteral("Чат · ") + lastCodePoints(textOf(*threadId), remoteIdTailCodePoints);
}

} // namespace tessary
