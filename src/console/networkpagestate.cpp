/*
 * Turns the state of a relay link and of a sign-in form into the texts and flags a page shows.
 * Link values are read afresh in the getters, and the changed signal tells the page to read them
 * again, whether a setter or the link caused it. Layout, first section and link are set before
 * start(), which fixes the opening section, connects to the link and tries to restore a session if
 * signed out. dispose() stops the timer and the listening, and the destructor calls it too.
 * _started marks that the opening section is settled, while _shown tells whether the page is live.
 */
#include "console/networkpagestate.h"

#include "agent/tessarycontroller.h"
#include "common/failure.h"
#include "relay/hostsession.h"
#include "relay/linkdevices.h"
#include "relay/networklink.h"

namespace tessary {

NetworkPageState::NetworkPageState(QObject *parent)
    : ActionRunner(parent)
{
    // Only the interval, 15 seconds, is set here; start() sets the timer going.
    _devicesTimer.setInterval(kDevicesRefreshMs);
    connect(&_devicesTimer, &QTimer::timeout, this, [this] {
        // A tick that falls into a running action is dropped, not queued; the next one tries
        // again.
        if (_shown && !_busy && signedIn())
            refreshDevicesQuietly();
    });
}

// A failed look changes nothing: the link's own status says what is wrong with it.
QCoro::Task<> NetworkPageState::refreshDevicesQuietly()
{
    QPointer<NetworkLink> link = _link;
    // Bypasses run() so that a periodic refresh neither disables the page nor wipes its status
    // line. No member is used after the wait, so the page may be gone by then.
    try {
        if (link)
            co_await LinkDevices::of(link)->refresh();
    } catch (const std::exception &) {
    }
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
    // Deleting the listener cuts the connection to the old host session. The pointer must be reset
    // as well, since linkChanged() makes a new listener only when it is null.
    delete _hostListener;
    _hostListener = nullptr;
    _link = link;
    // Before start() the link is merely stored; start() makes the connections itself.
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
    // After the start only the stored value changes and the open section stays. Out-of-range
    // values are clamped, so 9 becomes 5 and -2 becomes 0.
    if (!_started)
        _section = value;
    Q_EMIT changed();
}

void NetworkPageState::setField(QString &field, const QString &value)
{
    // An equal value sends no signal, which ends the round trip between a text field and the
    // property bound to it.
    if (field == value)
        return;
    field = value;
    Q_EMIT changed();
}

void NetworkPageState::setUserName(const QString &value)
{
    setField(_userName, value);
}

void NetworkPageState::setPassword(const QString &value)
{
    setField(_password, value);
}

void NetworkPageState::setRepeat(const QString &value)
{
    setField(_repeat, value);
}

void NetworkPageState::setDeviceName(const QString &value)
{
    setField(_deviceName, value);
}

void NetworkPageState::setServer(const QString &value)
{
    setField(_server, value);
}

void NetworkPageState::setRegistering(bool value)
{
    // There is no test for an equal value: choosing the current mode again still empties the
    // repeated password and the message.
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

void NetworkPageState::setSection(int value)
{
    // Mapped before the comparison, so it is the section really shown that counts. With 3 absent
    // and 1 open, asking for 3 gives 1 and returns, leaving the sign-in state as it was.
    value = shownSection(value);
    if (_section == value)
        return;
    _section = value;
    // Another section chosen: the page is no longer only there to sign in.
    _openedToSignIn = false;
    Q_EMIT changed();
}

void NetworkPageState::setAbsentSections(const QList<int> &sections)
{
    if (_absentSections == sections)
        return;
    _absentSections = sections;
    // Before the start nothing is moved, because start() maps the initial section itself. Later,
    // an open section that becomes absent gives way to 1.
    if (_started)
        _section = shownSection(_section);
    Q_EMIT changed();
}

// A section whose screen is not there opens the network section instead, so that an entry
// never leads to an empty page.
int NetworkPageState::shownSection(int value) const
{
    value = qBound(0, value, 5);
    return _absentSections.contains(value) ? 1 : value;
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

QString NetworkPageState::fileError() const
{
    return _link ? _link->fileError() : QString();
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
    // Tested before the layout, so a signed-out control-only link gets the sign-in heading in
    // either layout.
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

// Beside "Выключить пульт" the line never says that it is off: a switched-on link that
// lost its channel says that it is reconnecting.
QString NetworkPageState::hostLine() const
{
    if (hostConnected())
        return QStringLiteral("Пульт включён. Телефон может давать задачи.");
    return hostEnabled() ? QStringLiteral("Пульт включён, но связи с сервером нет. Переподключаемся…")
                         : QStringLiteral("Пульт выключен");
}

QString NetworkPageState::hostToggleLabel() const
{
    return hostEnabled() ? QStringLiteral("Выключить пульт") : QStringLiteral("Включить пульт");
}

QString NetworkPageState::formError() const
{
    // Outside the network view, or once signed in, this is empty even if a refusal is kept;
    // statusLine() relies on that.
    return !signedIn() && networkView() ? _refusal : QString();
}

QString NetworkPageState::statusLine() const
{
    const QString refusal = formError();
    // News of this computer's server stands above a failure, which the outage it tells of
    // may well have caused: neither hides the other.
    const QString news = _link ? _link->serverNotice() : QString();
    // With a refusal "X" in both fields, the network view shows it in the form and this test skips
    // it. In section 2 formError() is empty, so "X" differs from it and appears here instead.
    if (!_error.isEmpty() && _error != refusal)
        return news.isEmpty() ? _error : news + QLatin1Char('\n') + _error;
    if (!news.isEmpty())
        return news;
    const QString detail = _link ? _link->detail() : QString();
    // submitForm() also copies a failed sign-in into the link's detail, so that copy is held back
    // while the form shows the same text.
    return !refusal.isEmpty() && detail == refusal ? QString() : detail;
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

bool NetworkPageState::signInFirst() const
{
    // The flag survives signing in, so signing out again without leaving the section makes this
    // true once more.
    return _openedToSignIn && _section == 1 && !signedIn();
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
    // _started is never reset, so a page that has been disposed of cannot be started again.
    if (_started)
        return;
    _started = true;
    _shown = true;
    if (controlOnly())
        _deviceName = QStringLiteral("Пульт на компьютере");
    _section = shownSection(_initialSection);
    // Needs the section resolved on the line above, and is read before the restore below has had a
    // chance to sign in.
    _openedToSignIn = !_consoleLayout && _section == 1 && !signedIn();
    _server = baseText();
    _devicesTimer.start();
    if (_link) {
        // Connected before the restore begins, so that changes it makes on the link reach the
        // page.
        linkChanged();
        if (!_link->signedIn())
            restoreOnce(_link);
    }
    Q_EMIT changed();
}

void NetworkPageState::linkChanged()
{
    // Needs a non-null _link, which both callers check. The unique connections make a repeated
    // call harmless.
    connect(_link, &NetworkLink::changed, this, &NetworkPageState::changed, Qt::UniqueConnection);
    if (!_hostListener && _link->hostSession()) {
        // Qt cannot keep a lambda connection unique, so this object stands for it: while it exists
        // no second connection is made, and deleting it removes the first.
        _hostListener = new QObject(this);
        connect(_link->hostSession(), &HostSession::stateChanged, _hostListener, [this] { Q_EMIT changed(); });
    }
    if (_link->controller())
        connect(_link->controller(), &TessaryController::changed, this, &NetworkPageState::changed, Qt::UniqueConnection);
}

void NetworkPageState::dispose()
{
    // Cleared first, so an action still waiting finds the page closed and runAction() sends no
    // final busy signal. A second call does no harm: the timer is stopped already and deleting a
    // null listener does nothing.
    _shown = false;
    _devicesTimer.stop();
    if (_link) {
        disconnect(_link, nullptr, this, nullptr);
        if (_link->controller())
            disconnect(_link->controller(), nullptr, this, nullptr);
    }
    delete _hostListener;
    _hostListener = nullptr;
}

} // namespace tessary
