#pragma once

#include "voice/voiceinputservice.h"

#include <QPointer>
#include <chrono>

namespace tessary {

class DesktopRecorder;
class NetworkLink;

// Dictation on a desktop: records with its own `DesktopRecorder` and has the recording
// recognised by the speech service on this computer when "TESSARY_ASR_TOKEN_FILE" is set,
// else by a trusted computer of the person's network through the relay. A successful
// recognition deletes the recording; a failed one keeps it, so the next stop sends the
// same audio again. Every start and cancel moves `generation`, and a recognition that
// comes back under an older one is dropped. The text comes back as recognised, its
// surrounding white space included, but without control and bidirectional characters.
class DesktopVoiceService : public VoiceInputService
{
    Q_OBJECT
public:
    // Takes the recorder; the link is the window's and outlives nothing here.
    DesktopVoiceService(DesktopRecorder *recorder, NetworkLink *link, QObject *parent = nullptr);

    QCoro::Task<> start() override;
    QCoro::Task<std::optional<QString>> stopAndTranscribe() override;
    QCoro::Task<> cancel() override;
    QCoro::Task<Json> state() override;
    QCoro::Task<> openMicrophoneSettings() override;

    DesktopRecorder *recorder() const { return _recorder; }
    NetworkLink *link() const;
    qint64 generation() const { return _generation; }
    // Tests shorten the wait for each candidate host's view.
    void setViewLimit(std::chrono::milliseconds limit) { _viewLimit = limit; }

private:
    QCoro::Task<std::optional<QString>> recogniseLocally(QString file, qint64 generation);
    QCoro::Task<std::optional<QString>> recogniseOnHost(QString file, qint64 generation);

    DesktopRecorder *_recorder;
    QPointer<NetworkLink> _link;
    qint64 _generation = 0;
    std::chrono::milliseconds _viewLimit{8000};
};

} // namespace tessary
