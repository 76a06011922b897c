#pragma once

#include "common/json.h"
#include "localrelay/fairbudget.h"
#include "localrelay/relayserver.h"

#include <map>
#include <optional>
#include <vector>

namespace tessary::localrelay {

// The relay's history family: the conversation archive ("POST
// /api/conversations/archive"), the VS Code history upload (catalogue, work list and each
// chat's begin, batch and finish), and what other devices read of it: a chat resolved to
// its conversation, a host's archived chats page by page, a conversation's view and its
// message pages, and a full-load request. Each host uploads its own catalogue and chats;
// other devices read those of the hosts of their own network. The public members are
// those of the host `hostId` (none by default); every other host has its own.
class HistoryRoutes
{
public:
    explicit HistoryRoutes(RelayServer &relay);
    virtual ~HistoryRoutes() = default;

    // The device whose catalogue, work and archives the public members hold.
    QString hostId;
    // What the catalogue and work answers carry as "protocol".
    Json catalogProtocol = 1;
    Json workProtocol = 1;
    // The work list the next "GET /api/vscode-history/work" answers; a chat whose upload
    // finished without failure leaves it.
    Json work = Json::array();
    // Chats listed on "GET /api/vscode-history/catalog?host_id=" per page.
    int catalogPage = 100;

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

    // What one host may keep.
    static constexpr int kChatsPerHost = 5000;
    // What catalogues may hold together: per network (its forgotten devices' included), per
    // user of the computer (whatever accounts it uses) and in all.
    static constexpr qint64 kCatalogBytesPerNetwork = 24LL * 1024 * 1024;
    static constexpr qint64 kCatalogBytesPerUser = 48LL * 1024 * 1024;
    static constexpr qint64 kCatalogBytesInAll = 192LL * 1024 * 1024;
    static constexpr qint64 kStagedBytesPerHost = 32LL * 1024 * 1024;
    // The archived messages one host may keep, and all hosts together: past these the
    // oldest archived chats of the host past its share, then of the host that holds most,
    // are let go (the catalogue keeps them listed; their host may upload them again).
    qint64 archivedBytesPerHost = 128LL * 1024 * 1024;
    qint64 archivedBytesInAll = 768LL * 1024 * 1024;

protected:
    // The host an upload comes from: the caller's device.
    virtual std::optional<QString> uploader(const RelayRequest &request) const;
    RelayServer &_relay;

private:
    struct Host
    {
        std::map<QString, Json> catalog;
        std::vector<QString> catalogOrder;
        std::map<QString, QString> threads;   // conversation id → thread id, of the catalogue
        Json work = Json::array();
        qint64 staged = 0;
    };
    struct Archived
    {
        QString host;
        qint64 bytes = 0;
        quint64 order = 0;
    };
    struct HostRef
    {
        QString id;
        std::map<QString, Json> &catalog;
        std::vector<QString> &catalogOrder;
        Json &work;
        qint64 &staged;
        // None for the tests' host, whose catalogue a test may set itself: it is searched.
        std::map<QString, QString> *threads = nullptr;
    };
    HostRef hostOf(const QString &device);
    bool reaches(const RelayRequest &request, const QString &host) const;
    void archive(HostRef host, const QString &thread, const Json &messages, const QString &state);
    void addUploadRoutes();
    void addReadRoutes();
    RelayReply catalogPost(const RelayRequest &request);
    RelayReply uploadStep(const RelayRequest &request);
    RelayReply catalogPageOf(const RelayRequest &request);

    // The thread of a catalogued chat by its conversation; empty when none is.
    static QString threadOf(const HostRef &host, const QString &conversation);
    static void catalogue(HostRef &host, const QString &thread, Json item);
    void keepWithinBudget(const QString &host);
    void keepArchived(const QString &id, const Archived &archived);
    void forgetArchived(const QString &id);
    bool dropOldestOf(const QString &host);

    std::map<QString, Host> _hosts;
    // Whose each host's catalogue is (the user of the computer and the network that first
    // uploaded it) and the bytes of each of its items.
    struct CatalogShare
    {
        QString user;
        QString network;
        std::map<QString, qint64> items;
    };
    std::map<QString, CatalogShare> _catalogShares;   // by host
    FairBudget _catalogBytes{{kCatalogBytesPerUser, kCatalogBytesPerNetwork, kCatalogBytesInAll}};
    std::map<QString, Archived> _archivedChats;   // by conversation id
    // Of each host: the bytes its archived chats hold, and its chats from the oldest.
    std::map<QString, qint64> _archivedBytes;
    std::map<QString, std::map<quint64, QString>> _archivedOrder;
    qint64 _archivedTotal = 0;
    quint64 _archiveOrder = 0;
    qint64 _sharedStaged = 0;
    std::map<QString, std::vector<Json>> _staged;
};

} // namespace tessary::localrelay
