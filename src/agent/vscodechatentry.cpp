/*
 * Turns the agent's record of a thread into the JSON entry of a chat. build() fills the fields a
 * listing can give and leaves the messages empty; withMessages() later takes that entry with a
 * thread that was read and puts the latest messages in. Thread items pass through messageOf(),
 * which answers null for those to leave out, and both names and message texts are shortened by
 * firstCodePoints().
 */
#include "agent/vscodechatentry.h"

#include "agent/tessarycontroller.h"
#include "agent/visiblehistory.h"
#include "common/failurekinds.h"

#include <QStringList>

namespace tessary {

namespace {

const QString kDefaultName = QStringLiteral("Чат VS Code");
const QString kStatusLabel = QStringLiteral("Текущее выполнение в VS Code неизвестно");
constexpr int kKeptMessages = 8;
constexpr int kMessageLength = 1500;
constexpr int kNameLength = 120;

// Null tells withMessages() to skip the item: it is of another type or has no text.
Json messageOf(const Json &item)
{
    const QString type = jsonString(item, "type");
    QString text;
    if (type == QLatin1String("userMessage")) {
        // Only text parts are joined, so a message made of other parts alone ends up empty and is
        // dropped below.
        QStringList parts;
        for (const Json &part : jsonList(item, "content")) {
            if (jsonString(part, "type") == QLatin1String("text"))
                parts.append(jsonValueText(jsonMember(part, "text")));
        }
        text = parts.join(QLatin1Char('\n'));
    } else if (type == QLatin1String("agentMessage")) {
        text = jsonValueText(jsonMember(item, "text"));
    } else {
        return Json();
    }
    if (text.isEmpty())
        return Json();
    Json message = Json::object();
    message["role"] = type == QLatin1String("userMessage") ? "user" : "assistant";
    message["text"] = toStd(VscodeChatEntry::firstCodePoints(text, kMessageLength));
    if (type == QLatin1String("agentMessage")) {
        const Json metadata = publicMessageMetadata(item);
        for (const auto &[key, value] : metadata.items())
            message[key] = value;
    }
    return message;
}

} // namespace

QString VscodeChatEntry::firstCodePoints(const QString &text, int count)
{
    qsizetype units = 0;
    // A surrogate pair is taken whole, so the cut never splits a character: with a count of 2,
    // "a😀b" advances 1 and then 2 units and keeps "a😀". A high surrogate at the very end counts as
    // one unit.
    for (int taken = 0; taken < count && units < text.size(); ++taken)
        units += text.at(units).isHighSurrogate() && units + 1 < text.size() ? 2 : 1;
    return text.left(units);
}

QString VscodeChatEntry::readErrorText()
{
    return QStringLiteral("Переписка временно недоступна");
}

QString VscodeChatEntry::name(const Json &raw)
{
    Json name = jsonMember(raw, "name");
    // Only null moves on to the next source; an empty string does not.
    if (name.is_null())
        name = jsonMember(raw, "preview");
    if (name.is_null())
        return kDefaultName;
    return firstCodePoints(jsonValueText(name), kNameLength);
}

Json VscodeChatEntry::build(const Json &raw, const QString &threadId, const QString &folder, bool canContinue)
{
    Json entry = Json::object();
    entry["id"] = jsonMember(raw, "id");
    entry["project_id"] = toStd(TessaryController::vscodeProjectId(threadId));
    entry["directory"] = toStd(folder);
    entry["archived"] = jsonMember(raw, "_archived") == Json(true);
    entry["can_continue"] = canContinue;
    entry["name"] = toStd(name(raw));
    entry["updated_at"] = jsonMember(raw, "updatedAt");
    entry["status"] = "unknown";
    entry["status_label"] = toStd(kStatusLabel);
    entry["messages"] = Json::array();
    return entry;
}

Json VscodeChatEntry::withMessages(Json entry, const Json &thread)
{
    const Json turns = jsonMember(thread, "turns");
    // Null turns count as an empty list; a value of another type is refused.
    if (!turns.is_null() && !turns.is_array())
        throw FormatFailure(readErrorText());
    const Json list = turns.is_array() ? turns : Json::array();
    entry["last_turn_status"] = list.empty() ? Json(nullptr) : jsonMember(list.back(), "status");
    Json messages = Json::array();
    for (const Json &turn : list) {
        for (const Json &item : jsonList(turn, "items")) {
            Json message = messageOf(item);
            if (!message.is_null())
                messages.push_back(std::move(message));
        }
    }
    Json kept = Json::array();
    // Skipped items are already gone, so they take up none of the 8 places: of 11 messages,
    // indexes 3 to 10 stay. The comparison comes first because the sizes are unsigned, and 5 - 8
    // would wrap around.
    const std::size_t first = messages.size() > std::size_t(kKeptMessages) ? messages.size() - kKeptMessages : 0;
    for (std::size_t index = first; index < messages.size(); ++index)
        kept.push_back(messages[index]);
    entry["messages"] = std::move(kept);
    return entry;
}

} // namespace tessary
