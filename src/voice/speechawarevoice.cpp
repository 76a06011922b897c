/*
 * Wraps a desktop voice service as a dictation service: progress, transcription, state and
 * settings calls pass straight through, while start and cancel share a counter that tells a
 * waiting start whether it is still the latest request.
 */
#include "voice/speechawarevoice.h"

#include "common/failurekinds.h"
#include "voice/desktopvoiceservice.h"

#include <QPointer>

namespace tessary {

SpeechAwareVoice::SpeechAwareVoice(DesktopVoiceService *voice, StopSpeech stopSpeech, QObject *parent)
    : VoiceInputService(parent)
    , _voice(voice)
    , _stopSpeech(std::move(stopSpeech))
{
    // Makes this object the Qt parent, so the wrapped service is deleted with it.
    _voice->setParent(this);
}

quint64 SpeechAwareVoice::setOnProgress(Progress progress)
{
    return _voice->setOnProgress(std::move(progress));
}

void SpeechAwareVoice::clearOnProgress(quint64 serial)
{
    _voice->clearOnProgress(serial);
}

bool SpeechAwareVoice::hasOnProgress(std::optional<quint64> serial) const
{
    return _voice->hasOnProgress(serial);
}

QCoro::Task<> SpeechAwareVoice::start()
{
    // This object may be destroyed while the reading stops, so the guard is tested before _epoch
    // is read again.
    QPointer<SpeechAwareVoice> self(this);
    const quint64 epoch = ++_epoch;
    if (_stopSpeech) {
        StopSpeech stop = _stopSpeech;
        co_await stop();
        if (!self || _epoch != epoch)
            throw StateFailure(QStringLiteral("Запись отменена"));
    }
    co_await _voice->start();
}

QCoro::Task<std::optional<QString>> SpeechAwareVoice::stopAndTranscribe()
{
    co_return co_await _voice->stopAndTranscribe();
}

QCoro::Task<> SpeechAwareVoice::cancel()
{
    // Raised before the wait: a start that took epoch 1 then finds 2 and throws.
    ++_epoch;
    co_await _voice->cancel();
}

QCoro::Task<Json> SpeechAwareVoice::state()
{
    co_return co_await _voice->state();
}

QCoro::Task<> SpeechAwareVoice::openMicrophoneSettings()
{
    co_await _voice->openMicrophoneSettings();
}

} // namespace tessary
