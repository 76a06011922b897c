#pragma once

#include "common/json.h"
#include "relay/localresourcestore.h"
#include "relay/relayhttp.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QCoroTask>
#include <chrono>
#include <functional>
#include <optional>

namespace tessary {

class NetworkLink;

// Signed direct commands between the devices of one network ("resource-native-v1"): the
// list of a computer's granted folders, one page of such a folder, or a voice message
// played on its speakers.
//
// Requester: signs a ten-key intent (through the broker on a host, with the console's own
// key and stored grant on a console), posts it to the relay, polls for the answer and
// accepts only a result signed by the paired device's key for exactly the request sent.
// Executor (host links only): admits each "resource_command" frame through the broker, runs
// it at most once, journals it, has the broker sign the result and answers on the relay
// session. Nothing is repeated automatically on either side; the journals in the resource
// root ("outbox/", "actions/", "voice-outbox/") keep what happened.
class DeviceResources : public QObject
{
    Q_OBJECT
public:
    using Millis = std::chrono::milliseconds;
    using Sender = std::function<void(const Json &frame)>;
    struct Timing
    {
        Millis pollLimit{85000};
        Millis pollInterval{700};
        Millis playLimit{65000};
    };

    explicit DeviceResources(NetworkLink *link, QObject *parent = nullptr);

    // The grants of this computer for the link's current network and device.
    LocalResourceStore local() const;

    // The action's result from the target device, or a FormatFailure with the text the
    // screens turn into a sentence.
    QCoro::Task<Json> request(QString target, QString action, Json arguments);
    // Rebuilds the recorded WAV file into the voice format, uploads it and has the target
    // play it.
    QCoro::Task<> uploadVoice(QString target, QString file);
    // Executes one relayed "resource_command" frame and answers through `send`; never
    // fails towards its caller, who does not wait.
    void receive(Json frame, Sender send);

    QCoro::Task<QString> peerKey(QString peer);
    QCoro::Task<Json> sign(Json intent);
    QCoro::Task<Json> broker(Json request);
    QCoro::Task<QByteArray> binary(QByteArray method, QString path, std::optional<QByteArray> bytes = std::nullopt);
    QCoro::Task<> play(QString file);

    NetworkLink *link() const { return _link; }
    bool busy() const { return _busy; }
    bool brokered() const;
    // The players tried in turn; tests name a stand-in.
    void setPlayers(QStringList players) { _players = std::move(players); }
    void setTiming(Timing timing) { _timing = timing; }

    // Lowercase hex SHA-256 of the canonical {"intent": …, "security": …}.
    static QString requestHash(const Json &intent, const QString &security);
    // "resource-" and 24 base64url characters: the only ids that may name a journal.
    static bool isIntentId(const QString &id);
    static bool isAction(const QString &action);
    static QString projectId() { return QStringLiteral("resource-native-v1"); }
    // A voice message is kept as "actions/<id>.wav" only while it plays; one left by a
    // crash while it was written or played is removed at the next start, under the
    // profile's lock (its journal already answers "unknown", so it is never played again).
    static void removePlaybackLeftovers(const QString &profileDirectory);

Q_SIGNALS:
    // The executor has answered a frame for the last time (tests wait for it).
    void executed(const QString &commandId);

private:
    struct Execution;
    QCoro::Task<> execute(Json frame, Sender send);
    QCoro::Task<bool> admit(Execution &run);
    QString journalOf(const QString &commandId) const;
    void answerEarlierRun(const Execution &run, const Json &earlier);
    bool answerFromJournal(Execution &run, const Json &frameIntent);
    QCoro::Task<> effect(Execution &run);
    QCoro::Task<Json> playVoice(Execution &run, Json arguments);
    QCoro::Task<> finish(Execution &run);
    QCoro::Task<Json> capabilities(QString target);
    static QCoro::Task<HttpAnswer> exchangeBinary(QNetworkRequest request, QByteArray method,
                                                  std::optional<QByteArray> bytes, RelayLimits limits);
    QCoro::Task<Json> await(QString intentId, QString journal, Json record);
    QCoro::Task<Json> verified(Json detail, Json intent, QString hash, QString key);
    NetworkLink *requireLink() const;
    QString networkId() const;
    QString deviceId() const;

    QPointer<NetworkLink> _link;
    bool _busy = false;
    QStringList _players = {QStringLiteral("/usr/bin/paplay"), QStringLiteral("/usr/bin/aplay")};
    Timing _timing;
};

} // namespace tessary
