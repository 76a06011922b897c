// NetworkLink: the services that move conversation history between this computer and the
// relay (the conversation archive upload and the VS Code history upload), the identity and
// scope texts that keep a history answer from reaching another account, and the two
// readers that screens use: one VS Code chat's history, and a host's archived VS Code chats.

#include "relay/networklink.h"

#include "agent/archiveowner.h"
#include "agent/codexbridge.h"
#include "agent/conversationarchivesync.h"
#include "agent/tessarycontroller.h"
#include "agent/visiblehistory.h"
#include "agent/vscodehistorysync.h"
#include "common/failure.h"
#include "common/failurekinds.h"
#include "common/isotime.h"
#include "relay/hostsession.h"
#include "relay/vscodehistorysource.h"

#include <QSet>
#include <QUrl>

namespace tessary {

namespace {

// Supplies the two history uploads with their callbacks and builds the source through which a
// screen reads one VS Code chat. The uploads reach the link through the static functions of
// NetworkLinkHistory, bound to a weak pointer. A reader takes historyIdentity() before its first
// request and compares it again after the wait, so what was asked under one account is refused
// under the next. The summary, page and load of a remote source share one RemoteHistory, which is
// how a failed load appears in a later summary.
const QString kNetworkUnconfirmed = QStringLiteral("Сеть ещё не подтверждена");
const QString kNoHistoryScope = QStringLiteral("Нет привязки истории");
const QString kAccountChanged = QStringLiteral("Изменился аккаунт");
const QString kSourceChanged = QStringLiteral("Изменился источник истории");
const QString kSignInFirst = QStringLiteral("Войдите в свою сеть и подтвердите устройство");
const QString kUpdateServer = QStringLiteral("Обновите сервер полной истории");
const QString kRepeatedPage = QStringLiteral("Повтор страницы каталога");
const QString kLoadFailed = QStringLiteral("Не удалось загрузить всю переписку: ");
constexpr int kCatalogueAgeSeconds = 30;

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// A missing id is written as a word, so the identity keeps its five parts: without network and
// device it reads base|null|null|false|false.
QString orNull(const QString &value)
{
    return value.isEmpty() ? QStringLiteral("null") : value;
}

// A relay id inside a path or a query, so that it cannot change what the path names.
QString component(const QString &value)
{
    // Slash, question mark, ampersand and equals sign are all encoded: an id a/b&c becomes
    // a%2Fb%26c and stays one path segment or one query value.
    return QString::fromLatin1(QUrl::toPercentEncoding(value, "!~*'()"));
}

// The remote form's shared state: what it was opened under, and the last full-load failure.
struct RemoteHistory
{
    QPointer<NetworkLink> link;
    // Set once at opening. Each check compares it with the link's current identity, so nobody has
    // to tell open sources about an account change.
    QString identity;
    QString conversationId;
    // Set when remoteLoad fails, cleared when it succeeds, and read by remoteSummary.
    std::optional<QString> loadFailure;
};

// Unlike localValid, this demands sign-in and trust outright, because each request of a remote
// source goes to the relay.
bool remoteValid(const std::shared_ptr<RemoteHistory> &state)
{
    NetworkLink *link = state->link;
    return link && !link->disposed() && link->historyIdentity() == state->identity && link->signedIn()
           && link->trusted();
}

// A local source may be opened while signed out. Its identity then ends in false|false, so signing
// in later makes it invalid and the chat has to be opened again.
bool localValid(QPointer<NetworkLink> link, QString identity)
{
    return link && !link->disposed() && link->historyIdentity() == identity;
}

QCoro::Task<Json> remoteSummary(std::shared_ptr<RemoteHistory> state)
{
    if (!remoteValid(state))
        throw FormatFailure(kAccountChanged);
    QCoro::Task<Json> asking = state->link->call(QStringLiteral("/api/conversations/") + component(state->conversationId));
    Json view = co_await asking;
    // The account may have changed while the request was under way; without this second check one
    // account's summary would be shown under another.
    if (!remoteValid(state))
        throw FormatFailure(kAccountChanged);
    const Json total = jsonMember(view, "history_total");
    // A total that is no integer is not passed on, and archive_total stays as the relay sent it.
    if (total.is_number_integer())
        view["archive_total"] = total;
    // The stored failure is laid over the relay's answer. The error text is set in either case,
    // but a state of "ready" is kept: a failed reload must not mark a history the relay calls
    // ready as broken, while a "loading" would become "error".
    if (state->loadFailure) {
        view["history_error"] = toStd(*state->loadFailure);
        if (jsonMember(view, "history_state") != Json("ready"))
            view["history_state"] = "error";
    }
    co_return view;
}

QCoro::Task<Json> remotePage(std::shared_ptr<RemoteHistory> state, QString path)
{
    // The path comes from the caller and must begin with this conversation's own messages address,
    // or it is refused before any request. The question mark belongs to the prefix, which is why
    // the extra parameter below can be joined with an ampersand.
    const QString prefix =
        QStringLiteral("/api/conversations/") + component(state->conversationId) + QStringLiteral("/messages?");
    if (!remoteValid(state) || !path.startsWith(prefix))
        throw FormatFailure(kSourceChanged);
    QCoro::Task<Json> asking = state->link->call(path + QStringLiteral("&include_pending=1"));
    Json page = co_await asking;
    if (!remoteValid(state))
        throw FormatFailure(kAccountChanged);
    co_return page;
}

// A changed account is thrown to the caller, but a failure of the request itself is only stored in
// the shared state and the coroutine ends normally. A caller therefore learns the outcome from the
// next summary, not from this call.
QCoro::Task<> remoteLoad(std::shared_ptr<RemoteHistory> state, bool force)
{
    if (!remoteValid(state))
        throw FormatFailure(kAccountChanged);
    Json body = Json::object();
    body["force"] = force;
    try {
        QCoro::Task<Json> posting = state->link->call(
            QStringLiteral("/api/vscode-history/") + component(state->conversationId) + QStringLiteral("/load"), body);
        co_await posting;
        state->loadFailure.reset();
    } catch (const std::exception &failure) {
        // Not a failure of the source: the summary shows it.
        state->loadFailure = kLoadFailed + failureText(failure);
    }
}

} // namespace

// The callbacks the link gives its history services; each holds the link weakly.
struct NetworkLinkHistory
{
    static QCoro::Task<Json> call(QPointer<NetworkLink> link, QString path, std::optional<Json> body)
    {
        if (!link)
            throw Failure(QStringLiteral("Связь закрыта"));
        QCoro::Task<Json> asking = link->call(path, std::move(body));
        co_return co_await asking;
    }

