#pragma once

#include "common/json.h"

#include <QString>
#include <optional>

// Pure functions that turn the agent's record of a thread into the messages people read,
// give each message the identity its archived copy shares, and name chats. None of them
// keeps state, touches files or waits.

namespace tessary {

// Visible messages ({"item_id", "role", "text"}) of the finished turns. Throws Failure
// "Нет стабильного ID шага истории" for a taken turn without an id and
// std::invalid_argument when "turns", "items" or a user message's "content" is not a list.
Json terminalVisibleMessages(const Json &thread);
// The same for the unfinished turns; assistant messages keep their string "phase".
Json pendingVisibleMessages(const Json &thread);

// Lowercase hex SHA-256 of the exact compact JSON array [turn id, type, item id].
QString visibleMessageId(const QString &turnId, const Json &type, const QString &itemId);

// {"native_turn_id", "archive_item_id"} when the turn id and item id are non-empty strings
// and the type is a string; an empty object otherwise.
Json nativeMessageIdentity(const Json &turnId, const Json &type, const Json &itemId);

// "commentary", "partial_answer" or "final_answer" when the value is one of them.
std::optional<QString> visibleAssistantPhase(const Json &value);

// At most "phase" and "streaming" of an item or message, falling back on its previous version.
Json publicMessageMetadata(const Json &item, const std::optional<Json> &previous = std::nullopt,
                           std::optional<bool> streaming = std::nullopt);

// Merges publicMessageMetadata(item, previous metadata of `message`, true) into `message`
// in place: the item's phase when it is a visible one, and "streaming" true. A streamed
// answer's every delta goes through this, so nothing is built or copied for it.
void markStreaming(Json &message, const Json &item);

// White space trimmed and folded to single spaces, at most 160 code points; "" for non-strings.
QString cleanChatTitle(const Json &value);
QString storedChatTitle(const Json &thread, const Json &messages, const std::optional<QString> &currentTitle);
QString remoteChatTitle(const Json &hostView, bool bound);

} // namespace tessary
