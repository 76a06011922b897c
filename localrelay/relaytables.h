#pragma once

#include "common/json.h"

#include <QByteArray>
#include <QString>
#include <optional>

namespace tessary::localrelay {

class AuthRoutes;
class ConsoleRoutes;
class DeliveryRoutes;
class DeviceRoutes;
class HistoryRoutes;
class RelayServer;
class RelayStore;
class UsageRoutes;

// Which of the families' records are kept, and as which rows of the relay's database
// (RelayStore): accounts, sessions, renewals and bound installation keys, devices (with
// when each was last seen), networks' names and the grants restored for devices, sign-ins
// under way (remembered and installation ones), usage rows and agent accounts, jobs and
// what waits to be delivered to hosts, conversations and each network's current one with
// their archives, VS Code catalogues, chats and archives, transfers with their dictations
// and contents. At start the families are filled from the database; files an older relay
// kept ("relay-state.json", "usage-records.json") are taken in once, in the same
// transaction that marks them taken, and then put aside.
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
    void define();
    void defineAuth();
    void defineConsole();
    void defineUsage();
    void defineTransfers();
    void defineHistory();
    void defineDelivery();
    void loadAuth();
    void loadConsole();
    void loadUsage();
    void loadTransfers();
    void loadHistory();
    void loadDelivery();
    void importOlder(const QString &folder);
    void changedAll();
    static std::optional<QByteArray> bytes(const Json *record);

    RelayStore &_store;
    Families _families;
};

} // namespace tessary::localrelay
