#include "localrelay/relaytables.h"

#include "common/failure.h"
#include "common/statefile.h"
#include "localrelay/authroutes.h"
#include "localrelay/consoleroutes.h"
#include "localrelay/deliveryroutes.h"
#include "localrelay/deviceroutes.h"
#include "localrelay/historyroutes.h"
#include "localrelay/relayserver.h"
#include "localrelay/relaystate.h"
#include "localrelay/relaystore.h"
#include "localrelay/usageroutes.h"

#include <QDateTime>
#include <QFile>

namespace tessary::localrelay {
namespace {

// A row as the relay wrote it; anything else (the file was changed by hand) is passed over.
Json parsedRow(const QByteArray &bytes)
{
    const Json parsed = tryParseJson(bytes);
    return parsed.is_object() ? parsed : Json();
}

template <typename Map>
std::optional<QByteArray> mapRow(const Map &records, const QString &id)
{
    const auto found = records.find(id);
    if (found == records.end())
        return std::nullopt;
    return compactJsonBytes(found->second);
}

} // namespace

RelayTables::RelayTables(RelayStore &store, Families families)
    : _store(store)
    , _families(families)
{
    define();
}

std::optional<QByteArray> RelayTables::bytes(const Json *record)
{
    if (!record)
        return std::nullopt;
    return compactJsonBytes(*record);
}

void RelayTables::define()
{
    _store.define(QStringLiteral("meta"), [](const QString &) -> std::optional<QByteArray> {
        return compactJsonBytes(Json{{"at", QDateTime::currentSecsSinceEpoch()}});
    });
    defineAuth();
    DeviceRoutes &devices = _families.devices;
    _store.define(QStringLiteral("devices"), [&devices](const QString &id) { return bytes(devices.device(id)); });
    _store.define(QStringLiteral("networks"), [&devices](const QString &network) -> std::optional<QByteArray> {
        const auto found = devices._names.find(network);
        if (found == devices._names.end())
            return std::nullopt;
        return compactJsonBytes(Json{{"name", toStd(found->second)}});
    });
    _store.define(QStringLiteral("restored_grants"), [&devices](const QString &device) -> std::optional<QByteArray> {
        const auto found = devices._restoredGrants.find(device);
        if (found == devices._restoredGrants.end())
            return std::nullopt;
        Json row = Json::object();
        for (const auto &[host, grant] : found->second)
            row[toStd(host)] = grant;
        return compactJsonBytes(row);
    });
    defineConsole();
    defineUsage();
    defineTransfers();
    defineHistory();
    defineDelivery();
}

void RelayTables::defineAuth()
{
    AuthRoutes &auth = _families.auth;
    _store.define(QStringLiteral("accounts"), [&auth](const QString &name) -> std::optional<QByteArray> {
        const auto found = auth._users.find(name);
        if (found == auth._users.end())
            return std::nullopt;
        const AuthRoutes::Account &account = found->second;
        return compactJsonBytes(Json{{"salt", toStd(account.salt)}, {"hash", toStd(account.hash)},
                                     {"network", toStd(account.network)}});
    });
    _store.define(QStringLiteral("sessions"), [&auth](const QString &hash) { return mapRow(auth._sessions, hash); });
    _store.define(QStringLiteral("renewals"), [&auth](const QString &hash) { return mapRow(auth._refreshTokens, hash); });
    _store.define(QStringLiteral("installations"), [&auth](const QString &device) -> std::optional<QByteArray> {
        const auto found = auth.installationKeys.find(device);
        if (found == auth.installationKeys.end())
            return std::nullopt;
        return compactJsonBytes(Json{{"key", toStd(found->second)}});
    });
    _store.define(QStringLiteral("sign_ins"), [&auth](const QString &id) -> std::optional<QByteArray> {
        const auto found = auth.remembered.find(id);
        if (found == auth.remembered.end())
            return std::nullopt;
        // What a recording relay adds for its tests (the session itself) is never kept.
        Json record = found->second;
        record.erase("session");
        return compactJsonBytes(record);
    });
    _store.define(QStringLiteral("installation_requests"),
                  [&auth](const QString &id) { return mapRow(auth._installations, id); });
}

void RelayTables::defineConsole()
{
    if (!_families.console)
        return;
    ConsoleRoutes &console = *_families.console;
    const AuthRoutes &auth = _families.auth;
    // A job's row also names who holds it (the user of the computer that posted it and its
    // network), so that its place in their shares outlives a restart.
    _store.define(QStringLiteral("jobs"), [&console](const QString &id) -> std::optional<QByteArray> {
        const Json *job = console.job(id);
        if (!job)
            return std::nullopt;
        Json row = *job;
        const auto user = console._jobUsers.find(toStd(id));
        const auto network = console._jobNetworks.find(toStd(id));
        row["_user"] = toStd(user == console._jobUsers.end() ? QString() : user->second);
        row["_network"] = toStd(network == console._jobNetworks.end() ? QString() : network->second);
        return compactJsonBytes(row);
    });
    _store.define(QStringLiteral("conversations"),
                  [&console](const QString &id) { return mapRow(console.conversations, id); });
    _store.define(QStringLiteral("archives"), [&console](const QString &id) { return console._archive.ownerRow(id); });
    _store.define(QStringLiteral("archive_items"), [&console](const QString &id) { return console._archive.itemRow(id); });
    _store.define(QStringLiteral("selections"), [&console, &auth](const QString &network) -> std::optional<QByteArray> {
        if (network == auth.network)
            return compactJsonBytes(Json{{"current", toStd(console.current)}, {"revision", console.revision},
                                         {"last", toStd(console._lastSelection)}});
        const auto found = console._selections.find(network);
        if (found == console._selections.end())
            return std::nullopt;
        return compactJsonBytes(Json{{"current", toStd(found->second.current)}, {"revision", found->second.revision},
                                     {"last", toStd(found->second.last)}});
    });
}

void RelayTables::defineUsage()
{
    if (!_families.usage)
        return;
    UsageRoutes &usage = *_families.usage;
    _store.define(QStringLiteral("usage_rows"), [&usage](const QString &key) -> std::optional<QByteArray> {
        const qsizetype slash = key.indexOf(QLatin1Char('/'));
        const auto found = usage._rows.find({key.left(slash), key.mid(slash + 1)});
        if (slash < 0 || found == usage._rows.end())
            return std::nullopt;
        const UsageRoutes::Row &row = found->second;
        return compactJsonBytes(Json{{"network", toStd(row.network)}, {"username", toStd(row.username)},
                                     {"device", toStd(row.device)}, {"record", row.record}});
    });
    _store.define(QStringLiteral("usage_accounts"), [&usage](const QString &device) { return mapRow(usage._accounts, device); });
}

void RelayTables::defineTransfers()
{
    RelayServer &relay = _families.relay;
    RelayStore &store = _store;
    _store.define(QStringLiteral("transfers"), [&relay](const QString &id) -> std::optional<QByteArray> {
        const auto found = relay.state().transfers.find(id);
        if (found == relay.state().transfers.end())
            return std::nullopt;
        Json row = Json{{"item", found->second.item}, {"network", toStd(found->second.network)},
                        {"created", found->second.created}, {"user", toStd(found->second.user)}};
        const auto dictation = relay.state().dictations.find(id);
        if (dictation != relay.state().dictations.end())
            row["dictation"] = dictation->second;
        return compactJsonBytes(row);
    });
    // Contents are written once, when uploaded; one the relay no longer holds in memory
    // (kept before a restart) stays as it was kept.
    _store.define(QStringLiteral("transfer_contents"), [&relay, &store](const QString &id) -> std::optional<QByteArray> {
        const auto found = relay.state().transfers.find(id);
        if (found == relay.state().transfers.end())
            return std::nullopt;
        if (found->second.content.isEmpty())
            return store.database().row(QStringLiteral("transfer_contents"), id);
        return found->second.content;
    });
    relay.setKeptContent([&store](const QString &id) {
        return store.database().row(QStringLiteral("transfer_contents"), id).value_or(QByteArray());
    });
}

void RelayTables::defineHistory()
{
    if (!_families.history)
        return;
    HistoryRoutes &history = *_families.history;
    // A catalogue item's row is "<host>/<thread>": device ids hold no "/".
    _store.define(QStringLiteral("vscode_catalog"), [&history](const QString &key) -> std::optional<QByteArray> {
        const qsizetype slash = key.indexOf(QLatin1Char('/'));
        const auto host = history._hosts.find(key.left(slash));
        if (slash < 0 || host == history._hosts.end())
            return std::nullopt;
        const auto item = host->second.catalog.find(key.mid(slash + 1));
        if (item == host->second.catalog.end())
            return std::nullopt;
        return compactJsonBytes(Json{{"item", item->second}, {"user", toStd(host->second.user)},
                                     {"network", toStd(host->second.network)}});
    });
    _store.define(QStringLiteral("vscode_chats"), [&history](const QString &id) -> std::optional<QByteArray> {
        const auto found = history._chats.find(id);
        if (found == history._chats.end())
            return std::nullopt;
        const HistoryRoutes::Chat &chat = found->second;
        return compactJsonBytes(Json{{"host", toStd(chat.host)}, {"thread", toStd(chat.thread)}, {"state", toStd(chat.state)},
                                     {"requested", chat.requested}, {"revision", toStd(chat.revision)},
                                     {"error", toStd(chat.error)}, {"has_pending", chat.hasPending},
                                     {"pending_revision", chat.pendingRevision}, {"queued", chat.queued}});
    });
    _store.define(QStringLiteral("vscode_archives"), [&history](const QString &id) { return history._archive.ownerRow(id); });
    _store.define(QStringLiteral("vscode_items"), [&history](const QString &id) { return history._archive.itemRow(id); });
}

void RelayTables::defineDelivery()
{
    if (!_families.delivery)
        return;
    DeliveryRoutes &delivery = *_families.delivery;
    _store.define(QStringLiteral("deliveries"), [&delivery](const QString &key) { return delivery._outbox.row(key); });
}

// What waited for hosts waits again. A job still queued with nothing waiting for it (an
// older relay kept no such rows) may or may not have reached its host: it ends unconfirmed.
void RelayTables::loadDelivery()
{
    if (!_families.delivery)
        return;
    DeliveryRoutes &delivery = *_families.delivery;
    delivery._outbox.load(_store.database().rows(QStringLiteral("deliveries")));
    if (!_families.console)
        return;
    for (Json &job : _families.console->jobs) {
        if (jsonMember(job, "state") == Json("queued") && !delivery._outbox.waits(jsonText(job, "id")))
            delivery.endJob(job, "unknown", DeliveryRoutes::unconfirmedText());
    }
}

void RelayTables::loadHistory()
{
    if (!_families.history)
        return;
    RelayDatabase &database = _store.database();
    HistoryRoutes &history = *_families.history;
    for (const auto &[key, body] : database.rows(QStringLiteral("vscode_catalog"))) {
        const Json row = parsedRow(body);
        const qsizetype slash = key.indexOf(QLatin1Char('/'));
        if (slash < 1 || !jsonIsObject(row, "item"))
            continue;
        HistoryRoutes::Host &host = history._hosts[key.left(slash)];
        const QString thread = key.mid(slash + 1);
        if (host.order.empty()) {
            host.user = jsonString(row, "user");
            host.network = jsonString(row, "network");
        }
        if (!host.catalog.count(thread))
            host.order.push_back(thread);
        host.catalog[thread] = row["item"];
        const qint64 bytes = qint64(compactJson(row["item"]).size());
        history._catalogBytes.add(host.user, host.network, bytes - host.bytes[thread]);
        host.bytes[thread] = bytes;
    }
    for (const auto &[id, body] : database.rows(QStringLiteral("vscode_chats"))) {
        const Json row = parsedRow(body);
        if (!jsonIsString(row, "host") || !jsonIsString(row, "thread"))
            continue;
        HistoryRoutes::Chat chat;
        chat.host = jsonString(row, "host");
        chat.thread = jsonString(row, "thread");
        chat.state = jsonString(row, "state", QStringLiteral("not_loaded"));
        // An upload the restart cut off is asked for again.
        if (chat.state == QLatin1String("loading"))
            chat.state = QStringLiteral("queued");
        chat.requested = jsonMember(row, "requested", Json(0)).is_number_integer() ? row["requested"].get<qint64>() : 0;
        chat.revision = jsonString(row, "revision");
        chat.error = jsonString(row, "error");
        chat.hasPending = jsonIsTrue(row, "has_pending");
        chat.pendingRevision = jsonMember(row, "pending_revision", Json(0)).is_number_integer() ? row["pending_revision"].get<qint64>() : 0;
        chat.queued = jsonMember(row, "queued", Json(0)).is_number_integer() ? row["queued"].get<qint64>() : 0;
        history._chats[id] = chat;
    }
    history._archive.load(database.rows(QStringLiteral("vscode_archives")), database.rows(QStringLiteral("vscode_items")));
}

// The families are empty before: a table's ids are its rows' own, each once, so a row is
// taken without looking for it among those taken before (which would make the start
// quadratic in what is kept).
void RelayTables::load(const QString &folder)
{
    loadAuth();
    for (const auto &[id, body] : _store.database().rows(QStringLiteral("devices"))) {
        const Json record = parsedRow(body);
        if (jsonString(record, "id") == id)
            _families.devices.devices.push_back(record);
    }
    for (const auto &[network, body] : _store.database().rows(QStringLiteral("networks"))) {
        const Json row = parsedRow(body);
        if (jsonIsString(row, "name"))
            _families.devices._names[network] = jsonString(row, "name");
    }
    for (const auto &[device, body] : _store.database().rows(QStringLiteral("restored_grants"))) {
        const Json row = parsedRow(body);
        for (const auto &[host, grant] : row.items()) {
            if (grant.is_object())
                _families.devices._restoredGrants[device][fromStd(host)] = grant;
        }
    }
    loadConsole();
    loadUsage();
    loadTransfers();
    loadHistory();
    loadDelivery();
    importOlder(folder);
}

void RelayTables::loadAuth()
{
    RelayDatabase &database = _store.database();
    AuthRoutes &auth = _families.auth;
    // In the form the relay's state file had, so that one reader checks both.
    Json state = Json::object();
    Json users = Json::array();
    for (const auto &[name, body] : database.rows(QStringLiteral("accounts"))) {
        Json record = parsedRow(body);
        record["name"] = toStd(name);
        users.push_back(record);
    }
    state["users"] = users;
    for (const char *table : {"sessions", "renewals"}) {
        Json records = Json::array();
        for (const auto &[hash, body] : database.rows(QString::fromLatin1(table))) {
            Json record = parsedRow(body);
            record["hash"] = toStd(hash);
            records.push_back(record);
        }
        state[std::string(table) == "sessions" ? "sessions" : "refresh"] = records;
    }
    Json installations = Json::array();
    for (const auto &[device, body] : database.rows(QStringLiteral("installations")))
        installations.push_back(Json{{"device", toStd(device)}, {"key", parsedRow(body)["key"]}});
    state["installations"] = installations;
    auth.importState(state);
    for (const auto &[id, body] : database.rows(QStringLiteral("sign_ins"))) {
        const Json record = parsedRow(body);
        if (record.is_object())
            auth.remembered[id] = record;
    }
    for (const auto &[id, body] : database.rows(QStringLiteral("installation_requests"))) {
        const Json record = parsedRow(body);
        if (record.is_object())
            auth._installations[id] = record;
    }
    auth.holdLoaded();
    auth.prune();
}

void RelayTables::loadConsole()
{
    if (!_families.console)
        return;
    RelayDatabase &database = _store.database();
    ConsoleRoutes &console = *_families.console;
    for (const auto &[id, body] : database.rows(QStringLiteral("jobs"))) {
        Json job = parsedRow(body);
        if (jsonString(job, "id") != id)
            continue;
        // Rows of an older relay name no holder: their network is that of their host.
        if (jsonIsString(job, "_user"))
            console._jobUsers[toStd(id)] = jsonString(job, "_user");
        if (!jsonString(job, "_network").isEmpty())
            console._jobNetworks[toStd(id)] = jsonString(job, "_network");
        job.erase("_user");
        job.erase("_network");
        console.jobs.push_back(job);
    }
    for (const auto &[id, body] : database.rows(QStringLiteral("conversations"))) {
        const Json record = parsedRow(body);
        if (record.is_object())
            console.conversations.put(id, record);
    }
    console._archive.load(database.rows(QStringLiteral("archives")), database.rows(QStringLiteral("archive_items")));
    for (const auto &[network, body] : database.rows(QStringLiteral("selections"))) {
        const Json record = parsedRow(body);
        const Json revision = jsonMember(record, "revision");
        if (!revision.is_number_integer())
            continue;
        if (network == _families.auth.network) {
            console.current = jsonString(record, "current");
            console.revision = revision.get<qint64>();
            console._lastSelection = jsonString(record, "last");
        } else {
            ConsoleRoutes::OwnSelection &own = console._selections[network];
            own.current = jsonString(record, "current");
            own.revision = revision.get<qint64>();
            own.last = jsonString(record, "last");
        }
    }
}

void RelayTables::loadUsage()
{
    if (!_families.usage)
        return;
    RelayDatabase &database = _store.database();
    UsageRoutes &usage = *_families.usage;
    for (const auto &[key, body] : database.rows(QStringLiteral("usage_rows"))) {
        const Json entry = parsedRow(body);
        const std::optional<Json> row = UsageRoutes::validRow(jsonMember(entry, "record"));
        if (!row || !jsonIsString(entry, "network"))
            continue;
        const Json started = (*row)["started_at"];
        UsageRoutes::Row held{*row, jsonString(entry, "network"), jsonString(entry, "username"),
                              jsonString(entry, "device"), started.is_number() ? started.get<double>() : 0};
        usage._rows[{held.network, jsonString(*row, "request_id")}] = held;
    }
    for (const auto &[device, body] : database.rows(QStringLiteral("usage_accounts"))) {
        const Json account = parsedRow(body);
        if (account.is_object())
            usage._accounts[device] = account;
    }
}

void RelayTables::loadTransfers()
{
    RelayServer::State &state = _families.relay.state();
    for (const auto &[id, body] : _store.database().rows(QStringLiteral("transfers"))) {
        const Json row = parsedRow(body);
        const Json created = jsonMember(row, "created");
        if (!jsonIsObject(row, "item") || !created.is_number_integer())
            continue;
        state.transfers[id] = RelayServer::Transfer{row["item"], QByteArray(), jsonString(row, "network"),
                                                    created.get<qint64>(), jsonString(row, "user")};
        state.transferOrder.push_back(id);
        if (jsonIsObject(row, "dictation"))
            state.dictations[id] = row["dictation"];
    }
}

// What an older relay kept in files is taken in once: the rows and the mark that they were
// taken are one transaction, so a crash before it takes them again and one after it only
// puts the files aside.
void RelayTables::importOlder(const QString &folder)
{
    RelayState older(folder, _families.auth, _families.devices);
    const QString usageFile = folder + QStringLiteral("/usage-records.json");
    const bool usage = _families.usage && StateFile::exists(usageFile);
    if (!StateFile::exists(older.file()) && !usage)
        return;
    if (!_store.database().row(QStringLiteral("meta"), QStringLiteral("imported"))) {
        older.load();
        if (usage)
            _families.usage->load();
        changedAll();
        _store.changed(QStringLiteral("meta"), QStringLiteral("imported"));
        if (!_store.flush())
            throw Failure(QStringLiteral("Не удалось перенести состояние локального сервера в базу ")
                          + _store.database().file());
    }
    older.putAside();
    // A damaged one was put aside by the reader already.
    if (usage && StateFile::exists(usageFile)) {
        if (!QFile::rename(usageFile, RelayState::asideOf(usageFile)))
            throw Failure(QStringLiteral("Не удалось отложить файл учёта: ") + usageFile);
    }
}

// Every record of the families, as changed: all of it is written with the next flush.
void RelayTables::changedAll()
{
    const AuthRoutes &auth = _families.auth;
    const auto each = [this](const char *table, const auto &records) {
        for (const auto &entry : records)
            _store.changed(QString::fromLatin1(table), entry.first);
    };
    each("accounts", auth._users);
    each("sessions", auth._sessions);
    each("renewals", auth._refreshTokens);
    each("installations", auth.installationKeys);
    each("sign_ins", auth.remembered);
    each("installation_requests", auth._installations);
    for (const Json &record : std::as_const(_families.devices.devices))
        _store.changed(QStringLiteral("devices"), jsonString(record, "id"));
    if (ConsoleRoutes *console = _families.console) {
        for (const Json &job : console->jobs)
            _store.changed(QStringLiteral("jobs"), jsonString(job, "id"));
        each("conversations", console->conversations);
        each("selections", console->_selections);
        _store.changed(QStringLiteral("selections"), auth.network);
    }
    if (UsageRoutes *usage = _families.usage) {
        for (const auto &[key, row] : usage->_rows)
            _store.changed(QStringLiteral("usage_rows"), key.first + QLatin1Char('/') + key.second);
        each("usage_accounts", usage->_accounts);
    }
    each("transfers", _families.relay.state().transfers);
}

} // namespace tessary::localrelay
