#pragma once

#include "common/json.h"
#include "localrelay/relayrequest.h"

#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <map>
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
// "usage-records.json", which `load` reads once. When there are more than the relay keeps,
// the oldest row of the network that holds the most goes first. The relay knows no prices, so no cost is reported.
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
    static constexpr int kRowsPerIngest = 40;
    static constexpr int kPage = 50;

private:
    friend class RelayTables;
    struct Row
    {
        Json record;      // the wire row as the relay holds it
        QString network;
        QString username;
        QString device;
        double started = 0;
    };
    struct Caller
    {
        QString device;
        QString network;
        QString username;
        bool trusted = false;
    };
    std::optional<Caller> caller(const RelayRequest &request) const;
    RelayReply access(const RelayRequest &request) const;
    RelayReply ingest(const RelayRequest &request);
    RelayReply receipt(const RelayRequest &request) const;
    RelayReply report(const RelayRequest &request) const;
    static std::optional<Json> validRow(const Json &row);
    void makeRoom();
    qint64 userId(const QString &username) const;

    RelayServer &_relay;
    AuthRoutes &_auth;
    QString _folder;
    std::map<std::pair<QString, QString>, Row> _rows;      // by network and request id
    std::map<QString, Json> _accounts;                     // each device's agent account, as it last said
    std::map<QString, qint64> _lastIngest;                 // by device: seconds since the epoch
};

} // namespace tessary::localrelay
