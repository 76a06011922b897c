#pragma once

#include "common/json.h"
#include "localrelay/fairbudget.h"

#include <QString>
#include <QUrlQuery>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace tessary::localrelay {

class RelayServer;

// The archived messages of conversations (a studio conversation's, a VS Code chat's), each
// a list of items {"sequence", "item_id", "role", "text", …} in ascending "sequence", paged
// to consoles as the pager reads them. What is archived is kept: each item is a row of its
// own (in the items table, as "<conversation>/<sequence>"), and each conversation's owner a
// row of the owners table, so that a pass that sends a conversation again writes only what
// changed.
// Archives are bounded per account, per user of the computer and in all: a new archive that
// does not fit first lets go of the least recently written archives of its own account,
// then of its own user, then (for the whole) of the user that holds most; one that still
// does not fit is refused.
class MessageArchive
{
public:
    struct Owner
    {
        QString network;
        QString user;   // of the computer, that uploaded it
    };

    // The tables its rows go to: one row per conversation, one per item.
    MessageArchive(RelayServer &relay, const char *owners, const char *items);

    // Other bounds than the relay's own (a relay for fewer or larger conversations).
    void setBounds(FairBudget::Bounds bounds) { _bytes.setBounds(bounds); }

    bool has(const QString &id) const { return _kept.count(id) > 0; }
    // The items of a conversation (none when it has no archive).
    const std::vector<Json> &items(const QString &id) const;
    // The highest sequence archived (0 when none).
    qint64 total(const QString &id) const;

    // Puts `messages` in place of what the conversation held, numbered from 1. False when
    // they do not fit the owner's shares even after its older archives made room (nothing
    // changes then).
    bool replace(const QString &id, const Owner &owner, const std::vector<Json> &messages);
    // Adds messages by their "item_id": a known item keeps its sequence and takes the new
    // text, a new one comes after the last. False as for `replace`.
    bool merge(const QString &id, const Owner &owner, const std::vector<Json> &messages);
    void remove(const QString &id);
    // Called with the id of every archive let go to make room for another.
    void setDropped(std::function<void(const QString &id)> dropped) { _dropped = std::move(dropped); }

    // One page as "/messages?before=" or "?after=" with "&limit=" asks for it.
    Json page(const QString &id, const QUrlQuery &query) const;

    // The rows as the database keeps them, and the archives read back from them.
    std::optional<QByteArray> ownerRow(const QString &id) const;
    std::optional<QByteArray> itemRow(const QString &rowId) const;
    void load(const std::vector<std::pair<QString, QByteArray>> &owners,
              const std::vector<std::pair<QString, QByteArray>> &items);
    // Puts the archive back as the database holds it, after it refused a change: its
    // owner's row (none: it has no archive) and its items, read by their row ids through
    // `item` from the first on. What it holds is read before anything changes, so that an
    // item that cannot be read (Failure) leaves the archive as it was.
    using ItemRow = std::function<std::optional<QByteArray>(const QString &rowId)>;
    void putBack(const QString &id, const std::optional<QByteArray> &owner, const ItemRow &item);
    static QString rowOf(const QString &id, qint64 sequence);

    static constexpr qint64 kBytesPerAccount = 48LL * 1024 * 1024;
    static constexpr qint64 kBytesPerUser = 96LL * 1024 * 1024;
    static constexpr qint64 kBytesInAll = 384LL * 1024 * 1024;
    // One message as a host sends it at most (the uploads' own bound), and its text.
    static constexpr qint64 kMessageBytes = 7340032;

    // A message a host may archive: an object with a text "item_id" of at most 256
    // characters, a "role" of "user" or "assistant" and a text "text", within the bounds.
    static bool validMessage(const Json &message);

private:
    struct Kept
    {
        Owner owner;
        std::vector<Json> items;
        std::map<std::string, std::size_t> byItem;   // item id → position
        qint64 bytes = 0;
        quint64 written = 0;
    };
    static std::optional<Kept> ownerFrom(const QByteArray &body);
    static bool itemAt(const Json &item, qint64 sequence);
    void hold(const QString &id, Kept kept);
    void forget(const QString &id);
    bool makeRoom(const QString &id, const Owner &owner, qint64 bytes);
    bool dropOldest(const std::function<bool(const Kept &)> &which, const QString &keep);
    friend class RoutesSeam;
    void changedItems(const QString &id, qint64 from, qint64 to) const;
    static qint64 sizeOf(const Json &item);

    RelayServer &_relay;
    const char *_ownersTable;
    const char *_itemsTable;
    std::map<QString, Kept> _kept;
    std::map<quint64, QString> _byAge;   // by when each archive was last written
    FairBudget _bytes{{kBytesPerUser, kBytesPerAccount, kBytesInAll}};
    quint64 _clock = 0;
    std::function<void(const QString &)> _dropped;
};

} // namespace tessary::localrelay
