#pragma once

#include "common/json.h"

#include <QString>

namespace tessary {

// The mark a host puts on a finished reply so that a console reads it aloud once and
// only when the text is the one the host finished: the completed turn and the text's digest.
struct SpeechStamp
{
    QString completion;
    QString sha256;

    static SpeechStamp forReply(const QString &turnId, const QString &text);
    Json toJson() const;
};

} // namespace tessary
