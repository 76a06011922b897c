#include "localrelay/hostoutbox.h"

#include "localrelay/jsoncost.h"
#include "localrelay/relayserver.h"

#include <QDateTime>
#include <algorithm>

namespace tessary::localrelay {
namespace {

qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

bool oneShot(const QString &kind)
{
    return kind == QLatin1String("stop") || kind == QLatin1String("approval");
}

} // namespace

HostOutbox::HostOutbox(RelayServer &relay, DeviceOf deviceOf, QObject *parent)
    : QObject(parent)
    , _relay(relay)
    , _deviceOf(std::move(deviceOf))
{
    connect(&relay, &RelayServer::bridgeOpened, this, &HostOutbox::channelsChanged);
    connect(&relay, &RelayServer::bridgeClosed, this, &HostOutbox::channelsChanged);
    connect(&relay, &RelayServer::bridgeMessageFrom, this, &HostOutbox::hostSaid);
    _sweep.setInterval(1000);
    connect(&_sweep, &QTimer::timeout, this, &HostOutbox::sweep);
    _sweep.start();
    _shares.setApart(relay.owner());
}

// A frame that carries a signed envelope is admitted by its host only until the envelope
// expires; a frame without one gets two minutes.
qint64 HostOutbox::deadlineOf(const Json &frame, qint64 now)
{
    qint64 deadline = now + kDefaultLifeMs;
    const Json security = jsonMember(frame, "security");
    if (security.is_string()) {
        const Json envelope = relayJson(QByteArray::fromStdString(security.get<std::string>()));
        const Json request = jsonMember(envelope, "request");
        const Json command = request.is_object() ? jsonMember(request, "command") : Json();
        const Json body = command.is_object() ? jsonMember(command, "body") : Json();
        if (body.is_string()) {
            const Json signedBody = relayJson(QByteArray::fromBase64(QByteArray::fromStdString(body.get<std::string>())));
            const Json expires = jsonMember(signedBody, "expires");
            if (expires.is_number_integer())
                deadline = expires.get<qint64>() * 1000;
        }
    }
    return std::clamp(deadline, now, now + kLongestLifeMs);
}

bool HostOutbox::put(Entry entry)
{
    entry.cost = JsonCost::of(entry.frame);
    if (entry.account.isEmpty())
        entry.account = _relay.networkOfDevice(entry.host);
    if (entry.user.isEmpty())
        entry.user = _relay.asking();
    const auto bytes = _bytesPerHost.find(entry.host);
    const qint64 held = bytes == _bytesPerHost.end() ? 0 : bytes->second;
    if (_perHost[entry.host] >= kPerHost || held + entry.cost > kBytesPerHost
        || !_shares.fits(entry.user, entry.account, entry.cost)) {
        if (_perHost[entry.host] == 0)
            _perHost.erase(entry.host);
        return false;
    }
    const quint64 order = ++_next;
    if (const auto old = _byKey.find(entry.key); old != _byKey.end())
        remove(old->second);
    _byKey[entry.key] = order;
    ++_perHost[entry.host];
    _bytesPerHost[entry.host] += entry.cost;
    _shares.add(entry.user, entry.account, entry.cost);
    const QString host = entry.host;
    _entries[order] = std::move(entry);
    if (_entries[order].kept)
        _relay.changed("deliveries", fromStd(_entries[order].key));
    if (_settled.count(host)) {
        Entry &queued = _entries[order];
        send(queued);
        queued.sent = true;
        if (oneShot(queued.kind))
            remove(order);
        else if (queued.kept)
            _relay.changed("deliveries", fromStd(queued.key));
    }
    return true;
}

void HostOutbox::acknowledged(const QString &host, const std::string &key)
{
    const auto found = _byKey.find(key);
    if (found != _byKey.end() && _entries[found->second].host == host)
        remove(found->second);
}

void HostOutbox::settled(const QString &host)
{
    if (!_settling.erase(host))
        return;
    _settled.insert(host);
    flush(host, true);
}

void HostOutbox::send(const Entry &entry)
{
    const QString host = entry.host;
    _relay.sendToBridgeOf(entry.frame, [this, host](const QString &token) { return _deviceOf(token) == host; });
}

// On a new channel everything of the host goes again, in order: what was sent on the old
// one may never have arrived.
void HostOutbox::flush(const QString &host, bool again)
{
    std::vector<quint64> done;
    for (auto &[order, entry] : _entries) {
        if (entry.host != host || (entry.sent && !again))
            continue;
        send(entry);
        if (oneShot(entry.kind)) {
            done.push_back(order);
            continue;
        }
        if (!entry.sent && entry.kept)
            _relay.changed("deliveries", fromStd(entry.key));
        entry.sent = true;
    }
    for (const quint64 order : done)
        remove(order);
}

void HostOutbox::remove(quint64 order)
{
    const auto found = _entries.find(order);
    if (found == _entries.end())
        return;
    _byKey.erase(found->second.key);
    if (--_perHost[found->second.host] <= 0)
        _perHost.erase(found->second.host);
    if ((_bytesPerHost[found->second.host] -= found->second.cost) <= 0)
        _bytesPerHost.erase(found->second.host);
    _shares.give(found->second.user, found->second.account, found->second.cost);
    if (found->second.kept)
        _relay.changed("deliveries", fromStd(found->second.key));
    _entries.erase(found);
}

// A host's channel that opens (its token shows one more open channel) waits to be settled;
// a host without any open channel is neither settling nor settled.
void HostOutbox::channelsChanged()
{
    std::map<QString, int> now;
    for (const QString &token : _relay.bridgeTokens())
        ++now[token];
    std::set<QString> open;
    for (const auto &[token, count] : now) {
        const QString host = _deviceOf(token);
        if (host.isEmpty())
            continue;
        open.insert(host);
        const auto before = _channels.find(token);
        if (before == _channels.end() || before->second < count) {
            _settled.erase(host);
            _settling[host] = nowMs();
        }
    }
    _channels = std::move(now);
    std::erase_if(_settled, [&open](const QString &host) { return !open.count(host); });
    std::erase_if(_settling, [&open](const auto &entry) { return !open.count(entry.first); });
}

void HostOutbox::hostSaid(const QString &token, const Json &message)
{
    if (jsonMember(message, "type") != Json("job_state") || !jsonIsString(message, "job_id"))
        return;
    acknowledged(_deviceOf(token), message["job_id"].get<std::string>());
}

void HostOutbox::sweep()
{
    const qint64 now = nowMs();
    std::vector<QString> quiet;
    for (const auto &[host, since] : _settling) {
        if (now - since >= kSettleMs)
            quiet.push_back(host);
    }
    for (const QString &host : quiet)
        settled(host);
    std::vector<quint64> over;
    for (const auto &[order, entry] : _entries) {
        if (now > entry.deadline + (entry.sent ? kGraceMs : 0))
            over.push_back(order);
    }
    for (const quint64 order : over) {
        const auto found = _entries.find(order);
        if (found == _entries.end())
            continue;
        const Entry entry = found->second;
        remove(order);
        const auto handler = _expired.find(entry.kind);
        if (handler != _expired.end())
            handler->second(entry);
    }
}

std::optional<QByteArray> HostOutbox::row(const QString &key) const
{
    const auto found = _byKey.find(toStd(key));
    if (found == _byKey.end())
        return std::nullopt;
    const Entry &entry = _entries.at(found->second);
    if (!entry.kept)
        return std::nullopt;
    // The frame (a command's text may be megabytes) is written where it is, not copied into
    // the row first; the row reads as one object, its members in this order.
    const QByteArray rest = compactJsonBytes(Json{{"deadline", entry.deadline}, {"kind", toStd(entry.kind)}, {"sent", entry.sent},
                                                  {"order", found->second}, {"account", toStd(entry.account)},
                                                  {"user", toStd(entry.user)}});
    return "{\"host\":" + compactJsonBytes(Json(toStd(entry.host))) + ",\"frame\":" + compactJsonBytes(entry.frame) + ','
        + rest.mid(1);
}

std::optional<std::pair<quint64, HostOutbox::Entry>> HostOutbox::entryFrom(const QString &key, const QByteArray &body)
{
    const Json row = tryParseJson(body);
    if (!jsonIsString(row, "host") || !jsonIsObject(row, "frame") || !jsonMember(row, "deadline").is_number_integer())
        return std::nullopt;
    const Json order = jsonMember(row, "order");
    Entry entry;
    entry.key = toStd(key);
    entry.host = jsonString(row, "host");
    entry.frame = row["frame"];
    entry.deadline = row["deadline"].get<qint64>();
    entry.kind = jsonString(row, "kind");
    entry.sent = jsonIsTrue(row, "sent");
    entry.kept = true;
    entry.account = jsonString(row, "account");
    entry.user = jsonString(row, "user");
    return std::make_pair(order.is_number_unsigned() ? order.get<quint64>() : quint64(0), std::move(entry));
}

// What was kept before is held whatever it holds: it was admitted once.
void HostOutbox::hold(quint64 order, Entry entry)
{
    _next = std::max(_next, order);
    _byKey[entry.key] = order;
    ++_perHost[entry.host];
    entry.cost = JsonCost::of(entry.frame);
    _bytesPerHost[entry.host] += entry.cost;
    _shares.add(entry.user, entry.account, entry.cost);
    _entries[order] = std::move(entry);
}

// The database gives rows by key, and keys are random ids: the posting order each row
// carries puts them back in the order their host must get them.
void HostOutbox::load(const std::vector<std::pair<QString, QByteArray>> &rows)
{
    std::vector<std::pair<quint64, Entry>> ordered;
    for (const auto &[key, body] : rows) {
        if (std::optional<std::pair<quint64, Entry>> entry = entryFrom(key, body))
            ordered.push_back(std::move(*entry));
    }
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    for (auto &[position, entry] : ordered) {
        // Rows are rewritten only when they change: an entry keeps the order it was kept
        // with, so that rows of different lives of the relay stay comparable.
        hold(std::max(position, _next + 1), std::move(entry));
    }
}

// The entry takes the place it had in memory, or the one its row names when that is free
// (a refused change let it go), so that its host still gets it in the order it was posted.
void HostOutbox::putBack(const QString &key, const std::optional<QByteArray> &row)
{
    std::optional<std::pair<quint64, Entry>> kept = row ? entryFrom(key, *row) : std::nullopt;
    const auto known = _byKey.find(toStd(key));
    quint64 order = 0;
    bool sent = false;
    if (known != _byKey.end()) {
        order = known->second;
        sent = _entries[order].sent;
        remove(order);
    }
    if (!kept)
        return;
    if (order == 0)
        order = kept->first != 0 && !_entries.count(kept->first) ? kept->first : _next + 1;
    kept->second.sent = kept->second.sent || sent;
    hold(order, std::move(kept->second));
}

} // namespace tessary::localrelay
