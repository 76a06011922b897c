#pragma once

#include "voice/voiceinputservice.h"

namespace tessary {

class DesktopVoiceService;

// A dictation service that stops a reply being read aloud before it starts recording, so
// the microphone does not hear the speaker; everything else is the desktop service's. A
// cancel (or a newer start) that comes while the reading stops ends that start there: the
// microphone is never switched on behind a control that already shows the recording
// cancelled.
class SpeechAwareVoice : public VoiceInputService
{
    Q_OBJECT
public:
    // Ends reading aloud and completes once it has stopped (the window's read-aloud
    // player's stop); empty while nothing on this window reads aloud.
    using StopSpeech = std::function<QCoro::Task<>()>;

    // Takes the desktop service.
    SpeechAwareVoice(DesktopVoiceService *voice, StopSpeech stopSpeech, QObject *parent = nullptr);

    DesktopVoiceService *voice() const { return _voice; }

    quint64 setOnProgress(Progress progress) override;
    void clearOnProgress(quint64 serial) override;
    bool hasOnProgress(std::optional<quint64> serial = std::nullopt) const override;

    QCoro::Task<> start() override;
    QCoro::Task<std::optional<QString>> stopAndTranscribe() override;
    QCoro::Task<> cancel() override;
    QCoro::Task<Json> state() override;
    QCoro::Task<> openMicrophoneSettings() override;

private:
    DesktopVoiceService *_voice;
    StopSpeech _stopSpeech;
    // Raised by every start and cancel.
    quint64 _epoch = 0;
};

} // namespace tessary
