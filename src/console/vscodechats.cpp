/*
 * Builds the list of VS Code chats shown for one computer or host and opens a history reader for
 * the tapped one. Chats arrive by two paths, a snapshot pushed by the page's objects and a
 * catalogue pulled by a timed coroutine; both are merged by id, filtered by the search and turned
 * into cards in redraw(). Callbacks given to the constructor win over those derived from the link,
 * controller and controls. A generation counter ties running loads and open readers to the account
 * and host they began with. After dispose() the list neither redraws nor loads.
 */
#include "console/vscodechats.h"

#include "agent/tessarycontroller.h"
#include "common/failure.h"
#include "common/failurekinds.h"
#include "common/isotime.h"
#include "common/jsonvariant.h"
#include "console/phonecontrols.h"
#include "console/relayvalues.h"
#include "relay/hostsession.h"
#include "relay/networklink.h"

#include <QCoroFuture>
#include <QPromise>
#include <QDateTime>
#include <QPointer>
#include <QQmlEngine>

#include <cmath>
#include <map>
#include <vector>

namespace tessary {

namespace {

const QString kCatalogFailed = QStringLiteral("Не удалось обновить полный каталог. Повторите подключение.");
const QString kSourceGone = QStringLiteral("Источник чата изменился. Откройте его заново.");
const QString kSignInFirst = QStringLiteral("Войдите в свою сеть и подтвердите устройство");

// Gives the text of the last message, or an empty string when messages are missing, not an array
// or empty; back() on an empty array would be undefined.
QString lastMessageText(const Json &entry)
{
    const Json messages = jsonMember(entry, "messages");
    if (!messages.is_array() || messages.empty())
        return {};
    return jsonValueText(jsonMember(messages.back(), "text"));
}

} // namespace

VscodeChats::VscodeChats(VscodeHistoryReader::OpenSource openSource, VscodeHistoryReader::OnContinue onContinue,
                         OnClose onClose, LoadCatalog loadCatalog, QObject *parent)
    : QObject(parent)
    , _openSource(std::move(openSource))
    , _onContinue(std::move(onContinue))
    , _onClose(std::move(onClose))
    , _loadCatalog(std::move(loadCatalog))
{
    // The timer is only wired here. It runs once start() or restart() finds a catalogue loader.
    connect(&_timer, &QTimer::timeout, this, [this] { refreshCatalog(); });
}

VscodeChats::VscodeChats(QObject *parent)
    : QObject(parent)
{
    connect(&_timer, &QTimer::timeout, this, [this] { refreshCatalog(); });
}

VscodeChats::~VscodeChats()
{
    dispose();
}

// Rebuilds the cards and compares them with the shown ones, so chatsChanged comes only when they
// differ. changed comes each time, because the search, error, progress and question texts can
// change while the cards stay equal.
void VscodeChats::redraw()
{
    if (_disposed)
        return;
    QVariantList shown = cards();
    if (shown != _cards) {
        _cards = std::move(shown);
        QVariantList rows;
        for (const QVariant &card : std::as_const(_cards))
            rows.append(QVariantMap{{QStringLiteral("chat"), card}, {QStringLiteral("key"), card.toMap().value(QStringLiteral("key"))}});
        _rows.sync(rows);
        Q_EMIT chatsChanged();
    }
    Q_EMIT changed();
}

// Takes effect once; later calls return at once. The flag and identity are set even when there is
// no loader yet, so that followSources() can notice a later identity change and let restart() look
// for a loader again.
void VscodeChats::start()
{
    if (_started || _disposed)
        return;
    _started = true;
    _identity = identity();
    if (!catalogLoader())
        return;
    refreshCatalog();
    // The interval is read when the timer starts, here and in restart(), so setRefreshInterval()
    // doesn't alter a timer already running.
    _timer.start(_refreshMs);
}

// Can be called again harmlessly: the page may call it early and the destructor calls it too. The
// flag is set first, so whatever the following steps set off already finds the list disposed.
void VscodeChats::dispose()
{
    if (_disposed)
        return;
    _disposed = true;
    _timer.stop();
    disconnect(_linkWatch);
    disconnect(_controllerWatch);
    disconnect(_controlsWatch);
    // A continue that waits for the person's answer ends with the list.
    settleQuestion(false);
}

// ---- The QML form ------------------------------------------------------------------------

void VscodeChats::setLink(NetworkLink *link)
{
    if (_link == link)
        return;
    // Without dropping the old connection, a replaced link would go on triggering followSources()
    // for a list that no longer uses it. The controller and controls setters follow the same
    // pattern.
    disconnect(_linkWatch);
    _link = link;
    if (link)
        _linkWatch = connect(link, &NetworkLink::changed, this, &VscodeChats::followSources);
    followSources();
}

void VscodeChats::setController(TessaryController *controller)
{
    if (_controller == controller)
        return;
    disconnect(_controllerWatch);
    _controller = controller;
    if (controller)
        _controllerWatch = connect(controller, &TessaryController::changed, this, &VscodeChats::followSources);
    followSources();
}

void VscodeChats::setControls(PhoneControls *controls)
{
    if (_controls == controls)
        return;
    disconnect(_controlsWatch);
    _controls = controls;
    if (controls)
        _controlsWatch = connect(controls, &PhoneControls::changed, this, &VscodeChats::followSources);
    followSources();
}

// A host set explicitly wins; otherwise the value follows the console's current choice, so it can
// change without setHost() being called.
QString VscodeChats::host() const
{
    if (!_host.isEmpty() || !_controls)
        return _host;
    return _controls->hostValue();
}

void VscodeChats::setHost(const QString &host)
{
    if (_host == host)
        return;
    _host = host;
    followSources();
}

// The key that tells one account and host from another: history identity "abc" with host "pc1"
// gives "abc|pc1". It is empty without a link.
QString VscodeChats::identity() const
{
    return _link ? _link->historyIdentity() + QLatin1Char('|') + host() : QString();
}

// The chats of this computer come from the controller, those of a host from the console's
// poll; then, for another account or host, the list starts afresh.
void VscodeChats::followSources()
{
    if (_disposed)
        return;
    // The controller takes precedence over the controls. With neither, the snapshot handed in by
    // the page stays as it is.
    if (_controller) {
        Json snapshot = Json::object();
        snapshot["vscode_chats"] = _controller->vscodeChats;
        snapshot["vscode_error"] = _controller->vscodeError ? Json(toStd(*_controller->vscodeError)) : Json();
        snapshot["vscode_checked_at"] = _controller->vscodeCheckedAt ? Json(toStd(*_controller->vscodeCheckedAt)) : Json();
        setSnapshot(std::move(snapshot));
    } else if (_controls) {
        setSnapshot(_controls->state());
    }
    // Before start() there is no recorded identity to compare with, so a change of source only
    // redraws.
    if (_started && identity() != _identity)
        restart();
    else
        redraw();
}

// Raising the generation first makes a load still under way drop its result, and makes readers
// opened earlier refuse to continue their chat. The old catalogue, error and search go, and the
// timer stays stopped if the new sources give no loader.
void VscodeChats::restart()
{
    ++_generation;
    _identity = identity();
    _catalog = Json::array();
    _error.reset();
    _search.clear();
    _timer.stop();
    if (catalogLoader()) {
        // If an older load is still running this call returns at once; that load starts the new
        // one when it ends.
        refreshCatalog();
        _timer.start(_refreshMs);
    }
    redraw();
}

// Names the host whose archive can be loaded, or nothing when the link is missing, disposed or
// signed out. An empty result leaves catalogLoader() empty, which means no refresh.
std::optional<QString> VscodeChats::catalogHost() const
{
    if (!_link || _link->disposed() || !_link->signedIn())
        return std::nullopt;
    const QString target = host();
    if (!target.isEmpty())
        return target;
    // This computer's own chats on the relay: only for a trusted device that knows its id.
    if (_controller && _link->trusted() && !_link->deviceId().isEmpty())
        return _link->deviceId();
    return std::nullopt;
}

// The arguments are taken by value, so they live in the coroutine's frame across the wait.
QCoro::Task<Json> VscodeChats::loadFromLink(QPointer<NetworkLink> link, QString host)
{
    if (!link)
        throw FormatFailure(kSourceGone);
    QCoro::Task<Json> loading = link->vscodeCatalog(host);
    co_return co_await loading;
}

VscodeChats::LoadCatalog VscodeChats::catalogLoader() const
{
    if (_loadCatalog)
        return _loadCatalog;
    const std::optional<QString> target = catalogHost();
    if (!target)
        return {};
    // The guarded pointer and a copy of the host are bound, so a link destroyed before the call
    // leads to a failure in loadFromLink() and not to a dangling pointer.
    return std::bind(loadFromLink, QPointer<NetworkLink>(_link), *target);
}

namespace {

QCoro::Task<std::shared_ptr<VscodeHistorySource>> historyOf(QPointer<NetworkLink> link, std::optional<QString> host,
                                                           Json entry)
{
    if (!link)
        throw FormatFailure(kSignInFirst);
    QCoro::Task<std::shared_ptr<VscodeHistorySource>> opening = link->vscodeHistory(std::move(entry), std::move(host));
    co_return co_await opening;
}

} // namespace

// The link and host are fixed when the opener is made, so a reader keeps loading from the host it
// was opened for. An empty host is passed on as no host.
VscodeHistoryReader::OpenSource VscodeChats::sourceOpener() const
{
    if (_openSource)
        return _openSource;
    const QString target = host();
    return std::bind(historyOf, QPointer<NetworkLink>(_link),
                     target.isEmpty() ? std::nullopt : std::optional<QString>(target), std::placeholders::_1);
}

// Whether the reader gets a continue button: this computer's chats while its agent is
// connected and signed in, a host's while the host is online and lets folders be chosen.
VscodeHistoryReader::OnContinue VscodeChats::continuer() const
{
    if (_onContinue)
        return _onContinue;
    // continueHere() needs the list itself to ask its question, hence the const_cast in a const
    // method.
    if (_controller && _controller->connected && _controller->authenticated)
        return std::bind(continueHere, QPointer<VscodeChats>(const_cast<VscodeChats *>(this)), std::placeholders::_1);
    if (_controls && jsonMember(_controls->state(), "online") == Json(true)
        && jsonMember(_controls->state(), "project_selection") == Json(true))
        return std::bind(continueOnHost, QPointer<PhoneControls>(_controls), std::placeholders::_1);
    return {};
}

// Shows the question and waits for settleQuestion() to fulfil the promise. An earlier question
// still open is answered no first, so at most one waits at a time.
QCoro::Task<bool> VscodeChats::ask(QString directory)
{
    settleQuestion(false);
    _question.insert(QStringLiteral("title"), QStringLiteral("Продолжить исходный чат?"));
    _question.insert(QStringLiteral("text"),
                     QStringLiteral("Разговор откроется с прежним контекстом. Тессари сможет работать в папке:\n")
                         + directory);
    auto answer = std::make_shared<QPromise<bool>>();
    answer->start();
    // The list and this coroutine share the promise, so it survives when settleQuestion() takes it
    // out of the member.
    _answer = answer;
    redraw();
    // A person answers; there is nothing to time out. The list's end answers no, and the
    // answer comes through the promise, which outlives the list.
    const bool open = co_await answer->future();
    co_return open;
}

// Clears the question and answers the waiting ask(), if there is one. It doesn't redraw; callers
// do that when the list is still shown.
void VscodeChats::settleQuestion(bool open)
{
    _question.clear();
    // Emptying the member before answering ensures that each promise gets its result once, even if
    // this is called again.
    const std::shared_ptr<QPromise<bool>> answer = std::exchange(_answer, nullptr);
    if (!answer)
        return;
    // The result must come before finish(), since a finished promise accepts no more results and
    // the waiting side needs a value.
    answer->addResult(open);
    answer->finish();
}

void VscodeChats::answerQuestion(bool open)
{
    if (_question.isEmpty())
        return;
    settleQuestion(open);
    redraw();
}

// Asks the person about the folder, then continues the chat through the controller. False means
// the person declined or the question was dropped; a source that is gone throws.
QCoro::Task<bool> VscodeChats::continueHere(QPointer<VscodeChats> list, Json entry)
{
    if (!list || list->_disposed || !list->_controller)
        throw FormatFailure(kSourceGone);
    // Both pointers are copied before the wait, as the list may be gone when the answer comes.
    QPointer<TessaryController> controller = list->_controller;
    QPointer<NetworkLink> link = list->_link;
    const QString directory = jsonValueText(jsonMember(entry, "directory"));
    QCoro::Task<bool> asking = list->ask(directory);
    const bool open = co_await asking;
    if (!open)
        co_return false;
    // The controller may have been destroyed while the person was deciding, so it is checked
    // again.
    if (!controller)
        throw FormatFailure(kSourceGone);
    QCoro::Task<> continuing =
        controller->continueVscodeChat(jsonValueText(jsonMember(entry, "id")), true, directory);
    co_await continuing;
    // The console sees the chat open at once.
    if (link && link->hostSession())
        link->hostSession()->publish();
    co_return true;
}

// No question is asked on this side; the result is the one openVscodeChat() gives.
QCoro::Task<bool> VscodeChats::continueOnHost(QPointer<PhoneControls> controls, Json entry)
{
    if (!controls)
        throw FormatFailure(kSourceGone);
    QCoro::Task<bool> opening = controls->openVscodeChat(std::move(entry));
    co_return co_await opening;
}

void VscodeChats::refreshCatalogNow()
{
    refreshCatalog();
}

// Runs one load at a time; a tick during a load does nothing. A failure sets the error text and
// keeps the previous catalogue. Results count only for the generation they began in: if a load
// starts at 3 and restart() raises it to 4, its outcome is dropped and another load follows.
QCoro::Task<> VscodeChats::refreshCatalog()
{
    LoadCatalog load = catalogLoader();
    if (_refreshing || !load || _disposed)
        co_return;
    // No redraw yet: the progress line shows only when something else redraws meanwhile.
    _refreshing = true;
    const qint64 generation = _generation;
    // The list can be destroyed during the wait, so self is checked before any member is touched,
    // on both the success and the failure path.
    QPointer<VscodeChats> self(this);
    try {
        QCoro::Task<Json> loading = load();
        const Json catalog = co_await loading;
        if (!self)
            co_return;
        if (!_disposed && _generation == generation) {
            // An answer that isn't an array counts as an empty catalogue, not as a failure.
            _catalog = catalog.is_array() ? catalog : Json::array();
            _error.reset();
        }
    } catch (const std::exception &) {
        if (!self)
            co_return;
        if (!_disposed && _generation == generation)
            _error = kCatalogFailed;
    }
    // Must be cleared before the redraw, which publishes it, and before the follow-up load below,
    // which would otherwise return at once.
    _refreshing = false;
    redraw();
    // The list started afresh meanwhile: its own first load follows at once.
    if (_generation != generation && !_disposed)
        refreshCatalog();
}

// Anything but an object becomes an empty one. Equal snapshots are ignored, which spares a redraw
// when a source signals a change that doesn't concern the chats.
void VscodeChats::setSnapshot(Json snapshot)
{
    if (!snapshot.is_object())
        snapshot = Json::object();
    if (snapshot == _snapshot)
        return;
    _snapshot = std::move(snapshot);
    redraw();
}

QVariantMap VscodeChats::snapshotMap() const
{
    return jsonToVariant(_snapshot).toMap();
}

// While a controller or controls are set, the next followSources() replaces what is given here.
void VscodeChats::setSnapshotMap(const QVariantMap &snapshot)
{
    setSnapshot(relayvalues::fromVariant(snapshot));
}

void VscodeChats::setSearch(const QString &search)
{
    if (_search == search)
        return;
    _search = search;
    redraw();
}

void VscodeChats::clearSearch()
{
    setSearch(QString());
}

// Spaces around the text and letter case don't count, so " Foo " searches for "foo" and a search
// of spaces alone filters nothing.
QString VscodeChats::query() const
{
    return _search.trimmed().toLower();
}

// Merges by id, member by member, with the catalogue winning: a snapshot chat {id: a, name: X} and
// a catalogue chat {id: a, name: Y, archived: true} give one entry named Y and archived. Members
// known only to the snapshot stay.
Json VscodeChats::entries() const
{
    std::vector<QString> order;
    std::map<QString, Json> byKey;
    const Json own = jsonMember(_snapshot, "vscode_chats");
    if (own.is_array()) {
        for (const Json &chat : own) {
            if (!chat.is_object())
                continue;
            const QString key = jsonValueText(jsonMember(chat, "id"));
            if (!byKey.count(key))
                order.push_back(key);
            // A repeated id within the snapshot replaces the earlier chat whole but keeps its
            // place in the order.
            byKey[key] = chat;
        }
    }
    for (const Json &chat : _catalog) {
        if (!chat.is_object())
            continue;
        const QString key = jsonValueText(jsonMember(chat, "id"));
        Json merged = byKey.count(key) ? byKey[key] : Json::object();
        for (const auto &[name, value] : chat.items())
            merged[name] = value;
        if (!byKey.count(key))
            order.push_back(key);
        byKey[key] = std::move(merged);
    }
    // The map sorts by key, so the separate order list is what preserves the order of first
    // appearance.
    Json list = Json::array();
    for (const QString &key : order)
        list.push_back(byKey[key]);
    return list;
}

// Looks for the query as one substring in the name and all message texts joined by spaces. A chat
// named "Fix login" with the message "Add test" is therefore also found by "login add".
Json VscodeChats::matching() const
{
    const QString wanted = query();
    Json shown = Json::array();
    for (const Json &entry : entries()) {
        QStringList words{jsonValueText(jsonMember(entry, "name"))};
        const Json messages = jsonMember(entry, "messages");
        if (messages.is_array()) {
            for (const Json &message : messages)
                words.append(jsonValueText(jsonMember(message, "text")));
        }
        if (wanted.isEmpty() || words.join(QLatin1Char(' ')).toLower().contains(wanted))
            shown.push_back(entry);
    }
    return shown;
}

// Takes a number as seconds since the epoch, so 1.5 becomes 1500 ms, and anything else as ISO
// text. Values that give no valid time yield an empty string; the rest is shown in local time.
QString VscodeChats::chatTime(const Json &value)
{
    QDateTime time;
    if (value.is_number()) {
        const double millis = std::round(value.get<double>() * 1000.0);
        // Checked before the cast, because converting a double that is not finite or doesn't fit
        // into qint64 is undefined.
        if (!std::isfinite(millis) || std::fabs(millis) > 8.64e15)
            return {};
        time = QDateTime::fromMSecsSinceEpoch(qint64(millis), Qt::UTC);
    } else {
        const std::optional<QDateTime> parsed = parseIsoTime(jsonValueText(value));
        if (!parsed)
            return {};
        time = *parsed;
    }
    if (!time.isValid())
        return {};
    return time.toLocalTime().toString(QStringLiteral("dd.MM.yyyy · HH:mm"));
}

QString VscodeChats::statusWord(const Json &status)
{
    if (status == Json("completed"))
        return QStringLiteral("завершён");
    if (status == Json("interrupted"))
        return QStringLiteral("прерван");
    if (status == Json("failed"))
        return QStringLiteral("ошибка");
    if (status == Json("inProgress"))
        return QStringLiteral("был в работе");
    return QStringLiteral("нет данных");
}

QString VscodeChats::checkedText() const
{
    const Json checked = jsonMember(_snapshot, "vscode_checked_at");
    if (checked.is_null())
        return {};
    return QStringLiteral("Данные проверены: ") + chatTime(checked);
}

QString VscodeChats::snapshotError() const
{
    return jsonValueText(jsonMember(_snapshot, "vscode_error"));
}

// The order of the checks matters: a list without entries also has no matches, and would otherwise
// blame the search.
QString VscodeChats::emptyText() const
{
    if (entries().empty())
        return QStringLiteral("Нет доступных чатов VS Code. Подключите Codex на компьютере и обновите список.");
    if (matching().empty())
        return QStringLiteral("По этому запросу чатов нет.");
    return {};
}

// Each card carries its whole entry, so a change in a member that isn't displayed also makes the
// cards differ. Their order is that of matching(), which openChat() relies on for its index.
QVariantList VscodeChats::cards() const
{
    QVariantList list;
    for (const Json &entry : matching()) {
        QVariantMap card;
        card.insert(QStringLiteral("name"), jsonValueText(jsonMember(entry, "name")));
        card.insert(QStringLiteral("archivedText"),
                    jsonMember(entry, "archived") == Json(true) ? QStringLiteral("Архивный чат") : QString());
        card.insert(QStringLiteral("lastText"), lastMessageText(entry));
        card.insert(QStringLiteral("statusText"),
                    QStringLiteral("Последний записанный ход: ") + statusWord(jsonMember(entry, "last_turn_status")));
        card.insert(QStringLiteral("timeText"), chatTime(jsonMember(entry, "updated_at")));
        card.insert(QStringLiteral("entry"), jsonToVariant(entry));
        card.insert(QStringLiteral("key"), jsonValueText(jsonMember(entry, "id")));
        list.append(card);
    }
    return list;
}

// The reader's continue goes through the list as it is when pressed: a list that is gone,
// or that started afresh for another account or host, refuses.
QCoro::Task<bool> VscodeChats::continueFromList(QPointer<VscodeChats> list, qint64 generation, Json entry)
{
    // The generation was bound when the reader was opened, so any restart() since then makes the
    // comparison fail.
    if (!list || list->_disposed || list->_generation != generation)
        throw FormatFailure(kSourceGone);
    VscodeHistoryReader::OnContinue onContinue = list->_onContinue;
    // With a controller the choice is made without looking again at the connected and
    // authenticated flags, which only decided whether the button appeared.
    if (!onContinue && list->_controller)
        onContinue = std::bind(continueHere, list, std::placeholders::_1);
    if (!onContinue)
        onContinue = list->continuer();
    if (!onContinue)
        throw FormatFailure(kSourceGone);
    QCoro::Task<bool> continuing = onContinue(std::move(entry));
    co_return co_await continuing;
}

// Returns null for a disposed list or an index outside the shown chats. The index refers to the
// filtered list, not to entries().
VscodeHistoryReader *VscodeChats::openChat(int index)
{
    const Json shown = matching();
    if (_disposed || index < 0 || index >= int(shown.size()))
        return nullptr;
    VscodeHistoryReader::OnContinue onContinue;
    // The result of continuer() serves only as a test here; the callback itself is chosen anew in
    // continueFromList() when the button is pressed.
    if (continuer())
        onContinue = std::bind(continueFromList, QPointer<VscodeChats>(this), _generation, std::placeholders::_1);
    auto *reader = new VscodeHistoryReader(shown[std::size_t(index)], sourceOpener(), std::move(onContinue), this);
    // Keeps the QML engine's garbage collector from deleting a reader that belongs to the list.
    QQmlEngine::setObjectOwnership(reader, QQmlEngine::CppOwnership);
    connect(reader, &VscodeHistoryReader::closed, this, [this, reader](bool result) {
        // Deletion is deferred because the reader is still emitting the signal that led here.
        reader->deleteLater();
        if (!result || _disposed)
            return;
        if (_onClose)
            _onClose();
        if (_controls)
            Q_EMIT _controls->showConversation();
        Q_EMIT chatContinued();
    });
    return reader;
}

} // namespace tessary
