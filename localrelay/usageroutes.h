#pragma once

#include "common/json.h"
#include "localrelay/relayrequest.h"

#include <QObject>
#include <QString>
#include <QTimer>
#include <array>
#include <functional>
#include <map>
#include <set>
#include <vector>

namespace tessary::localrelay {

class AuthRoutes;
class RelayServer;

// The relay's usage family for the accounts of this computer: every trusted device of an
// account may see its account's usage ("/api/usage/access"), uploads the rows of its
// ledger ("/api/usage/ingest", at most 40 a time, each acknowledged with the revision the
// relay holds and, when the relay's is newer, its copy), reads a row back
// ("/api/usage/receipt/<request id>") and asks for the report of a period
// ("/api/usage/report", 50 rows a page). An account sees and changes its own rows only.
// Rows are kept with the relay's other records (RelayStore); an older relay kept them in
// "usage-records.json", which `load` reads once. A network's rows are bounded, and so are
// those one user of the computer sends (whatever accounts it uses) and all together; a
// network's new row past any of them makes room only among that network's own rows (its
// oldest goes), so that nobody's rows push out another's; a network that holds none is
// refused then. The relay knows no prices, so no cost is reported.
class UsageRoutes : public QObject
{
    Q_OBJECT
public:
    UsageRoutes(RelayServer &relay, AuthRoutes &auth, QString folder = {}, QObject *parent = nullptr);

    // Reads the file an older relay kept; a missing or damaged one is no rows (a damaged
    // one is left in place under another name).
    void load();
    // The trusted computers of a network, for "coverage" (none when not set).
    std::function<std::vector<QString>(const QString &network)> hostsOf;

    std::size_t rowCount() const { return _rows.size(); }
    QString file() const;

    static constexpr int kRowsInAll = 20000;
    static constexpr int kRowsPerNetwork = 4000;
    static constexpr int kRowsPerUser = 6000;
    static constexpr int kRowsPerIngest = 40;
    static constexpr int kPage = 50;

private:
    friend class RelayTables;
    // What a report reads of a row, taken from its record once as the row is kept: a report
    // walks all of a network's rows, and reading each of them out of its JSON again cost
    // the relay's thread milliseconds for every report.
    struct Facts
    {
        QString operation;
        bool observed = false;          // its agent account was seen
        QString account;                // that account's id
        bool measured = false;          // finished, fully reported and counted
        std::array<qint64, 6> counts{}; // of a measured row, as the ledger names them (total last)
        static Facts of(const Json &record);
    };
    struct Row
    {
        Json record;      // the wire row as the relay holds it
        QString network;
        QString username;
        QString device;
        double started = 0;
        QString user;     // the user of this computer that sent it (empty: sent before users were told apart)
        Facts facts = {}; // made from `record` as the row is kept
    };
    // Rows held by the network, by the user of the computer and by all, as an ingest goes.
    struct Held
    {
        int network = 0;
        int user = 0;
        int all = 0;
        // The rows this ingest kept anew: none of them makes room for the next, since each
        // was answered as kept.
        std::set<QString> added = {};
    };
    struct Caller
    {
        QString device;
        QString network;
        QString username;
        bool trusted = false;
    };
    // What a report asks beyond its page.
    struct Query
    {
        double from = 0;
        double to = 0;
        QString operation;
        QString user;
        QString account;
    };
    // A period's report but its page and what changes without a row changing (coverage).
    struct Period
    {
        QString key;
        bool valid = false;
        std::vector<const Row *> chosen;   // newest first
        qint64 sources = 0;
        // The answer's text around its coverage and page, written once for all its pages:
        // `{"summary":…,"groups":…,"coverage":` and `,"accounts":…,"codex_accounts":…}`.
        QByteArray before;
        QByteArray after;
    };
    std::optional<Caller> caller(const RelayRequest &request) const;
    const Period &periodOf(const Caller &from, const Query &query) const;
    // Every change of a network's rows (or of the agent accounts they are reported with)
    // forgets the period worked out from them; other networks' periods stay, so that one
    // account's ingests do not make every other account's next report walk all its rows.
    void rowsChanged(const QString &network);
    // Rows read back from where they are kept, of any network.
    void allRowsChanged();
    RelayReply access(const RelayRequest &request) const;
    RelayReply ingest(const RelayRequest &request);
    RelayReply receipt(const RelayRequest &request) const;
    RelayReply report(const RelayRequest &request) const;
    static std::optional<Json> validRow(const Json &row);
    void makeRoom();
    Held heldBy(const QString &network, const QString &user) const;
    // Makes room for one more row of the network among its own rows; false: the user's or
    // the whole's bound leaves none.
    bool roomFor(const QString &network, const QString &user, Held &held);
    bool dropOldest(const QString &network, const QString &user, Held &held);
    // Every row kept or let go of goes through these, which keep the counts by network and
    // by user up to date.
    void keepRow(const QString &network, const QString &id, Row row);
    void eraseRow(std::map<std::pair<QString, QString>, Row>::iterator row);
    void countRow(const QString &network, const Row &row, int by) const;
    qint64 userId(const QString &username) const;

    RelayServer &_relay;
    AuthRoutes &_auth;
    QString _folder;
    std::map<std::pair<QString, QString>, Row> _rows;      // by network and request id
    // Each network's rows oldest first (when they started, then their request id): the row
    // that makes room is found at once, without sorting the network's rows for each ingest.
    std::map<QString, std::set<std::pair<double, QString>>> _oldest;
    // Rows held by each network and each user of the computer, so that an ingest finds its
    // shares without a walk over everyone's rows; counted once when first asked.
    mutable std::map<QString, int> _heldByNetwork;
    mutable std::map<QString, int> _heldByUser;
    mutable bool _counted = false;
    std::map<QString, Json> _accounts;                     // each device's agent account, as it last said
    std::map<QString, qint64> _lastIngest;                 // by device: seconds since the epoch
    mutable std::map<QString, Period> _periods;            // by network: the last period reported
};

} // namespace tessary::localrelay
