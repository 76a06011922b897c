#pragma once

#include "common/json.h"

#include <QByteArray>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

namespace tessary::localrelay {

class AuthRoutes;
class ConsoleRoutes;
class DeliveryRoutes;
class DeviceRoutes;
class HistoryRoutes;
class MessageArchive;
class RelayServer;
class RelayStore;
class UsageRoutes;

// Which of the families' records are kept, and as which rows of the relay's database
// (RelayStore): accounts, sessions, renewals and bound installation keys, devices (with
// when each was last seen), networks' names and the grants restored for devices, sign-ins
// under way (remembered and installation ones), usage rows and agent accounts, jobs and
// what waits to be delivered to hosts, conversations and each network's current one with
// their archives, VS Code catalogues, chats and archives, transfers with their dictations
// and contents. Each table says how a row is written, read back and dropped: at start the
// families are filled from the database, and a record whose change the database refused
// is read back as it holds it. A row that cannot be read back is said on the log and
// moved to the table "aside"; the name of an account and the id of a device it held stay
// taken. Files an older relay kept ("relay-state.json", "usage-records.json") are taken in
// once, in the same transaction that marks them taken, and then put aside.
class RelayTables
{
public:
    struct Families
    {
        RelayServer &relay;
        AuthRoutes &auth;
        DeviceRoutes &devices;
        ConsoleRoutes *console = nullptr;
        UsageRoutes *usage = nullptr;
        HistoryRoutes *history = nullptr;
        DeliveryRoutes *delivery = nullptr;
    };
    RelayTables(RelayStore &store, Families families);

    // Fills the families from the database, then takes in the older files of `folder`.
    // Throws Failure when the database cannot be read or written or an older file is
    // damaged (it is left as it is).
    void load(const QString &folder);

private:
    // Puts a row into the families; false when it is not a row the relay wrote.
    using Take = std::function<bool(const QString &id, const QByteArray &body)>;
    using Drop = std::function<void(const QString &id)>;
    using Row = std::function<std::optional<QByteArray>(const QString &id)>;
    struct Table
    {
        QString name;
        Take take;
        Drop drop;
    };
    // Whether taking a row again replaces the record in place, or the record must go first.
    enum class Replace
    {
        InPlace,
        DropFirst
    };
    // Without `held`, every row of the table is held in memory (see RelayStore).
    void table(const QString &name, Row row, Take take, Drop drop, Replace replace = Replace::InPlace,
               std::function<bool(const QString &id)> held = {});
    void defineAuth();
    void defineDevices();
    void defineConsole();
    void defineUsage();
    void defineTransfers();
    void defineHistory();
    void defineDelivery();
    void archives(MessageArchive &archive, const QString &owners, const QString &items);
    static bool takeCatalogItem(HistoryRoutes &history, const QString &key, const QByteArray &body);
    static void dropCatalogItem(HistoryRoutes &history, const QString &key);
    static bool takeChat(HistoryRoutes &history, const QString &id, const QByteArray &body);
    void loadArchives();
    void loadDelivery();
    void setAside(const QString &table, const QString &id, const QString &reason);
    void settleContents();
    void importOlder(const QString &folder);
    void changedAll();

    RelayStore &_store;
    Families _families;
    std::vector<Table> _tables;   // in the order they are read at start
};

} // namespace tessary::localrelay
