#pragma once

#include "common/json.h"
#include "localrelay/hostoutbox.h"
#include "localrelay/viewshares.h"

#include <QObject>
#include <QString>
#include <set>
#include <string>

namespace tessary::localrelay {

class AuthRoutes;
class ConsoleRoutes;
class RelayServer;

// The relay between consoles and hosts: it joins the console family (ConsoleRoutes) to the
// hosts' channels. A host's view ("/api/hosts/<id>/view", and under every conversation of
// it) is its latest snapshot with what the relay adds itself: "online" while its channel is
// open, and the relay's own permissions ("relay_full_access", "relay_file_transfer",
// "relay_model_selection", "relay_dictation"). A command whose job the console family made
// goes to that host as a "command" frame with "job_id" and the poster's device as
// "sender_id"; one posted to a conversation also names the conversation, its folder and
// agent thread, as the console signed them. A job's stop and reply go as "stop" and
// "approval" frames. All of them wait for the host in its outbox (HostOutbox) while its
// channel is closed; a command that cannot reach it in time ends as a failed job. The
// host's "job_state" frames move the job's state, only those of the jobs given to that
// host and never a job that has ended; its snapshot says which job it runs and how its
// last jobs ended, so a state it sent while the relay could not hear it still arrives,
// and a job it no longer runs ends. A host's "ping" is answered with a "pong".
class DeliveryRoutes : public QObject
{
    Q_OBJECT
public:
    DeliveryRoutes(RelayServer &relay, AuthRoutes &auth, ConsoleRoutes &console, QObject *parent = nullptr);

    // Where what waits for hosts is queued; the resource family queues its commands here too.
    HostOutbox &outbox() { return _outbox; }

    static QString notDeliveredText();
    static QString unconfirmedText();
    static QString notRunningText();

private:
    friend class RelayTables;
    QString deviceOf(const QString &token) const;
    void hostSaid(const QString &token, const Json &message);
    void channelsChanged();
    void keepView(const QString &host, const QString &token, Json view);
    void dropView(const QString &host);
    std::set<QString> onlineHosts() const;
    void deliver(const QString &host, const std::string &job, Json frame);
    void command(const Json &job, const Json &body, const QString &conversation, const QString &sender);
    bool jobAction(const Json &job, const QString &kind, const Json &body, const QString &sender);
    void jobState(const QString &host, const Json &message);
    void reconcile(const QString &host, const Json &snapshot);
    void endJob(Json &job, const char *state, const QString &detail);
    void expired(const HostOutbox::Entry &entry);

    RelayServer &_relay;
    AuthRoutes &_auth;
    ConsoleRoutes &_console;
    std::set<QString> _served;   // hosts whose views come from their snapshots
    ViewShares _views;
    HostOutbox _outbox;
};

} // namespace tessary::localrelay
