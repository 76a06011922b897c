/*
 * Feeds the console's latest conversation to the reply policy, speaks the text it returns and
 * stops speech that no longer fits. show(), doToggle() and each update() made while shown run
 * observe(), the one place where these decisions meet. The policy keeps the scope of the previous
 * observation, which is how a change of conversation is noticed.
 */
#include "voice/remotespeechcontrols.h"

#include "voice/localspeech.h"

namespace tessary {

RemoteSpeechControls::RemoteSpeechControls(LocalSpeech *speech, QString profile, QObject *parent)
    : ReadAloudControls(speech, std::move(profile), QStringLiteral("remote-reply-speech.json"), ownNote(), parent)
{
}

QString RemoteSpeechControls::ownNote()
{
    return QStringLiteral("Озвучка на этом устройстве, без OpenAI TTS. Авточтение требует обновлённый хост.");
}

void RemoteSpeechControls::show()
{
    if (_shown)
        return;
    _shown = true;
    observe();
    load();
}

void RemoteSpeechControls::update(QString scope, Json conversation, bool enabled)
{
    _scope = std::move(scope);
    _conversation = conversation.is_object() ? std::move(conversation) : Json::object();
    _enabled = enabled;
    if (_shown)
        observe();
    Q_EMIT changed();
}

void RemoteSpeechControls::dispose()
{
    // Disconnecting first keeps the changes caused by stop() from reaching this menu.
    ReadAloudControls::dispose();
    stop();
}

void RemoteSpeechControls::observe()
{
    const bool busy = jsonIsTrue(_conversation, "busy");
    // Must come before the policy's observe(), which takes over the new scope and would hide the
    // change. After a reset the policy has no scope, which also counts as different.
    if ((!_enabled || _policy.scope() != _scope || busy) && speaking())
        stop();
    if (const std::optional<QString> text = _policy.observe(_scope, _conversation, _enabled, _auto))
        say(*text);
}

std::optional<QString> RemoteSpeechControls::lastReply() const
{
    return lastAssistantText(jsonList(_conversation, "messages"));
}

bool RemoteSpeechControls::canRead() const
{
    if (jsonIsTrue(_conversation, "busy") || !_conversation.is_object())
        return false;
    const auto messages = _conversation.find("messages");
    return messages != _conversation.end() && hasAssistantText(*messages);
}

QCoro::Task<> RemoteSpeechControls::doToggle()
{
    QPointer<RemoteSpeechControls> self(this);
    const bool value = !_auto;
    _auto = value;
    // Forgetting the scope makes the next line end any speech under way and, while enabled, count
    // the reply on screen as seen, so switching on does not read it.
    _policy.reset();
    observe();
    Q_EMIT changed();
    QCoro::Task<bool> saving = save(value);
    if (!value)
        co_await stopSpeech();
    const bool saved = co_await std::move(saving);
    if (!self || saved)
        co_return;
    // A failed save leaves automatic reading off, whichever way the switch went.
    _auto = false;
    co_await stopSpeech();
    if (self)
        Q_EMIT changed();
}

} // namespace tessary
