/*
 * Ties the route families' in-memory records to the rows of the relay's database. The constructor
 * only registers, for each table, how a row is made from memory and how a record is taken from a
 * row or dropped; load() then fills the families, sets aside the rows they refuse, settles
 * transfers against their contents, and goes on to archives, deliveries and an older relay's
 * files. The same take functions serve the start and the putting back of a record after a refused
 * write, so they have to cope with empty memory and with a record already there. The registered
 * functions keep references to the families, which must outlive the store's use of them.
 */
#include "localrelay/relaytables.h"

#include "common/failure.h"
#include "common/statefile.h"
#include "localrelay/authroutes.h"
#include "localrelay/consoleroutes.h"
#include "localrelay/deliveryroutes.h"
#include "localrelay/deviceroutes.h"
#include "localrelay/relaylog.h"
#include "localrelay/historyroutes.h"
#include "localrelay/relayserver.h"
#include "localrelay/relaystate.h"
#include "localrelay/relaystore.h"
#include "localrelay/usageroutes.h"

#include <QDateTime>
#include <QFile>
#include <map>

namespace tessary::localrelay {
namespace {

// A row as the relay wrote it: a JSON object (anything else is no row of the relay's).
Json parsedRow(const QByteArray &bytes)
{
    // Bytes that do not parse, and JSON that is no object, come back as a null value, so the take
    // functions need no parse check of their own: the shape checks that follow turn it down.
    const Json parsed = tryParseJson(bytes);
    return parsed.is_object() ? parsed : Json();
}

// No value means that the record is gone, which the store hands to the writer as the removal of
// its row. A row function therefore returns nothing only for a record that memory no longer has.
template <typename Map>
std::optional<QByteArray> mapRow(const Map &records, const QString &id)
{
    const auto found = records.find(id);
    if (found == records.end())
        return std::nullopt;
    return compactJsonBytes(found->second);
}

// The counterpart of mapRow for families that look a record up by pointer: null stands for a
// record that is gone.
std::optional<QByteArray> bytes(const Json *record)
{
    if (!record)
        return std::nullopt;
    return compactJsonBytes(*record);
}

// An archive is put back whole with its owner's row, which changes with every change of
// its items: an item's own record has nothing to put back.
RelayStore::Restore withItsOwner()
{
    return [](const QString &, const std::optional<QByteArray> &) {};
}

} // namespace

// The object has to stay at its address while the store may still put records back: the take
// function of "selections" keeps `this`.
RelayTables::RelayTables(RelayStore &store, Families families)
    : _store(store)
    , _families(families)
{
    // Only the presence of a row here matters: importOlder() looks for the id "imported" and does
    // not read the time stored in it. No family holds the mark in memory, so after a refused write
    // there is nothing to put back. It is defined on the store directly, which keeps load() from
    // walking it.
    _store.define(QStringLiteral("meta"), [](const QString &) -> std::optional<QByteArray> {
        return compactJsonBytes(Json{{"at", QDateTime::currentSecsSinceEpoch()}});
    }, [](const QString &, const std::optional<QByteArray> &) {});
    // The order of these calls is the order in which load() takes the tables. Devices have to come
    // before jobs: a job's row that names no network has it looked up by its host device.
    defineAuth();
    defineDevices();
    defineConsole();
    defineUsage();
    defineTransfers();
    defineHistory();
    defineDelivery();
}

// A table's record that the database refused to change is put back as it holds it: taken
// again from its row in its place (a table whose records also hold a share is dropped
// first), or dropped when it has none.
void RelayTables::table(const QString &name, Row row, Take take, Drop drop, Replace replace,
                        std::function<bool(const QString &id)> held)
{
    // This list is what load() walks. Tables defined straight on the store (the mark, the
    // archives, the deliveries) are not in it and are read elsewhere, or not at all.
    _tables.push_back(Table{name, take, drop});
    // The functions are captured by value because the store calls them long after this call has
    // returned.
    _store.define(name, std::move(row), [take, drop, replace](const QString &id, const std::optional<QByteArray> &kept) {
        // With no row kept, dropping is all that happens. With DropFirst the old record gives up
        // its share before the kept one is taken; without that step the share would be counted for
        // both.
        if (!kept || replace == Replace::DropFirst)
            drop(id);
        // A kept row that the family refuses must not leave the changed record in memory, since
        // the database does not hold that change: the record goes instead.
        if (kept && !take(id, *kept))
            drop(id);
    }, std::move(held));
}

void RelayTables::defineAuth()
{
    AuthRoutes &auth = _families.auth;
    table(QStringLiteral("accounts"), [&auth](const QString &name) -> std::optional<QByteArray> {
        const auto found = auth._users.find(name);
        if (found == auth._users.end())
            return std::nullopt;
        const AuthRoutes::Account &account = found->second;
        Json row{{"salt", toStd(account.salt)}, {"hash", toStd(account.hash)}, {"network", toStd(account.network)}};
        // The member is written only when there is a user; a row without it is read back as an
        // account with an empty one.
        if (!account.user.isEmpty())
            row["user"] = toStd(account.user);
        return compactJsonBytes(row);
    }, [&auth](const QString &name, const QByteArray &body) {
        const Json record = parsedRow(body);
        if (name.isEmpty() || !jsonIsString(record, "salt") || !jsonIsString(record, "hash")
            || int(auth._users.size()) >= AuthRoutes::kAccounts)
            return false;
        auth._users[name] = AuthRoutes::Account{jsonString(record, "salt"), jsonString(record, "hash"),
                                                jsonString(record, "network"), jsonString(record, "user")};
        return true;
    }, [&auth](const QString &name) { auth._users.erase(name); });
    // Both tables keep records by token hash and differ only in the map and the shape check, so
    // one loop registers them. `records` refers to the family's own map, which is what the
    // functions capture, so they stay valid after the loop; `sessions` is copied for the same
    // reason.
    for (const char *kind : {"sessions", "renewals"}) {
        const bool sessions = std::string_view(kind) == "sessions";
        SessionRecords &records = sessions ? auth._sessions : auth._refreshTokens;
        table(QString::fromLatin1(kind), [&records](const QString &hash) { return mapRow(records, hash); },
              [&records, sessions](const QString &hash, const QByteArray &body) {
                  const Json record = parsedRow(body);
                  if (!(sessions ? AuthRoutes::sessionShape(record) : AuthRoutes::renewalShape(record)))
                      return false;
                  records.put(hash, record);
                  return true;
              },
              [&records](const QString &hash) { records.erase(hash); });
    }
    table(QStringLiteral("installations"), [&auth](const QString &device) -> std::optional<QByteArray> {
        const auto found = auth._installationKeys.find(device);
        if (found == auth._installationKeys.end())
            return std::nullopt;
        // The key is wrapped in an object, though it is the only value, because parsedRow()
        // accepts nothing but objects.
        return compactJsonBytes(Json{{"key", toStd(found->second)}});
    }, [&auth](const QString &device, const QByteArray &body) {
        const Json record = parsedRow(body);
        if (!jsonIsString(record, "key"))
            return false;
        auth._installationKeys[device] = jsonString(record, "key");
        return true;
    }, [&auth](const QString &device) { auth._installationKeys.erase(device); });
    table(QStringLiteral("sign_ins"), [&auth](const QString &id) { return mapRow(auth._remembered, id); },
          [&auth](const QString &id, const QByteArray &body) {
              // The record is not const so that it can be moved into the family once its shape is
              // checked.
              Json record = parsedRow(body);
              if (!jsonIsObject(record, "request") || !jsonIsObject(record, "context"))
                  return false;
              auth.keepPending(auth._remembered, id, std::move(record));
              return true;
          },
          [&auth](const QString &id) {
              // The record leaves through the family's own method, not by a plain erase from the
              // map, and an id that is not there is ignored: with DropFirst this also runs for a
              // record that may already have gone.
              const auto found = auth._remembered.find(id);
              if (found != auth._remembered.end())
                  auth.forgetRemembered(found);
          },
          Replace::DropFirst);
    table(QStringLiteral("installation_requests"), [&auth](const QString &id) { return mapRow(auth._installations, id); },
          [&auth](const QString &id, const QByteArray &body) {
              Json record = parsedRow(body);
              if (!jsonIsObject(record, "context"))
                  return false;
              auth.keepPending(auth._installations, id, std::move(record));
              return true;
          },
          [&auth](const QString &id) {
              // As for the sign-ins, an unknown id is ignored. The share given up is the one of
              // installation requests, so it has to be passed together with their map.
              const auto found = auth._installations.find(id);
              if (found != auth._installations.end())
                  auth.forgetPending(auth._installationShare, auth._installations, found);
          },
          Replace::DropFirst);
}

void RelayTables::defineDevices()
{
    DeviceRoutes &devices = _families.devices;
    table(QStringLiteral("devices"), [&devices](const QString &id) { return bytes(devices.device(id)); },
          [&devices](const QString &id, const QByteArray &body) {
              const Json record = parsedRow(body);
              // The row's id and the one inside the record must agree: a row "a" whose record says
              // "b" is refused, because later changes would be written under "b" and leave row "a"
              // behind.
              if (jsonString(record, "id") != id)
                  return false;
              // A known device is overwritten where it stands, so putting it back after a refused
              // write does not move it to the end of the list. At the start nothing is found and
              // the record is appended.
              if (Json *known = devices._devices.find(id))
                  *known = record;
              else
                  devices._devices.append(record);
              return true;
          },
          [&devices](const QString &id) { devices._devices.remove(id); });
    table(QStringLiteral("networks"), [&devices](const QString &network) -> std::optional<QByteArray> {
        const auto found = devices._names.find(network);
        if (found == devices._names.end())
            return std::nullopt;
        return compactJsonBytes(Json{{"name", toStd(found->second)}});
    }, [&devices](const QString &network, const QByteArray &body) {
        const Json row = parsedRow(body);
        if (!jsonIsString(row, "name"))
            return false;
        devices._names[network] = jsonString(row, "name");
        return true;
    }, [&devices](const QString &network) { devices._names.erase(network); });
    table(QStringLiteral("restored_grants"), [&devices](const QString &device) -> std::optional<QByteArray> {
        const auto found = devices._restoredGrants.find(device);
        if (found == devices._restoredGrants.end())
            return std::nullopt;
        // One row holds the grants of a device for its hosts, with the host as the member's name.
        // It starts as an object, not as null: a device with an empty set of grants is then
        // written as "{}", which the take function accepts.
        Json row = Json::object();
        for (const auto &[host, grant] : found->second)
            row[toStd(host)] = grant;
        return compactJsonBytes(row);
    }, [&devices](const QString &device, const QByteArray &body) {
        const Json row = parsedRow(body);
        if (!row.is_object())
            return false;
        auto &grants = devices._restoredGrants[device];
        // Grants in memory that the row does not have must go too, or a grant whose write was
        // refused would survive beside the kept ones.
        grants.clear();
        for (const auto &[host, grant] : row.items()) {
            // A single malformed grant is left out without refusing the row, so the device's other
            // grants are still taken.
            if (grant.is_object())
                grants[fromStd(host)] = grant;
        }
        return true;
    }, [&devices](const QString &device) { devices._restoredGrants.erase(device); });
}

void RelayTables::defineConsole()
{
    // Without a console its tables stay undefined: the store ignores changes named for them, and
    // load() leaves their rows untouched. The other optional families are treated in the same way.
    if (!_families.console)
        return;
    ConsoleRoutes &console = *_families.console;
    // A job's row also names who holds it (the user of the computer that posted it and its
    // network), so that its place in their shares outlives a restart.
    table(QStringLiteral("jobs"), [&console](const QString &id) -> std::optional<QByteArray> {
        const Json *job = console.job(id);
        if (!job)
            return std::nullopt;
        // A copy, because the two members added below belong to the row only and must not show up
        // in the live job.
        Json row = *job;
        const auto user = console._jobUsers.find(toStd(id));
        const auto network = console._jobNetworks.find(toStd(id));
        row["_user"] = toStd(user == console._jobUsers.end() ? QString() : user->second);
        row["_network"] = toStd(network == console._jobNetworks.end() ? QString() : network->second);
        return compactJsonBytes(row);
    }, [&console](const QString &id, const QByteArray &body) {
        Json job = parsedRow(body);
        // As with devices, a row filed under another id than its job's own is refused.
        if (jsonString(job, "id") != id)
            return false;
        // Rows of an older relay name no holder: their network is that of their host.
        if (jsonIsString(job, "_user"))
            console._jobUsers[toStd(id)] = jsonString(job, "_user");
        if (!jsonString(job, "_network").isEmpty())
            console._jobNetworks[toStd(id)] = jsonString(job, "_network");
        // The holders now live in the console's two maps; the job in memory is kept without them,
        // in the form the row function starts from.
        job.erase("_user");
        job.erase("_network");
        // This branch serves a job put back after a refused write. Counting the shares of the
        // whole list again is affordable there, while at the start jobs come through addJob()
        // below, without a full count for each.
        if (Json *known = console.job(id)) {
            *known = job;
            // Its holders may have changed: their shares are counted again.
            console.indexJobs();
        } else {
            // The maps are asked, not the row, so that holders known before are used as well.
            // Example: a row with no "_network" and host_id "h1", for a job whose network is not
            // in the map, gets whatever network the relay names for device "h1"; a missing user
            // becomes an empty one.
            const auto user = console._jobUsers.find(toStd(id));
            const auto network = console._jobNetworks.find(toStd(id));
            console.addJob(job, user == console._jobUsers.end() ? QString() : user->second,
                           network == console._jobNetworks.end() ? console._relay.networkOfDevice(jsonString(job, "host_id"))
                                                                 : network->second);
        }
        return true;
    }, [&console](const QString &id) {
        // The list is built anew without the job: the others are moved over in their order. An id
        // that is not there leaves the same list.
        Json kept = Json::array();
        for (Json &job : console._jobs) {
            if (jsonString(job, "id") != id)
                kept.push_back(std::move(job));
        }
        console._jobs = std::move(kept);
        console._jobUsers.erase(toStd(id));
        console._jobNetworks.erase(toStd(id));
        // Has to follow the replacement of the list and the erasing of the holders, as it counts
        // from what they hold now.
        console.indexJobs();
    });
    table(QStringLiteral("conversations"), [&console](const QString &id) { return mapRow(console._conversations, id); },
          [&console](const QString &id, const QByteArray &body) {
              const Json record = parsedRow(body);
              if (!record.is_object())
                  return false;
              console._conversations.put(id, record);
              return true;
          },
          [&console](const QString &id) { console._conversations.remove(id); });
    // An archive is many rows: it is read whole after the tables (loadArchives).
    archives(console._archive, QStringLiteral("archives"), QStringLiteral("archive_items"));
    table(QStringLiteral("selections"), [&console](const QString &network) -> std::optional<QByteArray> {
        // The three members are one record: `revision` is written as a number, and the take
        // function insists on that, while the two texts may be missing.
        const ConsoleRoutes::Selection *selection = console.selectionOf(network);
        if (!selection)
            return std::nullopt;
        return compactJsonBytes(Json{{"current", toStd(selection->current)}, {"revision", selection->revision},
                                     {"last", toStd(selection->last)}});
    }, [this, &console](const QString &network, const QByteArray &body) {
        // An older relay kept a selection under an empty network: no caller's network is
        // empty, so it is nobody's, and its row goes with the next write.
        if (network.isEmpty()) {
            // Returning true keeps load() from setting the row aside. The store only notes the
            // change here and asks for the row later, so the table being walked is not altered;
            // when this runs while a record is being put back, the store ignores the call.
            _store.changed(QStringLiteral("selections"), network);
            return true;
        }
        const Json record = parsedRow(body);
        const Json revision = jsonMember(record, "revision");
        // A row without a whole-number revision is refused before the map is touched, since the
        // lookup below would create an entry for the network.
        if (!revision.is_number_integer())
            return false;
        ConsoleRoutes::Selection &selection = console._selections[network];
        selection.current = jsonString(record, "current");
        selection.revision = revision.get<qint64>();
        selection.last = jsonString(record, "last");
        return true;
    }, [&console](const QString &network) { console._selections.erase(network); });
}

void RelayTables::defineUsage()
{
    if (!_families.usage)
        return;
    UsageRoutes &usage = *_families.usage;
    table(QStringLiteral("usage_rows"), [&usage](const QString &key) -> std::optional<QByteArray> {
        // The key is "<network>/<request id>", cut at the first slash: "n1/r/2" stands for network
        // "n1" and request "r/2". A key without a slash gives an index of -1, for which left()
        // returns the whole key; the lookup is then harmless and the test after it answers that
        // there is no row.
        const qsizetype slash = key.indexOf(QLatin1Char('/'));
        const auto found = usage._rows.find({key.left(slash), key.mid(slash + 1)});
        if (slash < 0 || found == usage._rows.end())
            return std::nullopt;
        const UsageRoutes::Row &row = found->second;
        Json kept{{"network", toStd(row.network)}, {"username", toStd(row.username)}, {"device", toStd(row.device)},
                  {"record", row.record}};
        if (!row.user.isEmpty())
            kept["user"] = toStd(row.user);
        return compactJsonBytes(kept);
    }, [&usage](const QString &key, const QByteArray &body) {
        const Json entry = parsedRow(body);
        // What is kept is the record that validRow() returns, not the one in the row. The key is
        // then built again from the network and that record's request id and must equal the row's
        // own, otherwise a later removal would look for another row.
        const std::optional<Json> row = UsageRoutes::validRow(jsonMember(entry, "record"));
        if (!row || !jsonIsString(entry, "network")
            || key != jsonString(entry, "network") + QLatin1Char('/') + jsonString(*row, "request_id"))
            return false;
        // The start time is also held outside the record as a number; a value of another type
        // counts as 0 and does not refuse the row.
        const Json started = (*row)["started_at"];
        UsageRoutes::Row held{*row, jsonString(entry, "network"), jsonString(entry, "username"),
                              jsonString(entry, "device"), started.is_number() ? started.get<double>() : 0,
                              jsonString(entry, "user")};
        usage.keepRow(held.network, jsonString(*row, "request_id"), held);
        usage.allRowsChanged();
        return true;
    }, [&usage](const QString &key) {
        const qsizetype slash = key.indexOf(QLatin1Char('/'));
        // The slash is tested before the lookup here, so a malformed key ends as "not found" and
        // erases nothing.
        const auto found = slash >= 0 ? usage._rows.find({key.left(slash), key.mid(slash + 1)}) : usage._rows.end();
        if (found != usage._rows.end())
            usage.eraseRow(found);
        usage.allRowsChanged();
    });
    table(QStringLiteral("usage_accounts"), [&usage](const QString &device) { return mapRow(usage._accounts, device); },
          [&usage](const QString &device, const QByteArray &body) {
              const Json account = parsedRow(body);
              if (!account.is_object())
                  return false;
              usage._accounts[device] = account;
              usage.allRowsChanged();
              return true;
          },
          [&usage](const QString &device) {
              usage._accounts.erase(device);
              usage.allRowsChanged();
          });
}

void RelayTables::defineTransfers()
{
    RelayServer &relay = _families.relay;
    RelayStore &store = _store;
    // One row carries two things kept apart in memory: the transfer and, if it has one, its
    // dictation. The content is not part of it and has its own table below.
    table(QStringLiteral("transfers"), [&relay](const QString &id) -> std::optional<QByteArray> {
        const auto found = relay.state().transfers.find(id);
        if (found == relay.state().transfers.end())
            return std::nullopt;
        Json row = Json{{"item", found->second.item}, {"network", toStd(found->second.network)},
                        {"created", found->second.created}, {"user", toStd(found->second.user)}};
        const auto dictation = relay.state().dictations.find(id);
        if (dictation != relay.state().dictations.end())
            row["dictation"] = dictation->second;
        return compactJsonBytes(row);
    }, [&relay](const QString &id, const QByteArray &body) {
        const Json row = parsedRow(body);
        const Json created = jsonMember(row, "created");
        if (!jsonIsObject(row, "item") || !created.is_number_integer())
            return false;
        RelayServer::State &state = relay.state();
        // Has to be asked before the next line, which creates the entry: asked after it, the
        // answer would be yes for a new transfer too, and its id would never enter the order.
        const bool known = state.transfers.count(id) > 0;
        RelayServer::Transfer &transfer = state.transfers[id];
        // Only the members the row carries are set. Content already in memory stays as it is,
        // because its own table decides about it.
        transfer.item = row["item"];
        transfer.network = jsonString(row, "network");
        transfer.created = created.get<qint64>();
        transfer.user = jsonString(row, "user");
        if (!known)
            state.transferOrder.push_back(id);
        // A row without a dictation also removes one from memory, so a dictation whose write was
        // refused does not stay after the transfer is put back.
        if (jsonIsObject(row, "dictation"))
            state.dictations[id] = row["dictation"];
        else
            state.dictations.erase(id);
        return true;
    }, [&relay](const QString &id) {
        RelayServer::State &state = relay.state();
        // The two maps and the order name the same transfers and have to change together;
        // settleContents() removes from the same three places.
        state.transfers.erase(id);
        state.dictations.erase(id);
        std::erase(state.transferOrder, id);
    });
    // Contents are written once, when uploaded, into the contents' file (see RelayWriter),
    // and read from it off the relay's thread when asked for after a restart. A transfer
    // whose content the relay does not hold (kept before a restart, or the transfer put
    // back as the database holds it after a refused write) has it in the file already, or
    // none: its content's record handed again is neither read nor written.
    table(QStringLiteral("transfer_contents"), [&relay](const QString &id) -> std::optional<QByteArray> {
        // A transfer that is gone yields no value, and so its content is removed from the
        // contents' file as well.
        const auto found = relay.state().transfers.find(id);
        if (found == relay.state().transfers.end())
            return std::nullopt;
        // The bytes go out as they are: this table alone holds raw content and not a JSON object,
        // which is why its take function does not parse anything.
        return found->second.content;
    }, [](const QString &, const QByteArray &) { return true; }, [&relay](const QString &id) {
        // Putting a content back means letting go of it: after a refused write the bytes leave
        // memory while the transfer itself stays. The content then counts as not held.
        const auto found = relay.state().transfers.find(id);
        if (found != relay.state().transfers.end())
            found->second.content.clear();
    }, Replace::DropFirst, [&relay](const QString &id) {
        // Three cases: a transfer that is gone counts as held, so that its row is asked for and
        // the removal is written; one with bytes in memory is held and written; one without bytes
        // is not held, and the store drops the change without asking for its row.
        const auto found = relay.state().transfers.find(id);
        return found == relay.state().transfers.end() || !found->second.content.isEmpty();
    });
    store.reader().setApart(relay.owner());
    // The lambda captures the store through the local reference, so it does not depend on this
    // object.
    relay.setKeptContent([&store](const QString &user, const QString &id, ContentReader::Done done) {
        return store.reader().read(user, id, std::move(done));
    });
}

void RelayTables::defineHistory()
{
    if (!_families.history)
        return;
    HistoryRoutes &history = *_families.history;
    // A catalogue item's row is "<host>/<thread>": device ids hold no "/".
    table(QStringLiteral("vscode_catalog"), [&history](const QString &key) -> std::optional<QByteArray> {
        // "h1/t7" is thread "t7" of host "h1". As with usage rows, a key without a slash passes
        // through the lookup and is turned away by the test that follows.
        const qsizetype slash = key.indexOf(QLatin1Char('/'));
        const auto host = history._hosts.find(key.left(slash));
        if (slash < 0 || host == history._hosts.end())
            return std::nullopt;
        const auto item = host->second.catalog.find(key.mid(slash + 1));
        if (item == host->second.catalog.end())
            return std::nullopt;
        // A host has no row of its own, so its user and network are repeated in the row of each of
        // its catalogue items; takeCatalogItem() gets them back from there.
        return compactJsonBytes(Json{{"item", item->second}, {"user", toStd(host->second.user)},
                                     {"network", toStd(host->second.network)}});
    }, [&history](const QString &key, const QByteArray &body) { return takeCatalogItem(history, key, body); },
          [&history](const QString &key) { dropCatalogItem(history, key); });
    // Flags and counters are written as such, and takeChat() reads them back with a default for
    // each that is missing, so a row with fewer members can still be taken.
    table(QStringLiteral("vscode_chats"), [&history](const QString &id) -> std::optional<QByteArray> {
        const auto found = history._chats.find(id);
        if (found == history._chats.end())
            return std::nullopt;
        const HistoryRoutes::Chat &chat = found->second;
        return compactJsonBytes(Json{{"host", toStd(chat.host)}, {"thread", toStd(chat.thread)}, {"state", toStd(chat.state)},
                                     {"requested", chat.requested}, {"revision", toStd(chat.revision)},
                                     {"error", toStd(chat.error)}, {"has_pending", chat.hasPending},
                                     {"pending_revision", chat.pendingRevision}, {"queued", chat.queued}});
    }, [&history](const QString &id, const QByteArray &body) { return takeChat(history, id, body); },
          [&history](const QString &id) { history._chats.erase(id); });
    archives(history._archive, QStringLiteral("vscode_archives"), QStringLiteral("vscode_items"));
}

// A change the database refused puts the archive back as the database holds it, and with
// it any archive the change let go to make room.
void RelayTables::archives(MessageArchive &archive, const QString &owners, const QString &items)
{
    RelayDatabase &database = _store.database();
    // Defined straight on the store because an owner's row is of use only together with its item
    // rows. `items` is copied into the lambda, since the caller's string is a temporary; the inner
    // function may refer to that copy while putBack() runs.
    _store.define(owners, [&archive](const QString &id) { return archive.ownerRow(id); },
                  [&archive, &database, items](const QString &id, const std::optional<QByteArray> &kept) {
                      archive.putBack(id, kept, [&database, &items](const QString &row) { return database.row(items, row); });
                  });
    _store.define(items, [&archive](const QString &id) { return archive.itemRow(id); }, withItsOwner());
}

bool RelayTables::takeCatalogItem(HistoryRoutes &history, const QString &key, const QByteArray &body)
{
    const Json row = parsedRow(body);
    const qsizetype slash = key.indexOf(QLatin1Char('/'));
    // A position below 1 covers both a missing slash and an empty host: "t7" gives -1 and "/t7"
    // gives 0. The check stands before the lookup below, which would create a host for a bad key.
    if (slash < 1 || !jsonIsObject(row, "item"))
        return false;
    HistoryRoutes::Host &host = history._hosts[key.left(slash)];
    const QString thread = key.mid(slash + 1);
    // The host's user and network come from the first item taken and are left alone while it has
    // items: the bytes counted so far are booked under them, and dropCatalogItem() takes them off
    // under the same names.
    if (host.order.empty()) {
        host.user = jsonString(row, "user");
        host.network = jsonString(row, "network");
    }
    // Asked before the item is stored, so a thread enters the order once however often its row is
    // taken.
    if (!host.catalog.count(thread))
        host.order.push_back(thread);
    host.catalog[thread] = row["item"];
    const qint64 bytes = qint64(compactJson(row["item"]).size());
    // Only the difference is booked. An item that grows from 300 to 500 bytes adds 200; a new one
    // finds 0 in `host.bytes` and adds its full 500. The new size must be stored after this line,
    // or the difference would be 0.
    history._catalogBytes.add(host.user, host.network, bytes - host.bytes[thread]);
    host.bytes[thread] = bytes;
    return true;
}

void RelayTables::dropCatalogItem(HistoryRoutes &history, const QString &key)
{
    const qsizetype slash = key.indexOf(QLatin1Char('/'));
    const auto host = history._hosts.find(key.left(slash));
    if (slash < 0 || host == history._hosts.end())
        return;
    const QString thread = key.mid(slash + 1);
    HistoryRoutes::Host &kept = host->second;
    // The size is taken off before its entry is erased. For a thread that is not there the lookup
    // creates a 0, which changes nothing and is erased by the next line.
    history._catalogBytes.add(kept.user, kept.network, -kept.bytes[thread]);
    kept.bytes.erase(thread);
    kept.catalog.erase(thread);
    // The host stays even when its last item goes. Its order is then empty, so the next item taken
    // names the user and network again.
    std::erase(kept.order, thread);
}

bool RelayTables::takeChat(HistoryRoutes &history, const QString &id, const QByteArray &body)
{
    const Json row = parsedRow(body);
    // Only the host and thread are required, because a chat cannot be placed without them; the
    // other members fall back to defaults.
    if (!jsonIsString(row, "host") || !jsonIsString(row, "thread"))
        return false;
    // A missing member or one that is no whole number reads as 0 and does not refuse the chat: 7
    // gives 7, while "7" and 1.5 give 0.
    const auto number = [&row](const char *name) {
        const Json value = jsonMember(row, name, Json(0));
        return value.is_number_integer() ? value.get<qint64>() : qint64(0);
    };
    HistoryRoutes::Chat chat;
    chat.host = jsonString(row, "host");
    chat.thread = jsonString(row, "thread");
    chat.state = jsonString(row, "state", QStringLiteral("not_loaded"));
    // An upload the restart cut off is asked for again.
    if (chat.state == QLatin1String("loading"))
        chat.state = QStringLiteral("queued");
    chat.requested = number("requested");
    chat.revision = jsonString(row, "revision");
    chat.error = jsonString(row, "error");
    chat.hasPending = jsonIsTrue(row, "has_pending");
    chat.pendingRevision = number("pending_revision");
    chat.queued = number("queued");
    history._chats[id] = chat;
    return true;
}

void RelayTables::defineDelivery()
{
    if (!_families.delivery)
        return;
    DeliveryRoutes &delivery = *_families.delivery;
    // Read whole after the jobs (loadDelivery); an entry whose change the database refused
    // waits as its row says, or goes when it has none.
    _store.define(QStringLiteral("deliveries"), [&delivery](const QString &key) { return delivery._outbox.row(key); },
                  [&delivery](const QString &key, const std::optional<QByteArray> &kept) { delivery._outbox.putBack(key, kept); });
}

// What waited for hosts waits again. A job still queued with nothing waiting for it (an
// older relay kept no such rows) may or may not have reached its host: it ends unconfirmed.
void RelayTables::loadDelivery()
{
    if (!_families.delivery)
        return;
    DeliveryRoutes &delivery = *_families.delivery;
    // Has to come before the loop below: with an empty outbox no job would have anything waiting
    // for it, and each queued one would be ended.
    delivery._outbox.load(_store.database().rows(QStringLiteral("deliveries")));
    if (!_families.console)
        return;
    for (Json &job : _families.console->_jobs) {
        // A queued job that an outbox entry still waits for keeps its state and will be delivered;
        // jobs in other states are not touched.
        if (jsonMember(job, "state") == Json("queued") && !delivery._outbox.waits(jsonText(job, "id")))
            delivery.endJob(job, "unknown", DeliveryRoutes::unconfirmedText());
    }
    // Said once after the loop, not for each job ended.
    _families.console->jobsChanged();
}

void RelayTables::loadArchives()
{
    // Owners and items are passed in one call because the archive is built from both; a family the
    // relay runs without has its tables left unread.
    RelayDatabase &database = _store.database();
    if (ConsoleRoutes *console = _families.console)
        console->_archive.load(database.rows(QStringLiteral("archives")), database.rows(QStringLiteral("archive_items")));
    if (HistoryRoutes *history = _families.history)
        history->_archive.load(database.rows(QStringLiteral("vscode_archives")), database.rows(QStringLiteral("vscode_items")));
}

// The families are empty before: a table's ids are its rows' own, each once, so a row is
// taken without looking for it among those taken before (which would make the start
// quadratic in what is kept).
void RelayTables::load(const QString &folder)
{
    RelayDatabase &database = _store.database();
    struct Refused
    {
        QString table;
        QString id;
    };
    // Refused rows are only collected during the walk. They are moved in the database after all
    // the tables have been read, so no table changes while its rows are being taken.
    std::vector<Refused> refused;
    for (const Table &each : _tables) {
        for (const auto &[id, body] : database.rows(each.name)) {
            if (!each.take(id, body))
                refused.push_back(Refused{each.name, id});
        }
    }
    // Needs the transfers in memory already: it compares them with the contents that are kept, and
    // with none taken every content would look like an orphan.
    settleContents();
    // What was read is held in its shares again; what has ended since goes.
    _families.auth.prune();
    for (const Refused &row : refused)
        setAside(row.table, row.id, QStringLiteral("не прочитана при запуске"));
    // Rows set aside at earlier starts are no longer in their tables, so the loop above cannot
    // meet them; their names are read from the aside table to stay taken now as well.
    for (const QString &name : database.asideOf(QStringLiteral("accounts")))
        _families.auth._setAside.insert(name);
    for (const QString &id : database.asideOf(QStringLiteral("devices")))
        _families.devices._setAside.insert(id);
    // The order matters. Deliveries are checked against the jobs taken above, and the older files
    // come last because RelayState::load() skips the devices that the database has already brought
    // in.
    loadArchives();
    loadDelivery();
    importOlder(folder);
}

// A relay stopped between a content and its transfer's row leaves one without the other:
// a content no uploaded transfer names is removed, and an uploaded transfer whose content
// is not kept whole goes, rather than being listed as ready and answered as missing.
void RelayTables::settleContents()
{
    RelayServer::State &state = _families.relay.state();
    const QString contents = QStringLiteral("transfer_contents");
    // A transfer counts as uploaded in any state but "uploading", a missing state included. The
    // content of a transfer still uploading is therefore an orphan after a restart, like that of a
    // transfer that is gone.
    const auto uploaded = [&state](const QString &id) {
        const auto found = state.transfers.find(id);
        return found != state.transfers.end() && jsonMember(found->second.item, "state") != Json("uploading");
    };
    std::map<QString, qint64> kept;
    std::vector<RelayDatabase::Change> orphans;
    // Only ids and lengths are read, not the contents, which may be megabytes each.
    for (const auto &[id, length] : _store.contents().lengths(contents)) {
        if (uploaded(id))
            kept.emplace(id, length);
        else
            orphans.push_back(RelayDatabase::Change{contents, id, std::nullopt});
    }
    // Written through the contents' own connection at once, not handed to the store: these
    // removals concern only the contents' file and no record in memory.
    _store.contents().write(orphans);
    // The ids are collected first because erasing from the map inside the loop would invalidate
    // its iterator.
    std::vector<QString> lost;
    for (const auto &[id, transfer] : state.transfers) {
        const Json size = jsonMember(transfer.item, "size");
        const auto found = kept.find(id);
        // The length has to match exactly. With a size of 10, a content of 10 bytes stays, while
        // one of 8 or none at all loses the transfer. A size that is 0, missing or no whole number
        // is not checked, so an empty file is not taken for a lost one.
        if (uploaded(id) && size.is_number_integer() && size.get<qint64>() > 0
            && (found == kept.end() || found->second != size.get<qint64>()))
            lost.push_back(id);
    }
    for (const QString &id : lost) {
        relayLog(QStringLiteral("передача «%1» без сохранённого содержимого удалена").arg(id));
        state.transfers.erase(id);
        state.dictations.erase(id);
        std::erase(state.transferOrder, id);
        // By the time the store asks for this row the transfer is out of memory, so the change is
        // written as the removal of the row.
        _store.changed(QStringLiteral("transfers"), id);
    }
}

// A row the relay cannot read back is kept where it can be looked at, and what it names
// stays taken: an account of another shape is not registered again over it.
void RelayTables::setAside(const QString &table, const QString &id, const QString &reason)
{
    relayLog(QStringLiteral("строка «%1» таблицы %2 %3: она отложена в таблицу aside").arg(id, table, reason));
    // The names are reserved in memory before the database is touched, so they are taken for this
    // run even if the move below fails. Only accounts and devices are reserved; rows of other
    // tables are merely moved.
    if (table == QLatin1String("accounts"))
        _families.auth._setAside.insert(id);
    if (table == QLatin1String("devices"))
        _families.devices._setAside.insert(id);
    // One row that cannot be moved must not stop the start, so the failure is logged and load()
    // goes on with the next refused row.
    try {
        _store.database().setAside(table, id, reason);
    } catch (const std::exception &failure) {
        // It stays where it is and is found again at the next start.
        relayLog(QStringLiteral("строка «%1» таблицы %2 не отложена: %3").arg(id, table, failureText(failure)));
    }
}

// What an older relay kept in files is taken in once: the rows and the mark that they were
// taken are one transaction, so a crash before it takes them again and one after it only
// puts the files aside.
void RelayTables::importOlder(const QString &folder)
{
    RelayState older(folder, _families.auth, _families.devices);
    const QString usageFile = folder + QStringLiteral("/usage-records.json");
    // Without a usage family the file is left where it is, since nobody would take in its records.
    const bool usage = _families.usage && StateFile::exists(usageFile);
    if (!StateFile::exists(older.file()) && !usage)
        return;
    // The mark decides whether the files are read. It is needed besides the files themselves
    // because a stop between the commit and the renaming leaves them in place although their
    // records are already in the database.
    if (!_store.database().row(QStringLiteral("meta"), QStringLiteral("imported"))) {
        older.load();
        if (usage)
            _families.usage->load();
        changedAll();
        // Named after the records and before the flush, with no return to the event loop in
        // between, so the mark goes into the same batch as they do.
        _store.changed(QStringLiteral("meta"), QStringLiteral("imported"));
        // If the write is refused the start ends here, with the files untouched and no mark kept,
        // and the next start takes them in again.
        if (!_store.flush())
            throw Failure(QStringLiteral("Не удалось перенести состояние локального сервера в базу ")
                          + _store.database().file());
    }
    older.putAside();
    // A damaged one was put aside by the reader already.
    if (usage && StateFile::exists(usageFile)) {
        // The name is chosen so that an earlier file set aside is not in the way: with ".imported"
        // taken, this one becomes ".imported-2".
        if (!QFile::rename(usageFile, RelayState::asideOf(usageFile)))
            throw Failure(QStringLiteral("Не удалось отложить файл учёта: ") + usageFile);
    }
}

// Every record of the families, as changed: all of it is written with the next flush.
void RelayTables::changedAll()
{
    const AuthRoutes &auth = _families.auth;
    // Serves the maps whose key is the row's id. Devices and jobs carry their id inside the
    // record, and usage rows have a key of two parts, so those are walked separately. A record the
    // store has already noted is not listed twice.
    const auto each = [this](const char *table, const auto &records) {
        for (const auto &entry : records)
            _store.changed(QString::fromLatin1(table), entry.first);
    };
    each("accounts", auth._users);
    each("sessions", auth._sessions);
    each("renewals", auth._refreshTokens);
    each("installations", auth._installationKeys);
    each("sign_ins", auth._remembered);
    each("installation_requests", auth._installations);
    for (const Json &record : _families.devices.devices())
        _store.changed(QStringLiteral("devices"), jsonString(record, "id"));
    if (ConsoleRoutes *console = _families.console) {
        for (const Json &job : console->_jobs)
            _store.changed(QStringLiteral("jobs"), jsonString(job, "id"));
        each("conversations", console->_conversations);
        each("selections", console->_selections);
    }
    if (UsageRoutes *usage = _families.usage) {
        // The two parts are joined as defineUsage() splits them: {"n1", "r2"} becomes "n1/r2".
        // Another form would make the row function find nothing, and the record would be written
        // as gone.
        for (const auto &[key, row] : usage->_rows)
            _store.changed(QStringLiteral("usage_rows"), key.first + QLatin1Char('/') + key.second);
        each("usage_accounts", usage->_accounts);
    }
    // Only the transfers' rows are named, not their contents: settleContents() has just matched
    // those with the contents' file, so they need no second write.
    each("transfers", _families.relay.state().transfers);
}

} // namespace tessary::localrelay
