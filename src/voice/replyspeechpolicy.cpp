/*
 * Picks the reply to read aloud from successive snapshots of a conversation. observe() takes the
 * newest assistant message, checks its stamp against its text and returns that text when the
 * completion id is new, the host is idle and automatic reading is on. The first snapshot of a
 * scope only primes the memory. Seen ids sit in a set for lookup and in a queue for age, which
 * remember() and reset() change together.
 */
#include "voice/replyspeechpolicy.h"

#include "common/crypto.h"
#include "voice/speechmessages.h"

#include <QRegularExpression>

namespace tessary {
namespace {

const Json *lastAssistant(const Json &conversation)
{
    if (!conversation.is_object())
        return nullptr;
    const auto messages = conversation.find("messages");
    if (messages == conversation.end() || !messages->is_array())
        return nullptr;
    for (auto entry = messages->rbegin(); entry != messages->rend(); ++entry) {
        // The text is not tested here: a newest assistant message without one ends the search and
        // fails verification, so an older reply is not taken in its place.
        if (entry->is_object() && entry->value("role", Json()) == "assistant")
            return &*entry;
    }
    return nullptr;
}

bool isCompletionId(const Json &value)
{
    // Anchored as a whole: "$" alone would let a trailing line break through.
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral("[a-zA-Z0-9_-]{1,100}")));
    return value.is_string() && pattern.match(fromStd(value.get<std::string>())).hasMatch();
}

// The completion id of a reply whose stamp holds for exactly its text, else none.
std::optional<QString> verifiedCompletion(const Json *reply)
{
    if (!reply || reply->value("speech_protocol", Json()) != kSpeechProtocol)
        return std::nullopt;
    const auto text = reply->find("text");
    const auto stamp = reply->find("speech");
    if (text == reply->end() || !text->is_string() || stamp == reply->end() || !stamp->is_object())
        return std::nullopt;
    const Json completion = stamp->value("completion", Json());
    const QByteArray bytes = QByteArray::fromStdString(text->get<std::string>());
    // The digest covers the text's UTF-8 bytes, so a text still growing or altered by one
    // character does not match and yields no id.
    if (!isCompletionId(completion) || stamp->value("sha256", Json()) != Json(toStd(resourceHash(bytes))))
        return std::nullopt;
    return fromStd(completion.get<std::string>());
}

} // namespace

std::optional<QString> ReplySpeechPolicy::observe(const QString &scope, const Json &conversation, bool mayRead,
                                                  bool automatic)
{
    if (!mayRead) {
        reset();
        return std::nullopt;
    }
    const Json *last = lastAssistant(conversation);
    const std::optional<QString> completion = verifiedCompletion(last);
    if (_primed && _scope == scope) {
        const bool busy = conversation.is_object() && conversation.value("busy", Json()) == Json(true);
        // The order of the tests matters. A busy host leaves the id unrecorded, so the reply is
        // still new once the host is idle; `automatic` comes last, so a reply finished while it is
        // off is recorded and stays unread later.
        if (!busy && completion && remember(*completion) && automatic)
            return fromStd((*last)["text"].get<std::string>());
        return std::nullopt;
    }
    // What a newly observed conversation already shows was finished before: never read.
    reset();
    _scope = scope;
    _primed = true;
    if (completion)
        remember(*completion);
    return std::nullopt;
}

void ReplySpeechPolicy::reset()
{
    _scope.reset();
    _order.clear();
    _seen.clear();
    _primed = false;
}

bool ReplySpeechPolicy::remember(const QString &completion)
{
    if (_seen.contains(completion))
        return false;
    _seen.insert(completion);
    _order.push_back(completion);
    if (int(_order.size()) > kMemory) {
        // With 1000 ids held, the 1001st evicts the oldest, which would then count as new again.
        // The set goes first because front() is gone after the pop.
        _seen.remove(_order.front());
        _order.pop_front();
    }
    return true;
}

} // namespace tessary