    // Reads one thread with all its turns for the archive upload. The owner claim comes first: if
    // it throws, the thread is not read at all.
    static QCoro::Task<Json> readArchivedThread(QPointer<NetworkLink> link, QString threadId)
    {
        if (!link || link->_networkId.isEmpty() || !link->_signedIn || !link->_trusted)
            throw StateFailure(kNetworkUnconfirmed);
        // After the claim only the controller is used, so the read goes on even if the link is
        // destroyed during that wait.
        QPointer<TessaryController> controller(link->_controller);
        QCoro::Task<> claiming = ensureArchiveOwner(link->profileDirectory(), link->archiveOwnerScope());
        co_await claiming;
        if (!controller)
            throw StateFailure(kNetworkUnconfirmed);
        Json params = Json::object();
        params["threadId"] = toStd(threadId);
        params["includeTurns"] = true;
        QCoro::Task<Json> reading = controller->bridge->request(QStringLiteral("thread/read"), params);
        const Json answer = co_await reading;
        const Json thread = jsonMember(answer, "thread");
        if (!thread.is_object())
            throw Failure(QStringLiteral("Codex не прислал разговор"));
        co_return thread;
    }

    // Tells whether a thread taken for the archive is still the one selected. Base, network,
    // project and thread must all match, so switching the thread inside one project is enough for
    // false. A console link gives false in any case.
    static bool archiveCurrent(QPointer<NetworkLink> link, QString scope, QString projectId, QString threadId)
    {
        if (!link || link->_disposed || link->_controlOnly || !link->_controller)
            return false;
        const auto selected = link->_controller->project();
        return scope == link->archiveOwnerScope() && selected && selected->id == projectId
               && selected->threadId == threadId;
    }

