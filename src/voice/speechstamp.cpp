/*
 * Pairs a turn's id with a digest of the reply's UTF-8 bytes, and writes both as a JSON object.
 */
#include "voice/speechstamp.h"

#include "common/crypto.h"

namespace tessary {

SpeechStamp SpeechStamp::forReply(const QString &turnId, const QString &text)
{
    return SpeechStamp{turnId, resourceHash(text.toUtf8())};
}

Json SpeechStamp::toJson() const
{
    Json stamp = Json::object();
    stamp["completion"] = toStd(completion);
    stamp["sha256"] = toStd(sha256);
    return stamp;
}

} // namespace tessary
