// The card's refresh, its command journal and its actions.
#include "console/accountcontrolsstate.h"

#include "agent/desktopplatform.h"
#include "agent/tessarycontroller.h"
#include "common/crypto.h"
#include "common/exactpattern.h"
#include "common/failurekinds.h"
#include "common/statefile.h"
#include "relay/linkdevices.h"
#include "relay/networklink.h"
#include "relay/relayfailure.h"

#include <QClipboard>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QRegularExpression>

namespace tessary {
namespace {

const QString journalLink = QStringLiteral("Журнал команды аккаунта не должен быть ссылкой");
const QString remoteCheckFailed = QStringLiteral("Не удалось проверить аккаунт. Повторите проверку связи.");
const QString localCheckFailed = QStringLiteral("Не удалось проверить вход Codex. Проверьте подключение.");

// Counts only a JSON boolean true. A missing member, the number 1 or the text "true" all give
// false, so an odd reply switches nothing on.
bool isTrue(const Json &map, const char *key)
{
    return jsonMember(map, key) == Json(true);
}

// Wall-clock seconds, since the value is saved in the journal as "unsettled_since" and must still
// mean the same after a restart.
qint64 nowSeconds()
{
    return QDateTime::currentSecsSinceEpoch();
}

QString failureFor(const QString &action)
{
    return action == QLatin1String("account_browser")
        ? QStringLiteral("Не удалось открыть вход на компьютере. Проверьте браузер на выбранном ПК. Вход автоматически "
                         "не повторяется.")
        : QStringLiteral("Действие аккаунта не выполнено. Проверьте связь и состояние хоста.");
}

// Relay refusals after which the command surely did not start.
bool refusedOutright(int status)
{
    // Any other status, 500 for one, leaves the outcome open: actRemote() then keeps the journal
    // at "submitting", and pending() holds back new commands until followJournal() learns more.
    return status == 400 || status == 401 || status == 403 || status == 404 || status == 409 || status == 422
        || status == 429;
}

// The id is placed straight into a request path, so it has to match one to 100 letters, digits,
// "_" or "-" first. An empty id throws, and no request is made.
QString hostSegment(const QString &id)
{
    static const QRegularExpression pattern = exactPattern(QStringLiteral("[A-Za-z0-9_-]{1,100}"));
    if (!pattern.match(id).hasMatch())
        throw FormatFailure(QStringLiteral("Некорректный идентификатор устройства"));
    return id;
}

} // namespace

// ---- journal ----

QString AccountControlsState::journal() const
{
    // Only commands sent over the link are journaled. With a local controller the path is empty,
    // which readJournal() and save() take as nothing to read or write.
    if (_controller || !_link)
        return QString();
    return QDir(_link->profileDirectory()).filePath(QStringLiteral("account-command.json"));
}

std::optional<Json> AccountControlsState::readJournal() const
{
    const QString path = journal();
    if (path.isEmpty())
        return std::nullopt;
    // No file yet means no command was ever journaled. A link, a non-regular file or one above 64
    // KiB throws instead, so a bad journal is not mistaken for an absent one.
    const auto bytes = StateFile::read(path, journalLink, 64 * StateFile::KiB);
    if (!bytes)
        return std::nullopt;
    return parseJsonObject(*bytes);
}

// Written whole: a torn journal would forget a command that may already run.
void AccountControlsState::save(const Json &journal)
{
    const QString path = this->journal();
    if (path.isEmpty())
        return;
    // The profile folder may not exist before the first command, and the temporary sibling of the
    // journal is created in that same folder.
    QDir().mkpath(QFileInfo(path).absolutePath());
    StateFile::replaceOwnerOnly(path, compactJsonBytes(journal), journalLink);
}

// Copies the journal into the fields pending() reads. Both are overwritten each time: a journal
// without "settled" clears the flag left by the previous command, and a state that is not text
// leaves no state, hence nothing pending.
void AccountControlsState::takeJournal(const Json &journal)
{
    const Json state = jsonMember(journal, "state");
    _state = state.is_string() ? std::optional<QString>(fromStd(state.get<std::string>())) : std::nullopt;
    _settled = isTrue(journal, "settled");
}

QString AccountControlsState::newCommandId()
{
    // 20 random bytes become 40 hex digits. This id is the only thing that ties the journal to an
    // entry of the relay's job list.
    return QString::fromLatin1(crypto::secureRandom(20).toHex());
}

// ---- refresh ----

void AccountControlsState::refreshNow()
{
    refresh();
}

QCoro::Task<> AccountControlsState::refresh()
{
    // A timer tick during an action is dropped. Nothing is lost, as perform() refreshes by itself
    // once the action is over.
    if (_busy)
        co_return;
    if (_controller)
        co_await refreshLocal();
    else
        co_await refreshRemote();
}

QCoro::Task<> AccountControlsState::refreshLocal()
{
    // The card or the controller may be destroyed while the coroutine is suspended, so members are
    // touched after the co_await only when this pointer still holds.
    QPointer<AccountControlsState> self(this);
    QPointer<TessaryController> controller = _controller;
    try {
        co_await controller->account();
        // An action's failure stays until the next action; only the refresh's own goes.
        if (self && _shown && _errorFromRefresh) {
            _error.clear();
            _errorFromRefresh = false;
        }
    } catch (const std::exception &) {
        if (self && _shown) {
            // The flag marks the message as the refresh's own, which lets the next successful
            // refresh remove it without wiping the failure of an action.
            _error = localCheckFailed;
            _errorFromRefresh = true;
        }
    }
    if (self)
        show();
}

// Picks a host if none is chosen, fetches its view, then follows the journaled command. A failure
// in any step skips the rest and keeps the last view, so the card shows old data with an error
// rather than going blank.
QCoro::Task<> AccountControlsState::refreshRemote()
{
    QPointer<AccountControlsState> self(this);
    QPointer<NetworkLink> link = _link;
    if (!link || !link->trusted())
        co_return;
    try {
        if (!_hostId) {
            const Json hosts = hostList();
            // The first online host wins. With A offline and B online, B is chosen; with both
            // offline, the fallback below takes A. Once set, the choice is not revisited by later
            // refreshes.
            for (const Json &host : hosts) {
                if (isTrue(host, "online")) {
                    _hostId = jsonString(host, "id");
                    break;
                }
            }
            if (!_hostId && !hosts.empty())
                _hostId = jsonString(hosts.front(), "id");
        }
        if (_hostId) {
            // Kept as a copy because chooseHost() can change the field while the call is on its
            // way; the reply is compared with it afterwards.
            const QString asked = *_hostId;
            const Json view = co_await link->call(QStringLiteral("/api/hosts/") + hostSegment(asked) + QStringLiteral("/view"));
            if (!self)
                co_return;
            // Another host chosen meanwhile: that host's view is on its way.
            if (_hostId == asked)
                _view = view;
        }
        co_await followJournal(link);
        if (!self)
            co_return;
    } catch (const std::exception &) {
        if (!self)
            co_return;
        if (_shown)
            _error = remoteCheckFailed;
    }
    show();
}

// Brings the journaled command up to date from the relay's job list. It never sends the command
// again; it only moves the stored state forward until pending() is false.
QCoro::Task<> AccountControlsState::followJournal(QPointer<NetworkLink> link)
{
    QPointer<AccountControlsState> self(this);
    std::optional<Json> journal = readJournal();
    if (!journal)
        co_return;
    // A command that has already ended stops here, so polling costs a file read but no request for
    // the job list.
    takeJournal(*journal);
    if (!pending())
        co_return;
    const Json jobs = co_await link->call(QStringLiteral("/api/jobs"));
    if (!self)
        co_return;
    // Read again: an action may have replaced the command while the list was on its way.
    journal = readJournal();
    if (!journal)
        co_return;
    takeJournal(*journal);
    if (!pending())
        co_return;
    std::optional<Json> job;
    // A reply without an "items" array is treated as an empty list, which makes the command count
    // as unseen below.
    const Json items = jsonMember(jobs, "items");
    for (const Json &item : items.is_array() ? items : Json::array()) {
        if (item.is_object() && jsonMember(item, "command_id") == jsonMember(*journal, "command_id")) {
            job = item;
            break;
        }
    }
    Json updated = *journal;
    if (job && jsonMember(*job, "state").is_string()) {
        const QString state = jsonString(*job, "state");
        updated["state"] = toStd(state);
        // The new state is saved below and is no longer pending, so later polls return early and
        // this message is set once per command, not on every tick.
        if (state == QLatin1String("failed") || state == QLatin1String("rejected"))
            _error = failureFor(jsonString(*journal, "action"));
    }
    // The relay no longer lists the command, never did, or lists it only as "unknown":
    // after a bounded wait the command ends as unconfirmed instead of blocking the card.
    const bool unseen = !job || jsonString(updated, "state") == QLatin1String("unknown");
    if (unseen) {
        const Json since = jsonMember(updated, "unsettled_since");
        // The first unseen poll only stores the time. If that was 1000, the command stays pending
        // until the clock reaches 1000 + _commandWait, then "settled" ends it. The start time
        // lives in the file, so the wait continues across restarts.
        if (!since.is_number_integer()) {
            updated["unsettled_since"] = nowSeconds();
        } else if (nowSeconds() - since.get<qint64>() >= _commandWait) {
            updated["state"] = "unknown";
            updated["settled"] = true;
        }
    } else {
        // The command was seen again, so a later disappearance gets the full wait from its own
        // start.
        updated.erase("unsettled_since");
    }
    // Polls run every few seconds; writing only on a difference avoids flushing an identical file
    // to disk each time.
    if (updated != *journal)
        save(updated);
    takeJournal(updated);
}

void AccountControlsState::chooseHost(const QString &id)
{
    // The host cannot change while an action runs or a command is still unresolved. Choosing the
    // current host again does nothing, which keeps its view.
    if (_busy || pending() || (_hostId && *_hostId == id))
        return;
    _hostId = id;
    // The old host's account and flags must not be shown, or confirmed, under the new one. With an
    // empty view hostAvailable() is false for a remote host until the new view arrives.
    _view = Json::object();
    Q_EMIT changed();
    refreshNow();
}

// ---- actions ----

QVariantMap AccountControlsState::actionDialog(const QString &action)
{
    // Only these two actions have a dialog; any other name gives an empty map.
    if (action != QLatin1String("account_switch") && action != QLatin1String("account_browser"))
        return {};
    const QString text = action == QLatin1String("account_browser")
        ? QStringLiteral("На выбранном компьютере откроется вход OpenAI. Выберите Google или другой аккаунт там, затем "
                         "подтвердите выбранную подписку здесь, на телефоне. Код устройства не нужен. Чаты и файлы "
                         "сохранятся.")
        : QStringLiteral("На выбранном устройстве завершится текущий вход Codex. Чаты и файлы сохранятся. Затем "
                         "выберите нужную подписку на странице OpenAI и подтвердите аккаунт здесь.");
    return {{QStringLiteral("title"), QStringLiteral("Сменить аккаунт Codex?")},
            {QStringLiteral("text"), text},
            {QStringLiteral("back"), QStringLiteral("Назад")},
            {QStringLiteral("confirm"), QStringLiteral("Сменить аккаунт")}};
}

void AccountControlsState::act(const QString &action)
{
    perform(action);
}

// Runs one action at a time, locally or through the relay, and refreshes afterwards. The action is
// taken by value because a reference from act() could dangle after the first suspension.
QCoro::Task<> AccountControlsState::perform(QString action)
{
    if (_busy || pending())
        co_return;
    QPointer<AccountControlsState> self(this);
    // Set before the first co_await, so a second tap that arrives while this one is suspended
    // returns at the guard above.
    _busy = true;
    _error.clear();
    _errorFromRefresh = false;
    Q_EMIT changed();
    if (_controller)
        co_await actLocal(action);
    else
        co_await actRemote(action);
    if (!self)
        co_return;
    // Has to come before refresh(), which returns at once while the flag is set.
    _busy = false;
    if (_shown)
        Q_EMIT changed();
    co_await refresh();
}

QCoro::Task<> AccountControlsState::actLocal(QString action)
{
    QPointer<AccountControlsState> self(this);
    QPointer<TessaryController> controller = _controller;
    try {
        // The identity known before the action is handed along with it; an empty one is passed as
        // no expectation at all.
        const QString identity = controller->accountIdentity();
        const std::optional<QString> expected = identity.isEmpty() ? std::nullopt : std::optional<QString>(identity);
        co_await controller->accountAction(action, expected, true);
        // The controller is checked again because it may have gone during the await. Only a switch
        // opens the browser, and only when the action left a login address.
        if (controller && action == QLatin1String("account_switch") && controller->loginUrl) {
            const QUrl address = TessaryController::browserLoginUri(*controller->loginUrl);
            co_await DesktopPlatform::openUrl(address.toString());
        }
    } catch (const std::exception &) {
        if (self)
            _error = QStringLiteral("Вход не завершён. Откройте браузерный вход повторно или проверьте выбранный аккаунт. "
                                    "Если идёт задача, дождитесь её завершения.");
    }
}

QCoro::Task<> AccountControlsState::actRemote(QString action)
{
    // If the card goes away during the post, the file stays at "submitting" and a later refresh
    // picks the command up from there.
    QPointer<AccountControlsState> self(this);
    QPointer<NetworkLink> link = _link;
    Json journal = Json::object();
    try {
        if (!_hostId || !link)
            throw StateFailure(QStringLiteral("Не выбрано устройство с Codex"));
        journal["command_id"] = toStd(newCommandId());
        journal["host_id"] = toStd(*_hostId);
        journal["action"] = toStd(action);
        journal["state"] = "submitting";
        // Journaled before the post: a command that may reach the host is never forgotten.
        save(journal);
        takeJournal(journal);
        Q_EMIT changed();
        Json body = Json::object();
        body["command_id"] = journal["command_id"];
        body["host_id"] = journal["host_id"];
        body["project_id"] = "account-control-v1";
        body["action"] = toStd(action);
        body["text"] = "";
        body["full_access"] = false;
        if (action == QLatin1String("account_confirm")) {
            // The identity comes from the view on the card, so the confirmation names the account
            // shown there. Without an account in the view it is sent as null.
            const Json account = jsonMember(_view, "account");
            body["account_identity"] = account.is_object() ? jsonMember(account, "identity") : Json();
        }
        const Json answer = co_await link->call(QStringLiteral("/api/commands"), body);
        if (!self)
            co_return;
        const Json state = jsonMember(answer, "state");
        // An answer without a state counts as "queued", which is pending: the job list then
        // decides, and no second command can be sent meanwhile.
        journal["state"] = state.is_string() ? state : Json("queued");
        save(journal);
        takeJournal(journal);
    } catch (const RelayFailure &failure) {
        if (!self)
            co_return;
        // Without a command id nothing was journaled by this attempt, so there is no entry to
        // mark. "rejected" is not pending, so the user may try again at once.
        if (refusedOutright(failure.status()) && journal.contains("command_id")) {
            journal["state"] = "rejected";
            save(journal);
            takeJournal(journal);
        }
        _error = failure.message();
    } catch (const std::exception &) {
        // The post may have reached the relay: the journal stays at "submitting" and the
        // job list tells what became of it.
        if (self)
            _error = QStringLiteral("Действие не подтверждено. Проверьте результат; автоматически не повторяем.");
    }
}

void AccountControlsState::openLogin()
{
    // With no address to open, the user is told to go to the device login page by hand and type
    // the code.
    if (!_controller || !_controller->loginUrl) {
        _error = QStringLiteral("Откройте ") + TessaryController::deviceLoginPage()
            + QStringLiteral(" в приватной вкладке браузера и введите показанный код.");
        Q_EMIT changed();
        return;
    }
    doOpenLogin(*_controller->loginUrl);
}

QCoro::Task<> AccountControlsState::doOpenLogin(QString login)
{
    QPointer<AccountControlsState> self(this);
    try {
        const QUrl address = TessaryController::browserLoginUri(login);
        co_await DesktopPlatform::openUrl(address.toString());
    } catch (const std::exception &) {
        // Opening the browser can fail after the card is closed; the message is then dropped
        // instead of waiting for the next showing.
        if (self && _shown) {
            _error = QStringLiteral("Не удалось открыть браузер. Проверьте браузер по умолчанию и повторите открытие входа.");
            Q_EMIT changed();
        }
    }
}

void AccountControlsState::copyCode() const
{
    // userCode() is empty once the code has expired, so an outdated code never replaces what is on
    // the clipboard.
    const QString code = userCode();
    if (!code.isEmpty() && QGuiApplication::clipboard())
        QGuiApplication::clipboard()->setText(code);
}

} // namespace tessary
