/*
 * Keeps a ledger of token usage rows for a network link, shared by its holders through a reference
 * count. acquire() finds or creates the ledger, the constructor subscribes to the link and the
 * agent before the stored file is loaded, and release() by the last holder starts a final save
 * after which the object deletes itself. Changes to rows go through touch() and scheduleSave(),
 * which gather them into delayed saves. Token counts are checked by usageCounts(), which turns
 * both spellings of the keys into one form.
 */
#include "usage/usageaccounting.h"

#include "agent/codexbridge.h"
#include "agent/tessarycontroller.h"
#include "common/crypto.h"
#include "common/exactpattern.h"
#include "relay/networklink.h"

#include <QCoreApplication>
#include <QCoroSignal>
#include <QDir>
#include <QRegularExpression>
#include <array>
#include <map>

namespace tessary {
namespace {

// Each link's ledger while it has holders; the registry keeps neither alive.
std::map<NetworkLink *, UsageAccounting *> &instances()
{
    static std::map<NetworkLink *, UsageAccounting *> registry;
    return registry;
}

// Two spellings of one count: usageCounts() reads either and writes only the snake one.
struct CountKey
{
    const char *snake;
    const char *camel;
};

// The order matters: usageCounts() unpacks the values by position and treats index 2, the cache
// writes, as optional. A reordered table would compare the wrong counts.
constexpr std::array<CountKey, 6> countKeys{{
    {"input_tokens", "inputTokens"},
    {"cached_input_tokens", "cachedInputTokens"},
    {"cache_write_input_tokens", "cacheWriteInputTokens"},
    {"output_tokens", "outputTokens"},
    {"reasoning_output_tokens", "reasoningOutputTokens"},
    {"total_tokens", "totalTokens"},
}};

// With every count at or below this, the sums in usageCounts() stay far inside qint64.
constexpr qint64 countLimit = 1000000000000LL;

Json present(const Json &map, const char *key)
{
    const auto found = map.find(key);
    return found == map.end() ? Json(nullptr) : *found;
}

std::optional<qint64> countValue(const Json &value)
{
    // Unsigned values are compared in their own type first, since one above the qint64 range would
    // turn negative if it were read as qint64.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        return number <= std::uint64_t(countLimit) ? std::optional<qint64>(qint64(number)) : std::nullopt;
    }
    if (value.is_number_integer()) {
        const auto number = value.get<qint64>();
        return number >= 0 && number <= countLimit ? std::optional<qint64>(number) : std::nullopt;
    }
    return std::nullopt;
}

} // namespace

// Every call adds a reference that needs its own release(). The reference into the map lets a new
// ledger be stored in the slot that the lookup has just created.
UsageAccounting *UsageAccounting::acquire(NetworkLink *link)
{
    UsageAccounting *&ledger = instances()[link];
    if (!ledger)
        ledger = new UsageAccounting(link);
    ++ledger->_references;
    return ledger;
}

UsageAccounting::UsageAccounting(NetworkLink *link)
    : _link(link)
    , _registryKey(link)
{
    _saveTimer.setSingleShot(true);
    connect(&_saveTimer, &QTimer::timeout, this, [this] { save(); });
    // The last changes are written while the program ends, not after: once the event loop
    // is over, a save that waits for the "chmod" program would never finish.
    if (QCoreApplication *application = QCoreApplication::instance())
        connect(application, &QCoreApplication::aboutToQuit, this, &UsageAccounting::saveAtExit);
    if (_link)
        connect(_link, &NetworkLink::changed, this, &UsageAccounting::_linkChanged);
    // Every event of the agent from the start, also while the file is still being read.
    if (TessaryController *agent = controller())
        _events = connect(agent->bridge, &CodexBridge::event, this, &UsageAccounting::_event);
    // Read after the holder has its reference, as every other start of the ledger sees it.
    QTimer::singleShot(0, this, &UsageAccounting::load);
    _timer.setInterval(syncIntervalMs);
    connect(&_timer, &QTimer::timeout, this, [this] { _tick(false); });
    _timer.start();
    // With a zero interval the step runs when control returns to the event loop, so several link
    // changes in a row lead to one step.
    _tickSoon.setSingleShot(true);
    _tickSoon.setInterval(0);
    connect(&_tickSoon, &QTimer::timeout, this, [this] { _tick(false); });
}

UsageAccounting::~UsageAccounting()
{
    // The entry may already belong to a successor: release() clears it before the final save, and
    // an acquire() during that save registers a new ledger for the same link. Comparing with this
    // keeps the successor registered.
    const auto found = instances().find(_registryKey);
    if (found != instances().end() && found->second == this)
        instances().erase(found);
}

