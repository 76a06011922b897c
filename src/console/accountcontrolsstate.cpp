#include "console/accountcontrolsstate.h"

#include "agent/desktopplatform.h"
#include "agent/tessarycontroller.h"
#include "common/crypto.h"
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

bool isPendingState(const QString &state)
{
    return state == QLatin1String("submitting") || state == QLatin1String("queued") || state == QLatin1String("accepted")
        || state == QLatin1String("running") || state == QLatin1String("unknown");
}

bool isTrue(const Json &map, const char *key)
{
    return jsonMember(map, key) == Json(true);
}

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
    return status == 400 || status == 401 || status == 403 || status == 404 || status == 409 || status == 422
        || status == 429;
}

QString hostSegment(const QString &id)
{
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_-]{1,100}$"));
    if (!pattern.match(id).hasMatch())
        throw FormatFailure(QStringLiteral("Некорректный идентификатор устройства"));
    return id;
}

} // namespace

AccountControlsState::AccountControlsState(QObject *parent)
    : QObject(parent)
{
    _timer.setInterval(3000);
    connect(&_timer, &QTimer::timeout, this, &AccountControlsState::refreshNow);
}

AccountControlsState::~AccountControlsState()
{
    dispose();
}

NetworkLink *AccountControlsState::link() const
{
    return _link.data();
}

void AccountControlsState::setLink(NetworkLink *link)
{
    if (_link == link)
        return;
    _link = link;
    Q_EMIT changed();
}

TessaryController *AccountControlsState::controller() const
{
    return _controller.data();
}

void AccountControlsState::setController(TessaryController *controller)
{
    if (_controller == controller)
        return;
    _controller = controller;
    Q_EMIT changed();
}

bool AccountControlsState::remote() const
{
    return !_controller && _link;
}

void AccountControlsState::start()
{
    if (_shown)
        return;
    _shown = true;
    if (_controller)
        connect(_controller, &TessaryController::changed, this, &AccountControlsState::changed);
    if (_link)
        connect(_link, &NetworkLink::changed, this, &AccountControlsState::changed);
    refreshNow();
    _timer.start();
}

void AccountControlsState::dispose()
{
    _shown = false;
    _timer.stop();
    if (_controller)
        disconnect(_controller, nullptr, this, nullptr);
    if (_link)
        disconnect(_link, nullptr, this, nullptr);
}

void AccountControlsState::show()
{
    if (_shown)
        Q_EMIT changed();
}

// ---- what the card shows ----

Json AccountControlsState::account() const
{
    if (_controller)
        return _controller->publicAccountState();
    const Json account = jsonMember(_view, "account");
    return account.is_object() ? account : Json::object();
}

Json AccountControlsState::hostList() const
{
    Json hosts = Json::array();
    if (!_link)
        return hosts;
    for (const Json &device : LinkDevices::of(_link)->devices()) {
        if (device.is_object() && jsonString(device, "kind") == QLatin1String("host") && isTrue(device, "trusted")
            && !isTrue(device, "revoked"))
            hosts.push_back(device);
    }
    return hosts;
}

QVariantList AccountControlsState::hosts() const
{
    QVariantList list;
    for (const Json &host : hostList())
        list.append(QVariantMap{{QStringLiteral("id"), jsonString(host, "id")},
                                {QStringLiteral("name"), jsonString(host, "name")}});
    return list;
}

int AccountControlsState::hostIndex() const
{
    const QVariantList list = hosts();
    for (int i = 0; i < list.size(); ++i) {
        if (_hostId && list[i].toMap().value(QStringLiteral("id")).toString() == *_hostId)
            return i;
    }
    return -1;
}

bool AccountControlsState::pending() const
{
    return _state && isPendingState(*_state) && !_settled;
}

QString AccountControlsState::accountLine() const
{
    const Json map = account();
    if (!jsonMember(map, "email").is_string())
        return QStringLiteral("Аккаунт не подтверждён");
    const Json plan = jsonMember(map, "plan");
    return jsonString(map, "email") + QStringLiteral(" · ")
        + (plan.is_string() ? fromStd(plan.get<std::string>()) : QStringLiteral("план не указан"));
}

bool AccountControlsState::switchSupported() const
{
    return _controller || isTrue(_view, "account_controls");
}

bool AccountControlsState::hostAvailable() const
{
    if (_controller)
        return _controller->connected && !_controller->busy && !_controller->uncertain;
    return isTrue(_view, "online") && !isTrue(_view, "busy");
}

bool AccountControlsState::browserSupported() const
{
    return _controller || isTrue(_view, "account_browser");
}

bool AccountControlsState::loginPending() const
{
    return isTrue(account(), "login_pending");
}

bool AccountControlsState::confirmationRequired() const
{
    return isTrue(account(), "confirmation_required");
}

bool AccountControlsState::hostBrowserLogin() const
{
    return loginPending() && jsonString(account(), "login_method") == QLatin1String("host_browser");
}

QString AccountControlsState::userCode() const
{
    const Json map = account();
    const Json expires = jsonMember(map, "expires_at");
    if (!expires.is_number_integer() || nowSeconds() >= expires.get<qint64>() || !jsonMember(map, "user_code").is_string())
        return QString();
    return jsonString(map, "user_code");
}

bool AccountControlsState::hasLoginUrl() const
{
    return _controller && _controller->loginUrl.has_value();
}

bool AccountControlsState::showUseAccount() const
{
    return confirmationRequired() && isTrue(account(), "signed_in") && (remote() || (_controller && _controller->canConfirmAccount()))
        && userCode().isEmpty() && !loginPending();
}