    static void changed(QPointer<NetworkLink> link)
    {
        if (link)
            link->notifyListeners();
    }

    static std::optional<QString> scope(QPointer<NetworkLink> link)
    {
        return link ? link->_historyScope() : std::nullopt;
    }

    // Gives the controller's own list rather than a copy: what the upload changes through the
    // pointer changes the controller's chats.
    static Json *chats(QPointer<NetworkLink> link)
    {
        return link && link->_controller ? &link->_controller->vscodeChats : nullptr;
    }

    static QCoro::Task<Json> readVscode(QPointer<NetworkLink> link, QString threadId)
    {
        if (!link || !link->_controller)
            throw FormatFailure(kAccountChanged);
        QCoro::Task<Json> reading = link->_controller->readVscodeThread(threadId);
        co_return co_await reading;
    }

    // Needs the full history scope, which takes a connected and trusted host session, but claims
    // only base|network. The device is no part of the ownership, so a new device id in the same
    // network names the same owner.
    static QCoro::Task<> claimOwner(QPointer<NetworkLink> link)
    {
        if (!link || !link->_historyScope())
            throw FormatFailure(kNoHistoryScope);
        QCoro::Task<> claiming = ensureArchiveOwner(link->profileDirectory(), link->archiveOwnerScope());
        co_await claiming;
    }

    // A catalogue younger than 30 seconds is used as it is; so is one whose refresh this
    // upload asked for less than 30 seconds ago, failed or not, so that a failing refresh
    // (each one starts a private agent while the agent is not connected) is not repeated
    // on every three-second tick.
    static QCoro::Task<> refreshCatalogue(QPointer<NetworkLink> link)
    {
        if (!link || !link->_controller)
            co_return;
        TessaryController *controller = link->_controller;
        // The qualification is needed: the variable already hides the function of the same name
        // inside its own initialiser.
        const QDateTime now = NetworkLinkHistory::now(link);
        if (controller->vscodeCheckedAt) {
            // A check 29 seconds old ends here, one 30 seconds old goes on. A time that cannot be
            // parsed counts as no check and leaves the decision to the test below.
            const std::optional<QDateTime> checked = parseIsoTime(*controller->vscodeCheckedAt);
            if (checked && checked->secsTo(now) < kCatalogueAgeSeconds)
                co_return;
        }
        if (link->_catalogueAskedAt && link->_catalogueAskedAt->secsTo(now) < kCatalogueAgeSeconds)
            co_return;
        // Noted before the wait, so a refresh that throws, or a tick that arrives while it still
        // runs, counts towards the 30 seconds too.
        link->_catalogueAskedAt = now;
        QCoro::Task<> refreshing = controller->refreshVscodeChats();
        co_await refreshing;
    }

    static QDateTime now(QPointer<NetworkLink> link)
    {
        return link && link->_historyClock ? link->_historyClock() : QDateTime::currentDateTimeUtc();
    }

    static QCoro::Task<std::shared_ptr<VscodeHistorySource>> local(QPointer<NetworkLink> link, QString threadId,
                                                                   QString identity)
    {
        QCoro::Task<Json> reading = readVscode(link, threadId);
        const Json thread = co_await reading;
        if (!localValid(link, identity))
            throw FormatFailure(kAccountChanged);
        Json messages = terminalVisibleMessages(thread);
        // Pending messages follow the others in the same list and carry a mark, so a reader can
        // tell them apart. Each is a copy, which may be changed and moved.
        for (Json message : pendingVisibleMessages(thread)) {
            message["pending"] = true;
            messages.push_back(std::move(message));
        }
        co_return VscodeHistorySource::local(threadId, messages, std::bind(localValid, link, identity), link.data());
    }

