#include "console/networkpagestate.h"

#include "agent/tessarycontroller.h"
#include "common/failure.h"
#include "console/networkdevicespanel.h"
#include "console/networksigninform.h"
#include "relay/hostsession.h"
#include "relay/linkdevices.h"
#include "relay/networklink.h"
#include "relay/networklinksession.h"

namespace tessary {
namespace {

NetworkLinkSession &lifecycleOf(NetworkLink *link)
{
    NetworkLinkSession *lifecycle = link ? NetworkLinkSession::of(link) : nullptr;
    if (!lifecycle)
        throw Failure(QStringLiteral("Связь с сервером не настроена"));
    return *lifecycle;
}

QCoro::Task<> addProjectRoot(QPointer<NetworkLink> link, QString path)
{
    if (!link || !link->controller())
        throw Failure(QStringLiteral("Связь с сервером не настроена"));
    co_await link->controller()->addProjectRoot(path);
}

QCoro::Task<> refreshProjects(QPointer<NetworkLink> link)
{
    if (!link || !link->controller())
        throw Failure(QStringLiteral("Связь с сервером не настроена"));
    co_await link->controller()->refreshDirectoryProjects();
}

QCoro::Task<> switchHost(QPointer<NetworkLink> link, bool on)
{
    if (!link)
        co_return;
    NetworkLinkSession &lifecycle = lifecycleOf(link);
    if (on)
        co_await lifecycle.enable();
    else
        lifecycle.disable();
}

QCoro::Task<> refreshLinkDevices(QPointer<NetworkLink> link)
{
    if (link)
        co_await LinkDevices::of(link)->refresh();
}

} // namespace

NetworkPageState::NetworkPageState(QObject *parent)
    : QObject(parent)
{
}

NetworkPageState::~NetworkPageState()
{
    dispose();
}

NetworkLink *NetworkPageState::link() const
{
    return _link.data();
}

void NetworkPageState::setLink(NetworkLink *link)
{
    if (_link == link)
        return;
    if (_link)
        disconnect(_link, nullptr, this, nullptr);
    delete _hostListener;
    _hostListener = nullptr;
    _link = link;
    if (_shown && _link)
        linkChanged();
    Q_EMIT changed();
}

void NetworkPageState::setConsoleLayout(bool value)
{
    if (_consoleLayout == value)
        return;
    _consoleLayout = value;
    Q_EMIT changed();
}

void NetworkPageState::setInitialSection(int value)
{
    value = qBound(0, value, 5);
    if (_initialSection == value)
        return;
    _initialSection = value;
    if (!_started)
        _section = value;
    Q_EMIT changed();
}

#define NETWORK_PAGE_SETTER(name, member)                                                                              \
    void NetworkPageState::name(const QString &value)                                                                  \
    {                                                                                                                  \
        if (member == value)                                                                                           \
            return;                                                                                                    \
        member = value;                                                                                                \
        Q_EMIT changed();                                                                                              \
    }

NETWORK_PAGE_SETTER(setUserName, _userName)
NETWORK_PAGE_SETTER(setPassword, _password)
NETWORK_PAGE_SETTER(setRepeat, _repeat)
NETWORK_PAGE_SETTER(setDeviceName, _deviceName)
NETWORK_PAGE_SETTER(setServer, _server)

#undef NETWORK_PAGE_SETTER

void NetworkPageState::setRegistering(bool value)
{
    _registering = value;
    _repeat.clear();
    _error.clear();
    Q_EMIT changed();
}

void NetworkPageState::setPasswordVisible(bool value)
{
    if (_passwordVisible == value)
        return;
    _passwordVisible = value;
    Q_EMIT changed();
}

void NetworkPageState::setConsoleTab(int value)
{
    value = qBound(0, value, 3);
    if (_consoleTab == value)
        return;
    _consoleTab = value;
    Q_EMIT changed();
}

void NetworkPageState::setSection(int value)
{
    value = qBound(0, value, 5);
    if (_section == value)
        return;
    _section = value;
    Q_EMIT changed();
}

void NetworkPageState::setKeyboardShown(bool value)
{
    if (_keyboardShown == value)
        return;
    _keyboardShown = value;
    Q_EMIT changed();
}

void NetworkPageState::setConversationAvailable(bool value)
{
    if (_conversationAvailable == value)
        return;
    _conversationAvailable = value;
    Q_EMIT changed();
}

// ---- the link's values ----

bool NetworkPageState::signedIn() const
{
    return _link && _link->signedIn();
}

bool NetworkPageState::trusted() const
{
    return _link && _link->trusted();
}

bool NetworkPageState::controlOnly() const
{
    return _link && _link->controlOnly();
}

QString NetworkPageState::accountName() const
{
    const QString name = _link ? _link->username() : QString();
    return name.isEmpty() ? QStringLiteral("Вход выполнен") : name;
}

QString NetworkPageState::deviceId() const
{
    return _link ? _link->deviceId() : QString();
}

QString NetworkPageState::baseText() const
{
    return _link ? _link->base().toString() : QString();
}

bool NetworkPageState::hostEnabled() const
{
    HostSession *host = _link ? _link->hostSession() : nullptr;
    return host && host->enabled();
}

bool NetworkPageState::hostConnected() const
{
    HostSession *host = _link ? _link->hostSession() : nullptr;
    return host && host->connected();
}

QString NetworkPageState::linkStatus() const
{
    return _link ? _link->status() : QString();
}

bool NetworkPageState::accountChangeBlocked() const
{
    return _link && _link->accountChangeBlocked();
}

QStringList NetworkPageState::projectRoots() const
{
    return _link && _link->controller() ? _link->controller()->projectRoots : QStringList();
}

// ---- what the page shows ----

QString NetworkPageState::title() const
{
    if (_consoleLayout)
        return QStringLiteral("Велмиран");
    return _section == 3 ? QStringLiteral("Чаты") : QStringLiteral("Настройки Тессари");
}

QString NetworkPageState::headerTitle() const
{
    if (controlOnly() && !signedIn())
        return QStringLiteral("Вход в вашу сеть");
    return _consoleLayout && signedIn() ? QStringLiteral("Настройки пульта") : QStringLiteral("Устройства и телефон");
}

QString NetworkPageState::introduction() const
{
    if (signedIn())
        return QString();
    if (controlOnly())
        return QStringLiteral("Войдите в свой аккаунт VELMIRAN и подтвердите этот пульт на доверенном устройстве. "
                              "Затем выберите подключённый компьютер для работы.");
    return QStringLiteral("Создайте аккаунт или войдите в существующий. На телефоне и компьютере используйте один "
                          "аккаунт Тессари. Вход Codex настраивается отдельно в «Помощнике».");
}

QString NetworkPageState::hostLine() const
{
    return hostConnected() ? QStringLiteral("Пульт включён. Телефон может давать задачи.") : QStringLiteral("Пульт выключен");
}

QString NetworkPageState::hostToggleLabel() const
{
    return hostEnabled() ? QStringLiteral("Выключить пульт") : QStringLiteral("Включить пульт");
}

QString NetworkPageState::statusLine() const
{
    if (!_error.isEmpty())
        return _error;
    return _link ? _link->detail() : QString();
}

QString NetworkPageState::submitLabel() const
{
    if (_busy)
        return QStringLiteral("Подождите…");
    return _registering ? QStringLiteral("Создать аккаунт") : QStringLiteral("Войти");
}

QString NetworkPageState::userHelp() const
{
    return _registering ? QStringLiteral("Придумайте имя: 3–64 символа, латиница, цифры, _ или -.")
                        : QStringLiteral("Имя, которое вы выбрали при регистрации.");
}

QString NetworkPageState::passwordHelp() const
{
    return _registering ? QStringLiteral("Придумайте пароль от 10 символов.") : QString();
}

QString NetworkPageState::privacyText()
{
    return QStringLiteral("Компьютер должен быть включён, а пульт и Codex подключены. HTTPS защищает канал, но сервер "
                          "видит сообщения. Сквозного шифрования пока нет. Повторный вход с сохранённым ключом "
                          "сохраняет номер устройства. Вход можно отключить, устройство заблокировать или забыть.");
}

// ---- start and end ----

void NetworkPageState::start()
{
    if (_started)
        return;
    _started = true;
    _shown = true;
    if (controlOnly())
        _deviceName = QStringLiteral("Пульт на компьютере");
    _section = _initialSection;
    _server = baseText();
    if (_link) {
        linkChanged();
        if (!_link->signedIn())
            restoreOnce(_link);
    }
    Q_EMIT changed();
}

void NetworkPageState::linkChanged()
{
    connect(_link, &NetworkLink::changed, this, &NetworkPageState::changed, Qt::UniqueConnection);
    if (!_hostListener && _link->hostSession()) {
        _hostListener = new QObject(this);
        connect(_link->hostSession(), &HostSession::stateChanged, _hostListener, [this] { Q_EMIT changed(); });
    }
    if (_link->controller())
        connect(_link->controller(), &TessaryController::changed, this, &NetworkPageState::changed, Qt::UniqueConnection);
}

void NetworkPageState::dispose()
{
    _shown = false;
    if (_link) {
        disconnect(_link, nullptr, this, nullptr);
        if (_link->controller())
            disconnect(_link->controller(), nullptr, this, nullptr);
    }
    delete _hostListener;
    _hostListener = nullptr;
}

QCoro::Task<> NetworkPageState::restoreOnce(QPointer<NetworkLink> link)
{
    QPointer<NetworkPageState> self(this);
    try {
        co_await lifecycleOf(link).restore();
    } catch (const std::exception &) {
        // The restore shows its own outcome on the link.
    }
    if (self && _shown)
        Q_EMIT changed();
}

// ---- actions ----

void NetworkPageState::run(Action action)
{
    runAction(std::move(action));
}

QCoro::Task<> NetworkPageState::runAction(Action action)
{
    QPointer<NetworkPageState> self(this);
    _busy = true;
    _error.clear();
    Q_EMIT changed();
    QString failure;
    try {
        co_await action();
    } catch (const std::exception &error) {
        failure = failureText(error);
    }
    if (!self)
        co_return;
    if (!failure.isEmpty())
        _error = failure;
    if (_shown) {
        _busy = false;
        Q_EMIT changed();
    }
}

void NetworkPageState::submit()
{
    run(std::bind(&NetworkPageState::submission, this));
}

QCoro::Task<> NetworkPageState::submission()
{
    QPointer<NetworkPageState> self(this);
    const NetworkSignInForm::Checked form = NetworkSignInForm::check(
        {_userName, _password, _repeat, _deviceName, _server, _registering});
    if (!_link)
        throw Failure(QStringLiteral("Связь с сервером не настроена"));
    QPointer<NetworkLink> link = _link;
    link->setBase(form.base);
    NetworkLinkSession &lifecycle = lifecycleOf(link);
    if (_registering) {
        co_await lifecycle.registerAccount(form.username, form.password);
        if (!self)
            co_return;
        _registering = false;
        _repeat.clear();
        _error = QStringLiteral("Аккаунт создан. Если вход прервался, нажмите «Войти».");
        if (_shown)
            Q_EMIT changed();
    }
    if (!link)
        co_return;
    co_await lifecycleOf(link).login(form.username, form.password, form.deviceName);
    if (!self)
        co_return;
    _password.clear();
    _error.clear();
    Q_EMIT changed();
}

QVariantMap NetworkPageState::leaveDialog(bool switching)
{
    return {{QStringLiteral("title"),
             switching ? QStringLiteral("Сменить аккаунт VELMIRAN?") : QStringLiteral("Выйти из VELMIRAN?")},
            {QStringLiteral("text"),
             QStringLiteral("Будет отключён вход на этом устройстве. Чаты и файлы сохранятся. Вход Codex не изменится. "
                            "Ключ и доверие к этому устройству сохранятся при повторном входе в тот же аккаунт.")},
            {QStringLiteral("confirm"), switching ? QStringLiteral("Сменить аккаунт") : QStringLiteral("Выйти")}};
}

void NetworkPageState::leaveAccount(bool switching)
{
    if (!_shown)
        return;
    run(std::bind(&NetworkPageState::leave, this, switching));
}

QCoro::Task<> NetworkPageState::leave(bool switching)
{
    QPointer<NetworkPageState> self(this);
    co_await lifecycleOf(_link).logout();
    if (!self)
        co_return;
    _userName.clear();
    _password.clear();
    _repeat.clear();
    _registering = false;
    _error = switching ? QStringLiteral("Введите логин и пароль другого аккаунта VELMIRAN.")
                       : QStringLiteral("Вы вышли из аккаунта VELMIRAN.");
    Q_EMIT changed();
}

void NetworkPageState::addRoot(const QString &path)
{
    const QString trimmed = path.trimmed();
    if (trimmed.isEmpty())
        return;
    run(std::bind(addProjectRoot, _link, trimmed));
}

void NetworkPageState::refreshFolders()
{
    run(std::bind(refreshProjects, _link));
}

void NetworkPageState::toggleHost()
{
    run(std::bind(switchHost, _link, !hostEnabled()));
}

void NetworkPageState::refreshDevices()
{
    run(std::bind(refreshLinkDevices, _link));
}

void NetworkPageState::attachDevicesPanel(QObject *item)
{
    NetworkDevicesPanel *panel = qobject_cast<NetworkDevicesPanel *>(item);
    if (!panel && item)
        panel = qobject_cast<NetworkDevicesPanel *>(item->property("panel").value<QObject *>());
    if (!panel && item)
        panel = item->findChild<NetworkDevicesPanel *>();
    if (!panel)
        return;
    QPointer<NetworkDevicesPanel> attached(panel);
    panel->setRunner([this](NetworkDevicesPanel::Action action) { run(std::move(action)); });
    panel->setBusy(_busy);
    connect(this, &NetworkPageState::changed, panel, [this, attached] {
        if (attached)
            attached->setBusy(_busy);
    });
}

void NetworkPageState::openNetworkAccount()
{
    if (_consoleLayout)
        setConsoleTab(2);
    else
        setSection(1);
    Q_EMIT accountRequested();
}

} // namespace tessary
