#pragma once

#include "common/json.h"
#include "localrelay/relayserver.h"

#include <QString>

#include <map>
#include <vector>

namespace tessary::localrelay {

// The relay's history family: the conversation archive ("POST
// /api/conversations/archive"), the VS Code history upload (catalogue, work list and each
// chat's begin, batch and finish), and what other devices read of it: a chat resolved to
// its conversation, a host's archived chats page by page, a conversation's view and its
// message pages, and a full-load request. The routes use the relay's own token check.
class AuthRoutes;

class HistoryRoutes
{
public:
    // With `auth`, a relay of real devices: the device that uploads a catalogue is the host
    // of what it uploads, and a device that has uploaded nothing has an empty catalogue.
    // Without it (the tests' stand-in), every upload is `hostId`'s and any other host is
    // unknown.
    explicit HistoryRoutes(RelayServer &relay, const AuthRoutes *auth = nullptr);

    // The device whose uploads this is (the host of every catalogued chat).
    QString hostId = QStringLiteral("host-1");
    // What the catalogue and work answers carry as "protocol".
    Json catalogProtocol = 1;
    Json workProtocol = 1;
    // The work list the next "GET /api/vscode-history/work" answers; a chat whose upload
    // finished without failure leaves it.
    Json work = Json::array();
    // Chats listed on "GET /api/vscode-history/catalog?host_id=" per page.
    int catalogPage = 100;

    // What was posted, in order.
    std::vector<Json> archivePosts;
    std::vector<Json> catalogPosts;
    std::vector<Json> uploads;   // {"step": "begin"|"batch"|"finish"|"load", "conversation", "body"}
    // The catalogue as the host last sent it: thread id → item with "conversation_id".
    std::map<QString, Json> catalog;
    std::vector<QString> catalogOrder;
    // The archived messages, with "sequence", of the conversations the uploads made; their
    // views are the relay's "/api/conversations/<id>" answers (RelayServer::State).
    std::map<QString, std::vector<Json>> archives;
    Json *conversation(const QString &id);

    static QString conversationFor(const QString &host, const QString &thread);
    // Puts a chat's history in place as a finished upload would.
    void archiveChat(const QString &thread, const Json &messages, const QString &state = QStringLiteral("ready"));
    std::vector<Json> uploadsOf(const char *step) const;

private:
    void addUploadRoutes();
    void addReadRoutes();
    RelayReply uploadStep(const RelayRequest &request);
    RelayReply catalogPageOf(const RelayRequest &request) const;

    // The device of the request's session; "" without one (or without `_auth`).
    QString deviceOf(const RelayRequest &request) const;

    RelayServer &_relay;
    const AuthRoutes *_auth = nullptr;
    std::map<QString, std::vector<Json>> _staged;
    int _archived = 0;
    int _begun = 0;
};

} // namespace tessary::localrelay