void UsageAccounting::release()
{
    if (_disposed || --_references > 0)
        return;
    // Set before anything else stops: from now on notify() is silent, _linkChanged() returns at
    // once and scheduleSave() no longer starts the timer, which leaves the remaining write to
    // finalSave().
    _disposed = true;
    _timer.stop();
    _tickSoon.stop();
    _saveTimer.stop();
    disconnect(_events);
    if (_link)
        disconnect(_link, nullptr, this, nullptr);
    instances().erase(_registryKey);
    finalSave();
}

QCoro::Task<> UsageAccounting::finalSave()
{
    // The ledger can be destroyed while this coroutine is suspended, so the pointer is tested
    // after each wait before a member is touched again. Both waits are loops because the condition
    // has to hold at the moment of going on, not just once a signal has come.
    QPointer<UsageAccounting> self(this);
    // Rows made while the file was still being read are saved with it, not dropped.
    while (!_loaded) {
        co_await qCoro(this, &UsageAccounting::loadFinished);
        if (!self)
            co_return;
    }
    // A save that is writing now holds an older picture of the rows: wait for it, so that
    // what changed meanwhile is written too.
    while (_saving) {
        co_await qCoro(this, &UsageAccounting::saveFinished);
        if (!self)
            co_return;
    }
    co_await save();
    if (self)
        deleteLater();
}

QCoro::Task<> UsageAccounting::initialized()
{
    QPointer<UsageAccounting> self(this);
    // The wait also ends when the ledger is destroyed, so a caller has to make sure that it still
    // exists before using it.
    while (self && !_loaded)
        co_await qCoro(this, &UsageAccounting::loadFinished);
}

std::optional<QString> UsageAccounting::identity() const
{
    if (!_link || !_link->signedIn() || !_link->trusted() || _link->networkId().isEmpty())
        return std::nullopt;
    // Unlike scope(), this includes the device: the same account on another device is another
    // identity but the same scope.
    return _link->base().toString() + QLatin1Char('|') + _link->networkId() + QLatin1Char('|') + _link->deviceId();
}

// Signed in: the account itself. Otherwise, on the device the file was last written for,
// the account saved there, so that a request started during a short sign-in gap is still
// booked to the account this device belongs to; else none.
std::optional<QString> UsageAccounting::scope() const
{
    if (!_link)
        return std::nullopt;
    if (_link->signedIn() && _link->trusted() && !_link->networkId().isEmpty())
        return _link->base().toString() + QLatin1Char('|') + _link->networkId();
    if (!_link->deviceId().isEmpty() && _fileDevice == _link->deviceId())
        return _fileScope;
    return std::nullopt;
}

QString UsageAccounting::file() const
{
    const QString directory = _link ? _link->profileDirectory() : QString();
    return QDir(directory).filePath(fileName());
}

void UsageAccounting::notify()
{
    if (!_disposed)
        Q_EMIT changed();
}

QVariant UsageAccounting::identityValue() const
{
    const std::optional<QString> current = identity();
    return current ? QVariant(*current) : QVariant();
}

TessaryController *UsageAccounting::controller() const
{
    return _link ? _link->controller() : nullptr;
}

bool UsageAccounting::_controlOnly() const
{
    return !_link || _link->controlOnly();
}

// A change of the link: a new identity must be granted the report again, the account the
// device is signed in to is what the file records, and a sync step may now be possible.
void UsageAccounting::_linkChanged()
{
    if (_disposed)
        return;
    const std::optional<QString> current = identity();
    if (current != _accessIdentity && _canView) {
        _canView = false;
        notify();
    }
    // Without an identity the recorded account and device stay as they were. scope() relies on
    // this to keep booking to the last account during a sign-in gap.
    if (current && _link) {
        _fileScope = _link->base().toString() + QLatin1Char('|') + _link->networkId();
        _fileDevice = _link->deviceId();
    }
    if (!_tickSoon.isActive())
        _tickSoon.start();
}

// The pointer leads into the row table, so it must not be kept across a change to that table. An
// unknown key gives null.
const Json *UsageAccounting::row(const QString &key) const
{
    const auto found = _rows.constFind(key);
    return found == _rows.constEnd() ? nullptr : &found.value().get();
}

void UsageAccounting::putRow(const QString &key, Json row)
{
    // The test has to come before the insert. A new key is added to the order once; replacing a
    // row keeps its old place.
    if (!_rows.contains(key))
        _order.push_back(key);
    _rows.insert(key, UsageRow(std::move(row)));
}

Json *UsageAccounting::editRow(const QString &key)
{
    const auto found = _rows.find(key);
    return found == _rows.end() ? nullptr : &found.value().edit();
}

std::optional<QString> UsageAccounting::threadRow(const QString &thread) const
{
    const auto found = _threadRows.constFind(thread);
    return found == _threadRows.constEnd() ? std::nullopt : std::optional<QString>(found.value());
}

