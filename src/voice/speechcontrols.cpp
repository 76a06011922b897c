/*
 * Drives automatic reading from the controller's change signal. show() takes the current result
 * count and project as a baseline; each later change either resets that baseline or, when only the
 * count has moved, may read the newest result. The toggle flips the choice in memory first and
 * stores it afterwards.
 */
#include "voice/speechcontrols.h"

#include "agent/tessarycontroller.h"
#include "agent/tessaryproject.h"
#include "voice/localspeech.h"

namespace tessary {

SpeechControls::SpeechControls(TessaryController *controller, LocalSpeech *speech, QObject *parent)
    : ReadAloudControls(speech, controller->profileDirectory, QStringLiteral("reply-speech.json"), ownNote(), parent)
    , _controller(controller)
{
}

QString SpeechControls::ownNote()
{
    return QStringLiteral("Локальный русский голос · ") + LocalSpeech::voiceDisplayName()
           + QStringLiteral(". Без облачного синтеза.");
}

void SpeechControls::show()
{
    // A repeated call while shown must not move the baseline, or a result not yet handled would be
    // skipped.
    if (_shown || !_controller)
        return;
    _handledResults = _controller->completedResults;
    _projectId = _controller->selectedId;
    connect(_controller, &TessaryController::changed, this, &SpeechControls::onControllerChanged, Qt::UniqueConnection);
    load();
}

void SpeechControls::dispose()
{
    // Disconnected first, so a late change cannot start a reading while the base class shuts down.
    if (_controller)
        disconnect(_controller, nullptr, this, nullptr);
    ReadAloudControls::dispose();
}

void SpeechControls::onControllerChanged()
{
    if (!_controller)
        return;
    const qint64 completed = _controller->completedResults;
    // With 4 handled, a count of 5 first seen while busy becomes the baseline here and is not read
    // later.
    if (_controller->selectedId != _projectId || !_controller->connected || _controller->busy) {
        _projectId = _controller->selectedId;
        _handledResults = completed;
        if (speaking())
            stop();
    } else if (completed != _handledResults) {
        // Marked even with automatic reading off or a result of another project, so neither is
        // read out by a later change.
        _handledResults = completed;
        if (_auto && _controller->lastResultText && _controller->lastResultProjectId == _controller->selectedId)
            say(*_controller->lastResultText);
    }
    Q_EMIT changed();
}

std::optional<QString> SpeechControls::lastReply() const
{
    const std::shared_ptr<TessaryProject> project = _controller ? _controller->project() : nullptr;
    if (!project)
        return std::nullopt;
    return lastAssistantText(project->messages);
}

bool SpeechControls::canRead() const
{
    const std::shared_ptr<TessaryProject> project = _controller ? _controller->project() : nullptr;
    return project && !_controller->busy && hasAssistantText(project->messages);
}

QCoro::Task<> SpeechControls::doToggle()
{
    QPointer<SpeechControls> self(this);
    const bool value = !_auto;
    _auto = value;
    if (_controller)
        _handledResults = _controller->completedResults;
    Q_EMIT changed();
    // A QCoro task starts running when called, so the save is already under way while the reading
    // stops.
    QCoro::Task<bool> saving = save(value);
    if (!value)
        co_await stopSpeech();
    const bool saved = co_await std::move(saving);
    // The object may be gone after either wait, so self is tested before any member. A failed save
    // always ends in off, whichever way the toggle went.
    if (self && !saved && _shown) {
        _auto = false;
        Q_EMIT changed();
    }
}

} // namespace tessary
