#pragma once

#include "common/json.h"

#include <QString>
#include <map>
#include <optional>
#include <vector>

namespace tessary {

// One page answer of the relay's conversation archive, checked before anything of it is
// used: an answer for another conversation, out of order, beyond the request, repeating
// itself or rewriting a message already confirmed is refused as a whole.
struct HistoryPage
{
    qint64 total = 0;
    std::vector<Json> messages;   // page messages, ascending by sequence

    // `backward` for a "before" request; `cursor` as requested; `loaded` the pages held.
    // Throws Failure with the text of the first check that fails.
    static HistoryPage read(const Json &answer, const QString &conversationId, bool backward, qint64 cursor,
                            const std::map<qint64, Json> &loaded);

    static std::optional<qint64> integer(const Json &value);
    static bool isPending(const Json &message);
    static bool isPhase(const Json &value);
};

} // namespace tessary
