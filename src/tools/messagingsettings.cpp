/*
 * Runs the messaging console against the local service. Calls a person starts go through run(),
 * which admits one at a time, and drive(), which awaits the action and turns a failure into the
 * line on screen. Most of them end with refresh(), and a timer does the same reading quietly in
 * between. Both use reload(), which takes the status, then the outbox, and drops answers that a
 * closed screen or a newer action has outdated. The views below derive the texts and the QR
 * picture from the last status.
 */
#include "tools/messagingsettings.h"

#include "agent/desktopplatform.h"
#include "common/failure.h"
#include "common/failurekinds.h"

#include <QCoroTimer>
#include <QPointer>
#include <QTimer>

namespace tessary {

namespace {

const char *const kFlagKeys[] = {"contacts_read", "send_text", "send_file", "allow_any_recipient",
                                 "history_read", "download_files", "require_confirmation"};

QString stateOf(const Json &provider)
{
    return jsonString(provider, "state");
}

} // namespace

MessagingSettings::MessagingSettings(QObject *parent)
    : QObject(parent)
{
    // setFlag() accepts only keys that are already present, so every flag is entered here. All
    // start off except confirmation, which starts on.
    for (const char *key : kFlagKeys)
        _flags[key] = false;
    _flags["require_confirmation"] = true;
    _timer.setInterval(kRefreshInterval);
    connect(&_timer, &QTimer::timeout, this, &MessagingSettings::tick);
    _chooseFile = [] { return DesktopPlatform::chooseFile(); };
}

MessagingSettings::~MessagingSettings() = default;

void MessagingSettings::setFolder(const QString &folder)
{
    if (_folder == folder)
        return;
    _folder = folder;
    // The service object is bound to the folder it was made with; api() makes a new one when next
    // asked.
    _api.reset();
    Q_EMIT folderChanged();
}

MessagingLocalApi &MessagingSettings::api()
{
    if (!_api)
        _api = std::make_unique<MessagingLocalApi>(_folder);
    return *_api;
}

void MessagingSettings::setInput(QString &input, const QString &text)
{
    // Unchanged text stays silent, so a field bound both ways does not signal back and forth.
    if (input == text)
        return;
    input = text;
    Q_EMIT inputsChanged();
}

// ---- the action routine and the refresh ----

void MessagingSettings::open()
{
    if (_shown)
        return;
    // Must come before run(), which refuses to start anything while the screen is not shown.
    _shown = true;
    run([this] { return refresh(); });
    _timer.start();
}

void MessagingSettings::close()
{
    if (!_shown)
        return;
    _shown = false;
    _timer.stop();
    // Everything typed is wiped on closing, the password, login code and API hash included.
    for (QString *input : {&_apiId, &_apiHash, &_phone, &_loginCode, &_password, &_recipientQuery, &_message,
                           &_historyQuery})
        input->clear();
    Q_EMIT inputsChanged();
    // A contact dialog still open ends its action, which then shows nothing.
    if (_choosingContact)
        Q_EMIT contactAnswered(-1);
}

QString MessagingSettings::installHint() const
{
    // The hint is tied to the exact error sentence, so it goes away as soon as another action
    // clears or replaces that line.
    return _errorText == MessagingLocalApi::notInstalledText() ? MessagingLocalApi::installHint(_folder) : QString();
}

void MessagingSettings::run(Action action)
{
    if (!_shown || _busy)
        return;
    // Outdates a quiet refresh under way: if it began at generation 4 and a click makes it 5, its
    // answer is dropped. It is raised before the action starts, so that the action's own refresh()
    // reads the new number.
    ++_generation;
    _busy = true;
    _errorText.clear();
    Q_EMIT changed();
    drive(std::move(action));
}

// The action is taken by value so that the lambda and its captures live in this coroutine for as
// long as the task they produced is running.
QCoro::Task<> MessagingSettings::drive(Action action)
{
    QPointer<MessagingSettings> self(this);
    std::exception_ptr failure;
    try {
        co_await action();
    } catch (...) {
        // Kept for later, because the object may be gone by now and self must be tested before the
        // message is stored.
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (_shown) {
        if (failure)
            _errorText = failureMessage(failure);
        _busy = false;
        Q_EMIT changed();
    }
    // Sent after success, failure and closing alike, as long as the object exists.
    Q_EMIT settled();
}

QString MessagingSettings::failureMessage(const std::exception_ptr &failure) const
{
    try {
        std::rethrow_exception(failure);
    } catch (const Failure &known) {
        return known.message();
    } catch (...) {
        // Nothing but our own sentences reaches the screen.
        return QStringLiteral("Действие не выполнено. Проверьте службу мессенджеров и повторите");
    }
}

void MessagingSettings::tick()
{
    // A tick that comes at a bad time is skipped, not queued. _quietRunning keeps slow answers
    // from piling up.
    if (!_shown || _busy || _quietRunning)
        return;
    quietRefresh();
}

QCoro::Task<> MessagingSettings::quietRefresh()
{
    QPointer<MessagingSettings> self(this);
    _quietRunning = true;
    try {
        // The generation is passed on without being raised, so a quiet read cannot outdate an
        // action.
        co_await reload(_generation);
    } catch (...) {
        // A quiet failure changes nothing: the last error line stays as it is.
    }
    if (!self)
        co_return;
    _quietRunning = false;
    Q_EMIT settled();
}

// Failures pass through to drive() and are shown, unlike those of quietRefresh().
QCoro::Task<> MessagingSettings::refresh()
{
    co_await reload(_generation);
}

QCoro::Task<bool> MessagingSettings::reload(quint64 generation)
{
    QPointer<MessagingSettings> self(this);
    // self is tested first, so the members are read only while the object lives. The check is
    // repeated after each wait.
    const auto current = [&] { return self && _shown && generation == _generation; };
    Json status = co_await api().request(QStringLiteral("/api/status"));
    if (!current())
        co_return false;
    // Applied before the outbox is asked for, so a failing outbox request still leaves a fresh
    // status on screen.
    applyStatus(std::move(status));
    const Json outbox = co_await api().request(QStringLiteral("/api/outbox"));
    if (!current())
        co_return false;
    applyOutbox(outbox);
    // Reads the account out of the status stored above, so it has to follow applyStatus().
    if (!_unsaved)
        loadPermissions();
    co_return true;
}

void MessagingSettings::applyStatus(Json status)
{
    _status = std::move(status);
    // Looks the picture up in _status, so the new status must be stored first.
    decodeQr();
    Q_EMIT changed();
}

// ---- the views of the status ----

// Both views look the member up in place: the status may hold thousands of other keys,
// and the screen reads these views at every redraw.
Json MessagingSettings::providerRecord() const
{
    const auto providers = _status.find("providers");
    if (providers == _status.end() || !providers->is_object())
        return Json::object();
    const auto found = providers->find(toStd(_provider));
    return found != providers->end() && found->is_object() ? *found : Json::object();
}

Json MessagingSettings::account() const
{
    const auto accounts = _status.find("accounts");
    if (accounts == _status.end() || !accounts->is_array())
        return Json::object();
    // Accounts are a list searched by id, where the first match wins, while providers are keyed by
    // name. With no match the empty object lets callers read members as usual.
    const Json key(toStd(_provider));
    for (const Json &record : *accounts) {
        if (record.is_object() && jsonMember(record, "id") == key)
            return record;
    }
    return Json::object();
}

QString MessagingSettings::statusLine() const
{
    const Json provider = providerRecord();
    const QString state = stateOf(provider);
    const bool telegram = _provider == QLatin1String("telegram");
    if (state == QLatin1String("ready"))
        return QStringLiteral("Подключён: ") + jsonString(provider, "label", _provider);
    if (state == QLatin1String("qr_required"))
        return telegram ? QStringLiteral("Telegram на телефоне → Настройки → Устройства → Подключить устройство")
                        : QStringLiteral("Отсканируйте QR-код через WhatsApp → Связанные устройства");
    if (state == QLatin1String("qr_expired"))
        return QStringLiteral("QR-код истёк. Получите новый");
    if (state == QLatin1String("password_required"))
        return QStringLiteral("Введите пароль двухэтапной проверки");
    if (state == QLatin1String("login_failed"))
        return QStringLiteral("Не удалось войти. Получите новый QR-код");
    if (state == QLatin1String("connecting"))
        return QStringLiteral("Подключение…");
    if (state == QLatin1String("login_required"))
        return QStringLiteral("Нужен вход в аккаунт");
    // Covers a missing record and any state not listed above.
    return QStringLiteral("Аккаунт не подключён");
}

bool MessagingSettings::telegramSection() const
{
    return _provider == QLatin1String("telegram") && stateOf(providerRecord()) != QLatin1String("ready");
}

bool MessagingSettings::appMissing() const
{
    // Only an explicit false counts; a status without this member does not report the app as
    // missing.
    return jsonMember(providerRecord(), "app_configured") == Json(false);
}

bool MessagingSettings::qrRenewable() const
{
    const QString state = stateOf(providerRecord());
    return state == QLatin1String("qr_required") || state == QLatin1String("qr_expired")
           || state == QLatin1String("login_failed");
}

void MessagingSettings::decodeQr()
{
    const Json provider = providerRecord();
    const QString text = jsonIsString(provider, "qr_png") ? jsonString(provider, "qr_png") : QString();
    // The same text is skipped only if text and picture agree: both absent or both present. Text
    // that did not decode is therefore tried again at the next call.
    if (text == _qrSource && !text.isEmpty() == !_qr.isNull())
        return;
    // Without a comma lastIndexOf() gives -1, and -1 + 1 = 0 keeps the whole text.
    _qrSource = text;
    // A data-URL prefix is allowed: only the part after the last comma is the picture.
    _qr = text.isEmpty() ? QImage()
                         : QImage::fromData(QByteArray::fromBase64(text.mid(text.lastIndexOf(QLatin1Char(',')) + 1).toLatin1()),
                                            "PNG");
    Q_EMIT qrChanged();
}

// ---- service controls, provider and connection ----

void MessagingSettings::startService()
{
    run([this] { return doStartService(); });
}

QCoro::Task<> MessagingSettings::doStartService()
{
    QPointer<MessagingSettings> self(this);
    co_await api().start();
    // The service gets its whole settling time: a coarse timer may end 5% early.
    QTimer settling;
    settling.setSingleShot(true);
    settling.setTimerType(Qt::PreciseTimer);
    settling.start(kStartSettle);
    co_await settling;
    if (self)
        co_await refresh();
}

void MessagingSettings::refreshNow()
{
    run([this] { return refresh(); });
}

void MessagingSettings::selectProvider(const QString &key)
{
    if (_busy || key == _provider || !MessagingLocalApi::isProvider(key))
        return;
    _provider = key;
    // Edits and selection belong to the provider being left. With the selection reset,
    // loadPermissions() picks the new provider's first recipient.
    _unsaved = false;
    _selected.reset();
    setRecipientQuery(QString());
    // No request is needed, as the last status is searched again under the new key. _provider must
    // already be changed, since both calls look their records up by it.
    decodeQr();
    loadPermissions();
    Q_EMIT changed();
}

void MessagingSettings::connectTelegram()
{
    run([this] { return doConnectTelegram(); });
}

QCoro::Task<> MessagingSettings::doConnectTelegram()
{
    QPointer<MessagingSettings> self(this);
    Json body = Json::object();
    // Blanks count as given: the service then hears that the parameters were meant.
    if (!_apiId.isEmpty() || !_apiHash.isEmpty()) {
        bool number = false;
        const qint64 id = _apiId.trimmed().toLongLong(&number);
        // Text that is not a whole number is sent as 0: " 123 " gives 123, while "12a" or an empty
        // field gives 0.
        body["api_id"] = number ? id : 0;
        body["api_hash"] = toStd(_apiHash.trimmed());
    }
    co_await api().request(QStringLiteral("/api/connect/telegram"), "POST", body);
    if (!self)
        co_return;
    // Wiped as soon as the service has accepted it, before the QR request, so a failure there does
    // not leave it in the field. If the connect call itself fails, it stays for another try.
    setApiHash(QString());
    co_await api().request(QStringLiteral("/api/telegram/qr"), "POST", Json::object());
    if (self)
        co_await refresh();
}

void MessagingSettings::renewQr()
{
    run([this] { return doRenewQr(); });
}

QCoro::Task<> MessagingSettings::doRenewQr()
{
    QPointer<MessagingSettings> self(this);
    co_await api().request(QStringLiteral("/api/telegram/qr"), "POST", Json::object());
    if (self)
        co_await refresh();
}

void MessagingSettings::requestCode()
{
    run([this] { return doRequestCode(); });
}

QCoro::Task<> MessagingSettings::doRequestCode()
{
    // Nothing of the object is used after the wait, so no self pointer is needed here.
    Json body = Json::object();
    body["phone"] = toStd(_phone.trimmed());
    co_await api().request(QStringLiteral("/api/telegram/code"), "POST", body);
}

void MessagingSettings::finishLogin()
{
    run([this] { return doFinishLogin(); });
}

QCoro::Task<> MessagingSettings::doFinishLogin()
{
    QPointer<MessagingSettings> self(this);
    Json body = Json::object();
    body["code"] = toStd(_loginCode.trimmed());
    // Sent exactly as typed, since blanks may be part of a password; the code is trimmed.
    body["password"] = toStd(_password);
    const Json answer = co_await api().request(QStringLiteral("/api/telegram/login"), "POST", body);
    if (!self)
        co_return;
    // Both fields are emptied once an answer arrives, whatever it says; a request that throws
    // leaves them filled.
    setLoginCode(QString());
    setPassword(QString());
    // The request itself succeeded here, so the missing password is raised as a failure to reach
    // the error line. The refresh is then skipped and the next tick brings the new state.
    if (jsonString(answer, "state") == QLatin1String("password_required"))
        throw FormatFailure(QStringLiteral("Введите пароль двухэтапной проверки"));
    co_await refresh();
}

void MessagingSettings::connectWhatsapp()
{
    run([this] { return doConnectWhatsapp(); });
}

QCoro::Task<> MessagingSettings::doConnectWhatsapp()
{
    QPointer<MessagingSettings> self(this);
    // No separate QR request follows: a picture, if there is one, comes with the status that
    // refresh() reads.
    co_await api().request(QStringLiteral("/api/connect/whatsapp"), "POST", Json::object());
    if (self)
        co_await refresh();
}

} // namespace tessary
