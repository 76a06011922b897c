/*
 * Ties a speech player and a saved automatic-reading choice to a menu. Chat messages are searched
 * from the newest back for an assistant's text, which goes to the player; the player's changes
 * come back as this object's own signal. The player sits in a QPointer and is tested before use,
 * so the menu may outlive it. load() opens the menu for toggle() and that signal, and dispose()
 * closes both.
 */
#include "voice/readaloudcontrols.h"

#include "voice/localspeech.h"
#include "voice/replyspeechpreference.h"

namespace tessary {

ReadAloudControls::ReadAloudControls(LocalSpeech *speech, QString profile, QString fileName, QString ownNote,
                                     QObject *parent)
    : QObject(parent)
    , _speech(speech)
    , _preference(new ReplySpeechPreference(std::move(profile), std::move(fileName), this))
    , _ownNote(std::move(ownNote))
{
}

ReadAloudControls::~ReadAloudControls() = default;

bool ReadAloudControls::speaking() const
{
    return _speech && _speech->speaking();
}

QString ReadAloudControls::note() const
{
    if (_speech && _speech->lastErrorValue())
        return *_speech->lastErrorValue();
    return _ownNote;
}

namespace {

// The result points into `messages`, so it must not outlive that JSON. An assistant entry without
// a text is passed over: after "A", a newer one lacking "text" still gives "A".
const Json *lastAssistantMessage(const Json &messages)
{
    if (!messages.is_array())
        return nullptr;
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        if (it->is_object() && jsonMember(*it, "role") == Json("assistant") && jsonIsString(*it, "text"))
            return &*it;
    }
    return nullptr;
}

} // namespace

std::optional<QString> ReadAloudControls::lastAssistantText(const Json &messages)
{
    const Json *message = lastAssistantMessage(messages);
    return message ? std::optional<QString>(jsonString(*message, "text")) : std::nullopt;
}

bool ReadAloudControls::hasAssistantText(const Json &messages)
{
    return lastAssistantMessage(messages) != nullptr;
}

void ReadAloudControls::load()
{
    _shown = true;
    // The unique connection keeps a repeated load() from delivering each change of the player
    // twice.
    if (_speech)
        connect(_speech, &LocalSpeech::changed, this, &ReadAloudControls::changed, Qt::UniqueConnection);
    _auto = _preference->load();
    Q_EMIT changed();
}

void ReadAloudControls::dispose()
{
    _shown = false;
    if (_speech)
        disconnect(_speech, nullptr, this, nullptr);
}

void ReadAloudControls::readReply()
{
    if (!canRead())
        return;
    if (const std::optional<QString> reply = lastReply())
        say(*reply);
}

void ReadAloudControls::toggle()
{
    if (_shown)
        doToggle();
}

void ReadAloudControls::stop()
{
    if (_speech)
        _speech->halt();
}

void ReadAloudControls::say(const QString &text)
{
    if (_speech)
        _speech->read(text);
}

QCoro::Task<> ReadAloudControls::stopSpeech()
{
    QPointer<LocalSpeech> speech = _speech;
    if (speech)
        co_await speech->stop();
}

QCoro::Task<bool> ReadAloudControls::save(bool automatic)
{
    bool saved = true;
    try {
        // A failed write arrives as an exception and becomes false, so callers can undo their
        // switch without a try block.
        co_await _preference->save(automatic);
    } catch (...) {
        saved = false;
    }
    co_return saved;
}

} // namespace tessary
