/*
 * Keeps one replaceable progress callback, guarded by a serial that rises with every replacement.
 */
#include "voice/voiceinputservice.h"

namespace tessary {

quint64 VoiceInputService::setOnProgress(Progress progress)
{
    _onProgress = std::move(progress);
    return ++_progressSerial;
}

void VoiceInputService::clearOnProgress(quint64 serial)
{
    // After two sets, clearing with serial 1 does nothing, so the newer callback stays.
    if (serial == _progressSerial)
        _onProgress = nullptr;
}

bool VoiceInputService::hasOnProgress(std::optional<quint64> serial) const
{
    return _onProgress && (!serial || *serial == _progressSerial);
}

void VoiceInputService::progress(const QString &text) const
{
    if (_onProgress)
        _onProgress(text);
}

} // namespace tessary