std::optional<QString> UsageAccounting::partRow(const QString &part) const
{
    const auto found = _partRows.constFind(part);
    return found == _partRows.constEnd() ? std::nullopt : std::optional<QString>(found.value());
}

std::optional<QString> UsageAccounting::childRow(const QString &thread) const
{
    const auto found = _childRows.constFind(thread);
    return found == _childRows.constEnd() ? std::nullopt : std::optional<QString>(found.value());
}

std::optional<Json> UsageAccounting::threadTotal(const QString &thread) const
{
    const auto found = _threadTotals.constFind(thread);
    return found == _threadTotals.constEnd() ? std::nullopt : std::optional<Json>(found.value());
}

QString UsageAccounting::requestId(const QString &thread, const QString &rootTurn)
{
    return resourceHash((thread + QLatin1Char(':') + rootTurn).toUtf8());
}

double UsageAccounting::seconds(qint64 msecs)
{
    return double(msecs) / 1000.0;
}

void UsageAccounting::touch(const QString &key)
{
    // An unknown key is ignored and no save is scheduled. A missing or non-integer revision counts
    // as 0, so the first touch writes 1.
    Json *edited = editRow(key);
    if (!edited)
        return;
    Json &row = *edited;
    const Json revision = present(row, "revision");
    row["revision"] = (revision.is_number_integer() ? revision.get<qint64>() : 0) + 1;
    scheduleSave();
}

int UsageAccounting::currentSaveDelay() const
{
    // The delay doubles with each failed save: after three failures it is eight times saveDelayMs,
    // unless the upper bound is reached first. The last doubling may overshoot the bound, which
    // the final min() cuts back.
    qint64 delay = saveDelayMs;
    for (int failure = 0; failure < _failedSaves && delay < longestSaveDelayMs; ++failure)
        delay *= 2;
    return int(std::min<qint64>(delay, longestSaveDelayMs));
}

void UsageAccounting::scheduleSave()
{
    // The mark is set even when no timer may start yet, so a change made during loading is not
    // forgotten. Starting a running timer restarts it, so changes that follow closely end in one
    // save after the last of them.
    _dirty = true;
    if (!_loaded || _disposed)
        return;
    _saveTimer.start(currentSaveDelay());
}

std::optional<Json> UsageAccounting::usageCounts(const Json &value)
{
    if (!value.is_object())
        return std::nullopt;
    std::array<qint64, 6> counts{};
    for (std::size_t index = 0; index < countKeys.size(); ++index) {
        // The snake spelling wins; the camel one is read only when the first is absent or null.
        Json raw = present(value, countKeys[index].snake);
        if (raw.is_null())
            raw = present(value, countKeys[index].camel);
        if (raw.is_null() && index == 2) {
            counts[index] = 0;
            continue;
        }
        const std::optional<qint64> count = countValue(raw);
        if (!count)
            return std::nullopt;
        counts[index] = *count;
    }
    const auto [input, cached, cacheWrite, output, reasoning, total] = counts;
    // Cached and cache-write tokens are parts of the input, and reasoning tokens are part of the
    // output. Input 100 with 30 cached and 10 written, output 50 with 20 reasoning and total 150
    // pass; a total of 149 refuses the whole record.
    if (input < cached + cacheWrite || output < reasoning || total != input + output)
        return std::nullopt;
    Json result = Json::object();
    for (std::size_t index = 0; index < countKeys.size(); ++index)
        result[countKeys[index].snake] = counts[index];
    return result;
}

Json UsageAccounting::zero()
{
    Json result = Json::object();
    for (const CountKey &key : countKeys)
        result[key.snake] = 0;
    return result;
}

std::optional<Json> UsageAccounting::difference(const Json &first, const Json &second)
{
    const std::optional<Json> left = usageCounts(first);
    const std::optional<Json> right = usageCounts(second);
    if (!left || !right)
        return std::nullopt;
    Json result = Json::object();
    for (const CountKey &key : countKeys) {
        // A count that went down means second is not an earlier state of the same running total,
        // so there is no difference to give.
        const qint64 value = (*left)[key.snake].get<qint64>() - (*right)[key.snake].get<qint64>();
        if (value < 0)
            return std::nullopt;
        result[key.snake] = value;
    }
    // Checked again because non-negative differences can still contradict each other: input 100
    // with 80 cached minus input 90 with 10 cached leaves 10 input but 70 cached, which is
    // refused.
    return usageCounts(result);
}

QString UsageAccounting::safeModel(const Json &value)
{
    static const QRegularExpression pattern = exactPattern(QStringLiteral("[A-Za-z0-9_.:/-]*"));
    if (!value.is_string())
        return {};
    const QString model = fromStd(value.get<std::string>());
    // A refused name and an empty one both come back as an empty string, so a caller cannot tell
    // them apart.
    return model.size() <= 160 && pattern.match(model).hasMatch() ? model : QString();
}

} // namespace tessary