    static QCoro::Task<std::shared_ptr<VscodeHistorySource>> remote(QPointer<NetworkLink> link, QString threadId,
                                                                    QString host, QString identity)
    {
        const QString path = QStringLiteral("/api/vscode-history/resolve?host_id=") + component(host)
                             + QStringLiteral("&thread_id=") + component(threadId);
        QCoro::Task<Json> asking = link->call(path);
        const Json answer = co_await asking;
        // The answer must repeat the thread and host that were asked for and carry a conversation
        // id as text. Otherwise the source would be bound to the history of some other chat.
        if (!link || link->_disposed || link->historyIdentity() != identity
            || jsonMember(answer, "thread_id") != Json(toStd(threadId)) || jsonMember(answer, "host_id") != Json(toStd(host))
            || !jsonMember(answer, "conversation_id").is_string())
            throw FormatFailure(kSourceChanged);
        auto state = std::make_shared<RemoteHistory>();
        state->link = link;
        state->identity = identity;
        state->conversationId = jsonValueText(jsonMember(answer, "conversation_id"));
        auto source = std::make_shared<VscodeHistorySource>();
        // Identity and host are part of the key, so one conversation id met under another account
        // or host gets a key of its own.
        source->key = identity + QLatin1Char('|') + host + QLatin1Char('|') + state->conversationId;
        // The four callbacks each hold the shared state, which lives as long as the source or a
        // running request needs it. The state does not point back to the source, so no ownership
        // cycle arises.
        source->valid = std::bind(remoteValid, state);
        source->summary = std::bind(remoteSummary, state);
        source->page = std::bind(remotePage, state, std::placeholders::_1);
        source->load = std::bind(remoteLoad, state, std::placeholders::_1);
        source->link = link.data();
        co_return source;
    }
};

// The link is the parent and the member only a weak pointer: should the service be destroyed
// earlier, the next call makes a new one.
ConversationArchiveSync *NetworkLink::conversationArchive()
{
    if (!_conversationArchive) {
        const QPointer<NetworkLink> self(this);
        _conversationArchive = new ConversationArchiveSync(
            std::bind(NetworkLinkHistory::call, self, std::placeholders::_1, std::placeholders::_2),
            std::bind(NetworkLinkHistory::readArchivedThread, self, std::placeholders::_1),
            std::bind(NetworkLinkHistory::changed, self),
            std::bind(NetworkLinkHistory::archiveCurrent, self, std::placeholders::_1, std::placeholders::_2,
                      std::placeholders::_3),
            std::bind(NetworkLinkHistory::now, self), this);
        // A link that is already disposed still returns an object, so callers need no null check,
        // but the service is disposed at once because the link's own disposal may have passed it
        // by.
        if (_disposed)
            _conversationArchive->dispose();
    }
    return _conversationArchive;
}

VscodeHistorySync *NetworkLink::vscodeArchive()
{
    if (!_vscodeArchive) {
        const QPointer<NetworkLink> self(this);
        VscodeHistorySync::Hooks hooks;
        hooks.call = std::bind(NetworkLinkHistory::call, self, std::placeholders::_1, std::placeholders::_2);
        hooks.historyScope = std::bind(NetworkLinkHistory::scope, self);
        hooks.chats = std::bind(NetworkLinkHistory::chats, self);
        hooks.readThread = std::bind(NetworkLinkHistory::readVscode, self, std::placeholders::_1);
        hooks.claimOwner = std::bind(NetworkLinkHistory::claimOwner, self);
        hooks.changed = std::bind(NetworkLinkHistory::changed, self);
        hooks.refreshCatalogue = std::bind(NetworkLinkHistory::refreshCatalogue, self);
        hooks.clock = std::bind(NetworkLinkHistory::now, self);
        _vscodeArchive = new VscodeHistorySync(std::move(hooks), this);
        if (_disposed)
            _vscodeArchive->dispose();
    }
    return _vscodeArchive;
}

AutoHostRuntime *NetworkLink::autoHost() const
{
    return _hostSession ? _hostSession->autoHost() : nullptr;
}

// Both flags are in the text, so losing trust alone turns an ending of true|true into true|false
// and invalidates every source opened before.
QString NetworkLink::historyIdentity() const
{
    return _base.toString() + QLatin1Char('|') + orNull(_networkId) + QLatin1Char('|') + orNull(_deviceId)
           + QLatin1Char('|') + boolText(_signedIn) + QLatin1Char('|') + boolText(_trusted);
}

std::optional<QString> NetworkLink::_historyScope() const
{
    // The scope vanishes as soon as the host session is no longer connected, and claimOwner then
    // fails. historyIdentity() ignores the connection, so open sources survive such a break.
    if (_disposed || _controlOnly || !_hostSession || !_hostSession->connected() || !_signedIn || !_trusted
        || _networkId.isEmpty())
        return std::nullopt;
    return _base.toString() + QLatin1Char('|') + _networkId + QLatin1Char('|') + _deviceId;
}

// An empty network is not replaced by a word here: the two callbacks that claim ownership with
// this text refuse an empty network first.
QString NetworkLink::archiveOwnerScope() const
{
    return _base.toString() + QLatin1Char('|') + _networkId;
}

QCoro::Task<std::shared_ptr<VscodeHistorySource>> NetworkLink::vscodeHistory(Json chat, std::optional<QString> host)
{
    const Json vscodeId = jsonMember(chat, "vscode_id");
    // With "vscode_id" null and "id" a, thread a is read; a "vscode_id" that is not null wins.
    const QString threadId = jsonValueText(vscodeId.is_null() ? jsonMember(chat, "id") : vscodeId);
    const QString identity = historyIdentity();
    const QString target = host.value_or(_deviceId);
    const QPointer<NetworkLink> self(this);
    // With no host given and no device id known, the target is empty and the local read is taken
    // even when signed in. Once the relay is chosen there is no falling back: a failed resolve
    // reaches the caller.
    if (_signedIn && _trusted && !target.isEmpty()) {
        QCoro::Task<std::shared_ptr<VscodeHistorySource>> opening =
            NetworkLinkHistory::remote(self, threadId, target, identity);
        co_return co_await opening;
    }
    if (_controlOnly)
        throw FormatFailure(kSignInFirst);
    QCoro::Task<std::shared_ptr<VscodeHistorySource>> reading = NetworkLinkHistory::local(self, threadId, identity);
    co_return co_await reading;
}

QCoro::Task<Json> NetworkLink::vscodeCatalog(QString host)
{
    const QString identity = historyIdentity();
    const QPointer<NetworkLink> self(this);
    Json list = Json::array();
    QSet<QString> seen;
    std::optional<QString> cursor;
    while (true) {
        QString path = QStringLiteral("/api/vscode-history/catalog?host_id=") + component(host);
        if (cursor)
            path += QStringLiteral("&cursor=") + component(*cursor);
        QCoro::Task<Json> asking = call(path);
        const Json answer = co_await asking;
        // Compared with the identity from before the first page, so the list cannot mix pages of
        // two accounts. A failure on any page drops what was gathered so far.
        if (!self || _disposed || historyIdentity() != identity)
            throw FormatFailure(kAccountChanged);
        if (jsonMember(answer, "protocol") != Json(1))
            throw FormatFailure(kUpdateServer);
        const Json items = jsonMember(answer, "items");
        if (items.is_array()) {
            for (const Json &item : items)
                list.push_back(item);
        }
        const Json next = jsonMember(answer, "next_cursor");
        if (!next.is_string())
            co_return list;
        const QString text = jsonValueText(next);
        // The relay decides when the pages end, so a repeated cursor must stop the loop: after
        // cursors A, B, A the third page fails here instead of circling for ever.
        if (seen.contains(text))
            throw FormatFailure(kRepeatedPage);
        seen.insert(text);
        cursor = text;
    }
}

} // namespace tessary
