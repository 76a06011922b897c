#pragma once

#include "common/json.h"
#include "localrelay/relayrequest.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <functional>
#include <map>

namespace tessary::localrelay {

class AuthRoutes;
class HostOutbox;
class RelayServer;

// The relay's device resource family: capabilities of a device (online while its host
// channel is open; the resource protocol its host's latest snapshot names, 0 until one
// does), resource actions (a posted packet goes out at once as a "resource_command" frame to the
// channel of its host, and the host's "job_state" frames with "response_kind"
// "resource-result-v1" become what polls read) and the voice audio store. The caller is the
// device of the session its bearer token belongs to (AuthRoutes): it reaches only the
// hosts of its network, reads only its own actions and the audio of its own network, and
// only an action's host reports its result. Actions and audio are kept an hour at most and
// so many of them.
class ResourceRoutes : public QObject
{
    Q_OBJECT
public:
    ResourceRoutes(RelayServer &relay, AuthRoutes &auth, QObject *parent = nullptr);

    struct Action
    {
        Json packet;                // as posted
        QString sender;             // the posting device
        qint64 created = 0;
        std::string job;
        std::string state = "queued";
        std::string detail;
    };

    // The "resource_command" frame that carries an action to its host.
    static Json commandFrame(const Action &action);

    // Where commands wait for their hosts while the hosts' channels are closed (without
    // one, a command goes out at once or not at all). One that cannot reach its host in
    // time fails.
    void setOutbox(HostOutbox *outbox);
    // Sends any frame to one host's channel.
    void deliver(const Json &frame, const QString &host);
    void prune();

    static constexpr qint64 kLifetime = 3600;
    static constexpr int kActionsPerNetwork = 64;
    static constexpr int kAudioPerNetwork = 16;
    static constexpr qint64 kAudioBytesInAll = 256LL * 1024 * 1024;
    // Of them, what one network and one user of the computer may hold.
    static constexpr qint64 kAudioBytesPerNetwork = 48LL * 1024 * 1024;
    static constexpr qint64 kAudioBytesPerUser = 64LL * 1024 * 1024;

private:
    friend class RoutesSeam;
    struct Owner
    {
        QString network;
        QString sender;
        qint64 created = 0;
        QString user;       // of the computer, that uploaded it (until then: announced it)
    };
    void addRoutes();
    void hostSaid(const QString &token, const Json &message);
    void report(const QString &host, const Json &message);
    RelayReply capabilitiesOf(const RelayRequest &request) const;
    QString caller(const QString &token) const;
    bool ownAudio(const RelayRequest &request, const QString &id, bool senderOnly) const;

    RelayServer &_relay;
    AuthRoutes &_auth;
    HostOutbox *_outbox = nullptr;
    // By command id.
    std::map<QString, Action> _actions;
    // Announcements, by audio id.
    std::map<QString, Json> _announcements;
    // Uploaded audio, by audio id.
    std::map<QString, QByteArray> _audio;
    std::map<QString, Owner> _audioOwners;
    // The resource protocol each host's latest snapshot named, by host device.
    std::map<QString, int> _protocols;
};

} // namespace tessary::localrelay
