#pragma once

#include "common/json.h"

#include <QString>

namespace tessary {

// One VS Code chat as the catalogue keeps it, made from the agent's record of the thread:
// its keys in their order, its name, and the latest messages of a chat that was read.
class VscodeChatEntry
{
public:
    // {"id", "project_id", "directory", "archived", "can_continue", "name", "updated_at",
    // "status", "status_label", "messages"} of a listed thread.
    static Json build(const Json &raw, const QString &threadId, const QString &folder, bool canContinue);
    // The entry with "last_turn_status" and its last 8 messages, from a chat read in full.
    // Throws when the thread's turns are not a list.
    static Json withMessages(Json entry, const Json &thread);
    // The thread's "name", else its "preview", else "Чат VS Code", as text, at most 120 code points.
    static QString name(const Json &raw);
    static QString readErrorText();
    // The first `count` code points; a character outside the Basic Multilingual Plane counts once.
    static QString firstCodePoints(const QString &text, int count);
};

} // namespace tessary
