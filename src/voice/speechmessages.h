#pragma once

#include "common/json.h"

#include <QString>
#include <optional>

namespace tessary {

// The conversation tail a host publishes: at most the newest 25 messages, each assistant
// message marked with the read-aloud protocol, the finished reply stamped when `stamp`
// is set, and older records dropped until the JSON list fits in 6 MiB (the newest stays).
Json speechMessages(const Json &messages, const std::optional<QString> &finishedText,
                    const std::optional<QString> &turnId, bool stamp);

inline constexpr int kSpeechMessageLimit = 25;
inline constexpr qint64 kSpeechMessageBytes = 6291456;
inline constexpr const char *kSpeechProtocol = "reply-completion-v1";

} // namespace tessary
