#pragma once

#include "voice/readaloudcontrols.h"

#include <optional>

namespace tessary {

class TessaryController;

// The studio's read-aloud menu: the last reply of this computer's own agent, and, with
// automatic reading on ("reply-speech.json"), each newly completed turn of the selected
// project read once. A project switch, a disconnect or a new turn stops the reading and
// counts the results seen so far as handled.
class SpeechControls : public ReadAloudControls
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the studio's composer")

public:
    SpeechControls(TessaryController *controller, LocalSpeech *speech, QObject *parent = nullptr);

    static QString ownNote();

    // When it appears: the results so far count as handled, then the choice is read.
    void show();
    void dispose() override;

    bool canRead() const override;
    std::optional<QString> lastReply() const override;
    QCoro::Task<> doToggle() override;

private:
    void onControllerChanged();

    QPointer<TessaryController> _controller;
    qint64 _handledResults = 0;
    std::optional<QString> _projectId;
};

} // namespace tessary
