#pragma once

#include "common/json.h"
#include "localrelay/fairbudget.h"

#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tessary::localrelay {

class RelayServer;

// What waits for a host: commands, stops, approvals and resource commands, in the order
// they were posted. A frame goes out at once while its host's channel is settled; a host
// whose channel was closed gets what waited, in order, once its new channel is settled
// (its first snapshot after "ready" has been read, or a few seconds passed without one).
// A command or resource command stays until its host answers it with a "job_state" (or a
// snapshot shows that it took it): one that was sent but never answered goes out again on
// the next channel, and the host refuses a job it has taken before. A stop or an approval
// goes once. Each frame has its time (that of its signed envelope): one never sent by then
// ends as never delivered, one sent and never answered a little later as unconfirmed;
// what ends it is told through `setExpired`. Kept entries (`kept`) are rows of the relay's
// database ("deliveries"), so a restart of the relay loses nothing that waits.
class HostOutbox : public QObject
{
    Q_OBJECT
public:
    using DeviceOf = std::function<QString(const QString &token)>;
    HostOutbox(RelayServer &relay, DeviceOf deviceOf, QObject *parent = nullptr);

    struct Entry
    {
        std::string key;    // the job id, or the job and its command for a stop or an approval
        QString host;
        Json frame;
        qint64 deadline = 0;   // milliseconds since the epoch
        QString kind;          // "command", "stop", "approval" or "resource"
        bool sent = false;
        bool kept = false;     // a row of the database
        qint64 cost = 0;       // what its frame holds in memory (JsonCost), counted by the outbox
        // Whose share it holds: the host's account and the user of the computer that posted
        // it (both found by the outbox when left empty).
        QString account;
        QString user;
    };
    using Expired = std::function<void(const Entry &entry)>;
    void setExpired(const QString &kind, Expired handler) { _expired[kind] = std::move(handler); }

    // Queues the frame for its host and sends it when it may. False when the host already
    // has `kPerHost` frames waiting, or frames that hold `kBytesPerHost` with this one, or
    // when it does not fit the shares of its account, of the user that posts it or of all
    // (`kBytesPerAccount`, `kBytesPerUser`, `kBytesInAll`; the owner's apart from all).
    bool put(Entry entry);
    // The host answered the job (or showed that it has it): nothing of it waits any more.
    void acknowledged(const QString &host, const std::string &key);
    // The host's first snapshot on its new channel was read (what it reports taken in).
    void settled(const QString &host);
    bool waits(const std::string &key) const { return _byKey.count(key) > 0; }
    // When a signed frame stops being admitted: its envelope's "expires", within bounds.
    static qint64 deadlineOf(const Json &frame, qint64 now);

    std::optional<QByteArray> row(const QString &key) const;
    void load(const std::vector<std::pair<QString, QByteArray>> &rows);
    // Puts an entry back as its row holds it, after the database refused a change: one
    // without a row goes (what was never kept never reaches its host), one with a row
    // waits in its place again. One already sent to its host stays marked sent.
    void putBack(const QString &key, const std::optional<QByteArray> &row);

    static constexpr int kPerHost = 256;
    // What waits is held in memory until its host takes it or its time is up (minutes): a
    // user who posts large commands to a host that is away holds no more than this of the
    // relay's memory through it, and writes no more of them to the database meanwhile.
    static constexpr qint64 kBytesPerHost = 16LL * 1024 * 1024;
    // A user or an account with many hosts holds no more than a few hosts' worth, and all
    // the other users together a bounded part of the relay's memory.
    static constexpr qint64 kBytesPerAccount = 32LL * 1024 * 1024;
    static constexpr qint64 kBytesPerUser = 32LL * 1024 * 1024;
    static constexpr qint64 kBytesInAll = 128LL * 1024 * 1024;
    static constexpr qint64 kSettleMs = 3000;
    // An answer may still be on its way when a sent frame's time is up.
    static constexpr qint64 kGraceMs = 30000;
    // A frame whose envelope names no time outlives a console's own wait for its job (a
    // minute): the console first says the command is unconfirmed, and this end settles it.
    static constexpr qint64 kDefaultLifeMs = 120000;
    static constexpr qint64 kLongestLifeMs = 10 * 60 * 1000;

private:
    void channelsChanged();
    void hostSaid(const QString &token, const Json &message);
    void flush(const QString &host, bool again);
    void send(const Entry &entry);
    void remove(quint64 order);
    // An entry as its row holds it, with the posting order the row carries (0: none).
    static std::optional<std::pair<quint64, Entry>> entryFrom(const QString &key, const QByteArray &body);
    void hold(quint64 order, Entry entry);
    void sweep();

    RelayServer &_relay;
    DeviceOf _deviceOf;
    std::map<quint64, Entry> _entries;   // in the order they were posted
    std::map<std::string, quint64> _byKey;
    std::map<QString, int> _perHost;
    std::map<QString, qint64> _bytesPerHost;
    FairBudget _shares{{kBytesPerUser, kBytesPerAccount, kBytesInAll}};   // bytes, by user and account
    quint64 _next = 0;
    std::map<QString, int> _channels;        // open channels per presented token
    std::map<QString, qint64> _settling;     // hosts whose new channel waits for its snapshot, since when
    std::set<QString> _settled;              // hosts whose channel is settled
    std::map<QString, Expired> _expired;
    QTimer _sweep;
};

} // namespace tessary::localrelay
