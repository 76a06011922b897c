#pragma once

#include "common/json.h"

#include <QSet>
#include <QString>
#include <deque>
#include <optional>

namespace tessary {

// The console's decision which finished reply of a host to read aloud: each reply whose
// stamp proves it is the text the host finished is read once, never the one already shown
// when a conversation is first observed, and never a partial or changed text. One policy
// belongs to one read-aloud menu.
class ReplySpeechPolicy
{
public:
    // `conversation` is the host's state as received ("messages", "busy"). Gives the text to
    // read now, or none.
    std::optional<QString> observe(const QString &scope, const Json &conversation, bool mayRead, bool automatic);
    // Forgets the scope and every completion seen in it.
    void reset();

    std::optional<QString> scope() const { return _scope; }
    bool primed() const { return _primed; }
    int seenCount() const { return int(_order.size()); }

    static constexpr int kMemory = 1000;

private:
    // Records the completion; true when it had not been seen in this scope.
    bool remember(const QString &completion);

    std::optional<QString> _scope;
    std::deque<QString> _order;
    QSet<QString> _seen;
    bool _primed = false;
};

} // namespace tessary
