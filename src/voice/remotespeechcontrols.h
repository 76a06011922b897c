#pragma once

#include "common/json.h"
#include "voice/readaloudcontrols.h"
#include "voice/replyspeechpolicy.h"

namespace tessary {

// The console's read-aloud menu: the host's conversation as the console last received
// it, each finished and stamped reply read at most once through the policy, the choice
// kept in "remote-reply-speech.json". A change of the shown conversation, a busy host or
// a disabled state stops the reading.
class RemoteSpeechControls : public ReadAloudControls
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the console")

public:
    RemoteSpeechControls(LocalSpeech *speech, QString profile, QObject *parent = nullptr);

    static QString ownNote();

    // When it appears: follows the player, observes, then reads the choice.
    void show();
    // The console's fresh values at each of its updates: `scope` names the shown
    // conversation, `conversation` is the host's state with "messages" and "busy",
    // `enabled` whether reading aloud may run at all.
    void update(QString scope, Json conversation, bool enabled);
    void dispose() override;

    bool canRead() const override;
    std::optional<QString> lastReply() const override;
    QCoro::Task<> doToggle() override;

    const ReplySpeechPolicy &policy() const { return _policy; }

private:
    void observe();

    ReplySpeechPolicy _policy;
    QString _scope;
    Json _conversation = Json::object();
    bool _enabled = false;
};

} // namespace tessary
