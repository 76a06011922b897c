#pragma once

#include "common/json.h"
#include "localrelay/fairbudget.h"
#include "localrelay/messagearchive.h"
#include "localrelay/relayserver.h"

#include <map>
#include <optional>
#include <vector>

namespace tessary::localrelay {

// The relay's VS Code history family. A host uploads its catalogue of VS Code chats; any
// device of its network reads that catalogue, resolves a chat to its conversation and asks
// for the chat's whole history ("/load"), which puts the chat on its host's work list
// ("/api/vscode-history/work"). The host then uploads the chat (begin, batches, finish)
// and the archive replaces what the relay held of it; devices read the chat's state
// ("/api/conversations/<id>") and its pages ("/messages"). Catalogues, chat states and
// archives are kept in the relay's database; a chat whose catalogue entry changed since it
// was archived reads "stale" until it is loaded again.
class HistoryRoutes
{
public:
    explicit HistoryRoutes(RelayServer &relay);

    static QString conversationFor(const QString &host, const QString &thread);

    // What one host may keep, and its chats listed on a catalogue page.
    static constexpr int kChatsPerHost = 5000;
    static constexpr int kCatalogPage = 100;
    // Chats one host's work list offers at once.
    static constexpr int kWorkItems = 16;
    // What catalogues may hold together: per network (its forgotten devices' included), per
    // user of the computer (whatever accounts it uses) and in all.
    static constexpr qint64 kCatalogBytesPerNetwork = 24LL * 1024 * 1024;
    static constexpr qint64 kCatalogBytesPerUser = 48LL * 1024 * 1024;
    static constexpr qint64 kCatalogBytesInAll = 192LL * 1024 * 1024;
    // Uploads under way, before their finish: per network, per user and in all.
    static constexpr qint64 kStagedBytesPerNetwork = 32LL * 1024 * 1024;
    static constexpr qint64 kStagedBytesPerUser = 64LL * 1024 * 1024;
    static constexpr qint64 kStagedBytesInAll = 256LL * 1024 * 1024;

private:
    friend class RelayTables;
    friend class RoutesSeam;
    // One catalogued chat, by its conversation id.
    struct Chat
    {
        QString host;
        QString thread;
        // "not_loaded", "queued", "loading", "ready" or "error".
        QString state = QStringLiteral("not_loaded");
        qint64 requested = 0;        // the generation the last load asked for
        QString revision;            // the catalogue's "native_revision" the archive was made of
        QString error;
        bool hasPending = false;
        qint64 pendingRevision = 0;
        qint64 queued = 0;           // when it was put on the work list (seconds)
    };
    // An upload under way: its begin's id and generation and what its batches brought.
    struct Upload
    {
        std::string id;
        qint64 generation = 0;
        QString user;
        QString network;
        std::vector<Json> finished;
        std::vector<Json> pending;
        qint64 bytes = 0;
    };
    struct Host
    {
        std::map<QString, Json> catalog;   // thread → item, with "conversation_id"
        std::vector<QString> order;
        QString user;                      // of the computer and the network that first uploaded it
        QString network;
        std::map<QString, qint64> bytes;   // each item's
    };

    std::optional<RelayServer::Caller> caller(const RelayRequest &request) const;
    bool reaches(const RelayRequest &request, const QString &host) const;
    void addUploadRoutes();
    void addReadRoutes();
    RelayReply catalogPost(const RelayRequest &request);
    RelayReply workOf(const RelayRequest &request) const;
    RelayReply load(const RelayRequest &request, const QString &id);
    RelayReply begin(const RelayRequest &request, const QString &id);
    RelayReply batch(const RelayRequest &request, const QString &id);
    RelayReply finish(const RelayRequest &request, const QString &id);
    RelayReply catalogPageOf(const RelayRequest &request) const;
    RelayReply resolve(const RelayRequest &request) const;
    RelayReply view(const RelayRequest &request) const;
    RelayReply page(const RelayRequest &request) const;
    // The chat an upload step names, when it is on the caller's own work list.
    Chat *ownChat(const RelayRequest &request, const QString &id);
    QString stateOf(const QString &id, const Chat &chat) const;
    void endUpload(const QString &id);
    void changed(const QString &id) const;

    RelayServer &_relay;
    std::map<QString, Host> _hosts;
    std::map<QString, Chat> _chats;
    std::map<QString, Upload> _uploads;   // by conversation id
    FairBudget _catalogBytes{{kCatalogBytesPerUser, kCatalogBytesPerNetwork, kCatalogBytesInAll}};
    FairBudget _stagedBytes{{kStagedBytesPerUser, kStagedBytesPerNetwork, kStagedBytesInAll}};
    MessageArchive _archive;
};

} // namespace tessary::localrelay