bool AccountControlsState::showCancel() const
{
    return !userCode().isEmpty() || loginPending() || (_controller && _controller->loginId.has_value());
}

bool AccountControlsState::canSignInOther() const
{
    return switchSupported() && browserSupported() && hostAvailable() && !_busy && !pending() && !loginPending();
}

bool AccountControlsState::canUseAccount() const
{
    return hostAvailable() && !_busy && !pending();
}

bool AccountControlsState::canCancel() const
{
    return !_busy && !pending();
}

bool AccountControlsState::canCodeLogin() const
{
    return switchSupported() && hostAvailable() && !_busy && !pending() && !loginPending();
}

QString AccountControlsState::pendingLine() const
{
    return pending() ? QStringLiteral("Проверяем результат: ") + *_state + QStringLiteral(". Повторная команда не отправляется.")
                     : QString();
}

QString AccountControlsState::unconfirmedLine() const
{
    return _settled ? QStringLiteral("Результат команды не подтверждён: компьютер не сообщил, чем она закончилась. "
                                     "Проверьте аккаунт на выбранном компьютере; команда повторно не отправлялась.")
                    : QString();
}

// ---- journal ----

QString AccountControlsState::journal() const
{
    if (_controller || !_link)
        return QString();
    return QDir(_link->profileDirectory()).filePath(QStringLiteral("account-command.json"));
}

std::optional<Json> AccountControlsState::readJournal() const
{
    const QString path = journal();
    if (path.isEmpty())
        return std::nullopt;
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
    QDir().mkpath(QFileInfo(path).absolutePath());
    StateFile::replaceOwnerOnly(path, compactJsonBytes(journal), journalLink);
}

void AccountControlsState::takeJournal(const Json &journal)
{
    const Json state = jsonMember(journal, "state");
    _state = state.is_string() ? std::optional<QString>(fromStd(state.get<std::string>())) : std::nullopt;
    _settled = isTrue(journal, "settled");
}

QString AccountControlsState::newCommandId()
{
    return QString::fromLatin1(crypto::secureRandom(20).toHex());
}

// ---- refresh ----

void AccountControlsState::refreshNow()
{
    refresh();
}

QCoro::Task<> AccountControlsState::refresh()
{
    if (_busy)
        co_return;
    if (_controller)
        co_await refreshLocal();
    else
        co_await refreshRemote();
}

QCoro::Task<> AccountControlsState::refreshLocal()
{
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
            _error = localCheckFailed;
            _errorFromRefresh = true;
        }
    }
    if (self)
        show();
}

QCoro::Task<> AccountControlsState::refreshRemote()
{
    QPointer<AccountControlsState> self(this);
    QPointer<NetworkLink> link = _link;
    if (!link || !link->trusted())
        co_return;
    try {
        if (!_hostId) {
            const Json hosts = hostList();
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

QCoro::Task<> AccountControlsState::followJournal(QPointer<NetworkLink> link)
{
    QPointer<AccountControlsState> self(this);
    std::optional<Json> journal = readJournal();
    if (!journal)
        co_return;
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
        if (state == QLatin1String("failed") || state == QLatin1String("rejected"))
            _error = failureFor(jsonString(*journal, "action"));
    }
    // The relay no longer lists the command, never did, or lists it only as "unknown":
    // after a bounded wait the command ends as unconfirmed instead of blocking the card.
    const bool unseen = !job || jsonString(updated, "state") == QLatin1String("unknown");
    if (unseen) {
        const Json since = jsonMember(updated, "unsettled_since");
        if (!since.is_number_integer()) {
            updated["unsettled_since"] = nowSeconds();
        } else if (nowSeconds() - since.get<qint64>() >= _commandWait) {
            updated["state"] = "unknown";
            updated["settled"] = true;
        }
    } else {
        updated.erase("unsettled_since");
    }
    if (updated != *journal)
        save(updated);
    takeJournal(updated);
}

void AccountControlsState::chooseHost(const QString &id)
{
    if (_busy || pending() || (_hostId && *_hostId == id))
        return;
    _hostId = id;
    _view = Json::object();
    Q_EMIT changed();
    refreshNow();
}

// ---- actions ----

QVariantMap AccountControlsState::actionDialog(const QString &action)
{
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

QCoro::Task<> AccountControlsState::perform(QString action)
{
    if (_busy || pending())
        co_return;
    QPointer<AccountControlsState> self(this);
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
        const QString identity = controller->accountIdentity();
        const std::optional<QString> expected = identity.isEmpty() ? std::nullopt : std::optional<QString>(identity);
        co_await controller->accountAction(action, expected, true);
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
            const Json account = jsonMember(_view, "account");
            body["account_identity"] = account.is_object() ? jsonMember(account, "identity") : Json();
        }
        const Json answer = co_await link->call(QStringLiteral("/api/commands"), body);
        if (!self)
            co_return;
        const Json state = jsonMember(answer, "state");
        journal["state"] = state.is_string() ? state : Json("queued");
        save(journal);
        takeJournal(journal);
    } catch (const RelayFailure &failure) {
        if (!self)
            co_return;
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
        if (self && _shown) {
            _error = QStringLiteral("Не удалось открыть браузер. Проверьте браузер по умолчанию и повторите открытие входа.");
            Q_EMIT changed();
        }
    }
}

void AccountControlsState::copyCode() const
{
    const QString code = userCode();
    if (!code.isEmpty() && QGuiApplication::clipboard())
        QGuiApplication::clipboard()->setText(code);
}

} // namespace tessary
