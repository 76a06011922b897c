// TessaryController: the agent account, the gate that makes the person confirm a newly
// chosen account before any work runs, sign-in through the agent, and the rate limits.

#include "agent/codexbridge.h"
#include "agent/tessarycontroller.h"
#include "common/crypto.h"
#include "common/failure.h"
#include "common/failurekinds.h"
#include "common/statefile.h"
#include "usage/quotasnapshot.h"

#include <QDir>
#include <QPointer>
#include <QRegularExpression>
#include <QUrlQuery>

#include <exception>

namespace tessary {

namespace {

// Holds one flag, whether a newly chosen account still awaits confirmation. _saveAccountGate
// writes it and account() rereads it on each successful read, so the requirement survives a
// restart.
const QString kGateFile = QStringLiteral("account-switch.json");
const QString kGateLink = QStringLiteral("Файл выбора аккаунта не должен быть ссылкой");
const QString kGateDamaged = QStringLiteral("Файл выбора аккаунта повреждён");

const QString kActionRefused = QStringLiteral("Смена аккаунта доступна после завершения и проверки текущей задачи");
const QString kUnknownAction = QStringLiteral("Неизвестное действие аккаунта");
const QString kFinishSignInFirst = QStringLiteral("Сначала завершите вход в выбранный аккаунт");
const QString kAccountChanged = QStringLiteral("Аккаунт изменился. Проверьте его и подтвердите снова");
const QString kNoDeviceCode = QStringLiteral("Codex не предоставил поддерживаемый вход по коду");
const QString kNoBrowserSignIn = QStringLiteral("Codex не предоставил браузерный вход");
const QString kBadSignInAddress = QStringLiteral("Codex вернул неподдерживаемый адрес входа");

const QString kConfirmedText = QStringLiteral("Выбран аккаунт Codex");
const QString kCancelledText = QStringLiteral("Вход отменён. Выберите аккаунт для продолжения");
const QString kDeviceCodeText = QStringLiteral("Войдите в нужный аккаунт и подтвердите его в пульте");
const QString kBrowserText = QStringLiteral("Завершите вход в браузере, затем подтвердите выбранный аккаунт");
const QString kCheckAccountText = QStringLiteral("Проверьте аккаунт и подтвердите выбор");
const QString kSignInUnfinishedText = QStringLiteral("Вход не завершён. Повторите вход через браузер");

// Lifetime given to a device code, in real seconds counted from the moment the answer is accepted.
// It is not scaled by connectionTimeUnit as the timer delays are.
constexpr int kDeviceCodeSeconds = 600;

Json memberOrNull(const Json &object, const char *key)
{
    // A missing member and an explicit null give the same result, so callers can chain lookups
    // without first testing for the key. Callers that need a particular type must still check it.
    const auto found = object.find(key);
    return found != object.end() ? *found : Json(nullptr);
}

std::optional<QString> stringMember(const Json &object, const char *key)
{
    const auto found = object.find(key);
    // A member of the wrong type is treated as absent rather than raising an error. Callers
    // therefore have one failure case to handle, the empty optional.
    if (found == object.end() || !found->is_string())
        return std::nullopt;
    return fromStd(found->get<std::string>());
}

bool loopbackHost(const QString &host)
{
    // The comparison is by exact text, with no name lookup. The IPv6 loopback is listed both bare
    // and bracketed, so either spelling of the host matches.
    return host == QLatin1String("localhost") || host == QLatin1String("127.0.0.1") || host == QLatin1String("::1")
        || host == QLatin1String("[::1]");
}

bool hasUserInfo(const QUrl &url)
{
    // The search for "@" in the authority also covers user info that is present but empty, which
    // the first test alone would report as none.
    return !url.userInfo().isEmpty() || url.authority(QUrl::FullyEncoded).contains(QLatin1Char('@'));
}

// The local address the sign-in page sends the browser back to.
bool acceptableRedirect(const QString &text)
{
    // Every condition must hold: plain http, a loopback host, an explicit port and exactly the
    // callback path, with no query or fragment. For example, a localhost address with port 8080
    // and that path passes, while the same address without a port fails because port() returns -1.
    const QUrl url(text, QUrl::StrictMode);
    return url.isValid() && url.scheme() == QLatin1String("http") && loopbackHost(url.host()) && !hasUserInfo(url)
        && url.port() != -1 && url.path(QUrl::FullyEncoded) == QLatin1String("/auth/callback")
        && !url.hasFragment() && !url.hasQuery();
}

} // namespace

QStringList TessaryController::signInHosts()
{
    // The build supplies the list as one comma-separated string literal. Empty entries are
    // dropped, so a trailing comma does no harm, but entries are not trimmed: a space after a
    // comma would become part of the host and never match.
    return QStringLiteral(TESSARY_SIGNIN_HOSTS).split(QLatin1Char(','), Qt::SkipEmptyParts);
}

QString TessaryController::deviceLoginPage()
{
    return QStringLiteral(TESSARY_DEVICE_LOGIN_PAGE);
}

// ---- Reading the account --------------------------------------------------------------

QCoro::Task<> TessaryController::account()
{
    // Remembers which connection the read belongs to. connectAgent and disconnectAgent both
    // advance generation, so an answer that arrives after either of them is dropped instead of
    // overwriting newer state.
    const qint64 seen = generation;
    Json params = Json::object();
    params["refreshToken"] = false;
    QPointer<TessaryController> self(this);
    // GCC 12 destroys a task made inside a co_await expression twice: tasks are locals.
    QCoro::Task<Json> reading = bridge->request(QStringLiteral("account/read"), params);
    const Json answer = co_await reading;
    if (!self || disposed || generation != seen)
        co_return;

    // The file takes precedence over the flag in memory. With no file the optional is empty and
    // the current flag stays as it is.
    if (const auto gate = _readAccountGate())
        confirmationRequired = *gate;
    const Json record = memberOrNull(answer, "account");
    agentAccount = record.is_object() ? record : Json::object();
    // The agent gives the user's id beside the account, not inside it; without it two
    // accounts of one address would share an identity.
    if (!agentAccount.empty() && memberOrNull(agentAccount, "id").is_null()) {
        // Only fills a gap: an id already inside the account record is kept. The id feeds
        // accountIdentity(), so it has to be in place before any identity is compared.
        if (const auto userId = stringMember(answer, "userId"))
            agentAccount["id"] = toStd(*userId);
    }
    // The gate outranks the agent's answer, so an account that is signed in but unconfirmed still
    // counts as not authenticated. With no account at all, work is allowed only if the agent
    // explicitly answers that it needs no sign-in; a missing requiresOpenaiAuth is not enough.
    if (confirmationRequired)
        authenticated = false;
    else if (!record.is_null())
        authenticated = true;
    else
        authenticated = memberOrNull(answer, "requiresOpenaiAuth") == Json(false);

    if (authenticated) {
        // During a connect the attempt itself starts the limits once it ends ready.
        if (!connecting) {
            QCoro::Task<> refreshing = refreshQuota();
            co_await refreshing;
            if (!self)
                co_return;
            // A running timer is left alone, because _startQuotaTimer replaces it and each account
            // read would otherwise push the next refresh further away.
            if (!_quotaTimer)
                _startQuotaTimer();
        }
    } else {
        // Limits belong to the account that was signed in, so both the periodic refresh and the
        // last snapshot go when nobody is authenticated.
        _stopTimer(_quotaTimer);
        quota = Json::object();
    }
    _settleReadinessPhase();
    notifyListeners();
}

std::optional<bool> TessaryController::_readAccountGate() const
{
    const auto bytes = StateFile::read(profileDirectory + QLatin1Char('/') + kGateFile, kGateLink, 4 * StateFile::KiB);
    // No content means no decision has been stored, which is different from a stored false.
    // account() relies on that difference to keep its flag.
    if (!bytes)
        return std::nullopt;
    const Json gate = parseJsonObject(*bytes, kGateDamaged);
    // Only a literal JSON true raises the gate; the string "true" or the number 1 does not.
    return memberOrNull(gate, "confirmation_required") == Json(true);
}

void TessaryController::_saveAccountGate(bool required)
{
    // The first account action may come before the profile folder exists, so the folder is created
    // here, parents included.
    if (!QDir().mkpath(profileDirectory))
        throw Failure(QStringLiteral("Не удалось создать папку %1").arg(profileDirectory));
    Json gate = Json::object();
    gate["confirmation_required"] = required;
    StateFile::replace(profileDirectory + QLatin1Char('/') + kGateFile, compactJsonBytes(gate), kGateLink);
    // Memory changes only after the file has been replaced. If the write throws, the flag still
    // agrees with what was last stored.
    confirmationRequired = required;
}

void TessaryController::_accountEvent(const Json &message)
{
    const QString method = jsonString(message, "method");
    const Json params = memberOrNull(message, "params");
    // The completion must carry the id of the sign-in now pending, so a late event from an earlier
    // one cannot clear the current code or address. Testing loginId first matters: two empty
    // optionals compare equal, and an event without an id would otherwise match when nothing is
    // pending.
    if (method == QLatin1String("account/login/completed") && params.is_object() && loginId
        && stringMember(params, "loginId") == loginId) {
        loginId = std::nullopt;
        userCode = std::nullopt;
        userCodeExpires = std::nullopt;
        loginUrl = std::nullopt;
        // Success only asks the person to check the account. The gate stays up until
        // _confirmAccount lowers it.
        if (confirmationRequired)
            phase = memberOrNull(params, "success") == Json(true) ? kCheckAccountText : kSignInUnfinishedText;
    }
    // Runs for every account event, whether or not it matched a sign-in, so the account shown
    // follows changes made elsewhere. The pending fields are cleared first because
    // canConfirmAccount() refuses while they are set.
    _refreshAccountQuietly();
}

QCoro::Task<> TessaryController::_refreshAccountQuietly()
{
    QPointer<TessaryController> self(this);
    // Nobody awaits this task when an event starts it, so a failure is turned into detail text
    // here instead of being lost with the task.
    try {
        QCoro::Task<> reading = account();
        co_await reading;
    } catch (const std::exception &error) {
        if (self && !disposed) {
            detail = failureText(error);
            notifyListeners();
        }
    }
}

// ---- Published account state ----------------------------------------------------------

QString TessaryController::accountIdentity() const
{
    // Absent members enter as null, so the hash always covers the same four fields. A change in
    // any of them, a new plan for instance, gives another identity, and a confirmation made for
    // the old one is refused. An empty account also yields a hash, so signed_in is what tells
    // whether anyone is there.
    Json identity = Json::object();
    identity["type"] = memberOrNull(agentAccount, "type");
    identity["email"] = memberOrNull(agentAccount, "email");
    identity["plan"] = memberOrNull(agentAccount, "planType");
    identity["id"] = memberOrNull(agentAccount, "id");
    return resourceHash(compactJsonBytes(identity));
}

bool TessaryController::canConfirmAccount() const
{
    // An outstanding sign-in blocks confirmation because the account could still change under the
    // person. An expired code blocks it too: userCode stays set until the sign-in completes or
    // another action clears it.
    return confirmationRequired && !agentAccount.empty() && !loginId && !userCode;
}

bool TessaryController::_deviceCodeValid() const
{
    // The end is exclusive: a code accepted at 12:00:00 is valid up to, but not at, 12:10:00.
    return userCode && userCodeExpires && _now() < *userCodeExpires;
}

Json TessaryController::publicAccountState() const
{
    Json state = Json::object();
    state["switch_supported"] = true;
    state["identity"] = toStd(accountIdentity());
    state["email"] = memberOrNull(agentAccount, "email");
    state["plan"] = memberOrNull(agentAccount, "planType");
    state["confirmation_required"] = confirmationRequired;
    state["signed_in"] = !agentAccount.empty();
    state["login_pending"] = loginId.has_value();
    // Reads "device_code" whenever there is no browser address, even with no sign-in under way, so
    // it means something only together with login_pending.
    state["login_method"] = loginUrl ? "host_browser" : "device_code";
    // Once the code expires these three members are left out altogether, so a reader must treat
    // them as optional.
    if (_deviceCodeValid()) {
        state["user_code"] = toStd(*userCode);
        state["verification_url"] = toStd(deviceLoginPage());
        state["expires_at"] = userCodeExpires->toSecsSinceEpoch();
    }
    return state;
}

// ---- Account actions ------------------------------------------------------------------

QCoro::Task<> TessaryController::login()
{
    // Signs in through the local browser by way of the ordinary switch action, so the same
    // refusals apply and the new account still has to be confirmed.
    QCoro::Task<> acting = accountAction(QStringLiteral("account_switch"), std::nullopt, true);
    co_await acting;
}

// The arguments are taken by value because the coroutine may resume after the caller's temporaries
// are gone.
QCoro::Task<> TessaryController::accountAction(QString action, std::optional<QString> expectedIdentity,
                                               bool localBrowser)
{
    // An account may not change under a running task or one whose outcome is still unsettled.
    // hasUnconfirmedTurn is an optional callback, so it is tested before being called.
    if (!connected || busy || uncertain || (hasUnconfirmedTurn && hasUnconfirmedTurn()) || _accountBusy)
        throw StateFailure(kActionRefused);
    // Set before the first suspension, so a second action arriving while this one waits is refused
    // rather than interleaved with it.
    _accountBusy = true;
    QPointer<TessaryController> self(this);
    std::exception_ptr failure;
    try {
        QCoro::Task<> acting = _runAccountAction(action, expectedIdentity, localBrowser);
        co_await acting;
    } catch (...) {
        // The error is held back so that the busy flag is released and listeners are told before
        // the caller sees it. Rethrowing here would leave every later action refused.
        failure = std::current_exception();
    }
    if (self) {
        _accountBusy = false;
        notifyListeners();
    }
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<> TessaryController::_runAccountAction(QString action, std::optional<QString> expectedIdentity,
                                                   bool localBrowser)
{
    const bool confirm = action == QLatin1String("account_confirm");
    const bool cancel = action == QLatin1String("account_cancel");
    const bool browser = action == QLatin1String("account_browser");
    // Unknown names are rejected before anything is touched, since the steps below raise the gate
    // and drop the authentication.
    if (!confirm && !cancel && !browser && action != QLatin1String("account_switch"))
        throw StateFailure(kUnknownAction);
    // Confirming takes its own path because everything after it raises the gate, which is the
    // opposite of what a confirmation does.
    if (confirm) {
        QCoro::Task<> confirming = _confirmAccount(expectedIdentity);
        co_await confirming;
        co_return;
    }

    QPointer<TessaryController> self(this);
    // The gate is stored before the agent is asked for anything. If a later step fails or the
    // program ends midway, work stays blocked until an account is confirmed.
    _saveAccountGate(true);
    authenticated = false;
    if (loginId) {
        Json params = Json::object();
        params["loginId"] = toStd(*loginId);
        QCoro::Task<Json> cancelling = bridge->request(QStringLiteral("account/login/cancel"), params);
        co_await cancelling;
        if (!self)
            co_return;
        // Forgotten only after the agent has answered the cancel request. If that request throws,
        // the id remains and the next action tries the cancellation again.
        loginId = std::nullopt;
    }
    userCode = std::nullopt;
    userCodeExpires = std::nullopt;
    loginUrl = std::nullopt;
    // Cancelling does not log out and does not lower the gate, so an account still has to be
    // confirmed before work resumes.
    if (cancel) {
        phase = kCancelledText;
        co_return;
    }
    // "account_browser" always uses the browser, while "account_switch" does so only when
    // localBrowser is set and otherwise asks for a device code.
    QCoro::Task<> signingIn = _startSignIn(localBrowser || browser);
    co_await signingIn;
}

QCoro::Task<> TessaryController::_confirmAccount(std::optional<QString> expectedIdentity)
{
    QPointer<TessaryController> self(this);
    // Reads the account afresh, so the identity compared below is the agent's present one and not
    // whatever was last displayed.
    QCoro::Task<> reading = account();
    co_await reading;
    if (!self)
        co_return;
    if (agentAccount.empty() || userCode || loginId)
        throw StateFailure(kFinishSignInFirst);
    // The caller hands back the identity published by publicAccountState(). A missing value is
    // refused like a wrong one, so nobody can confirm without saying which account they saw.
    if (!expectedIdentity || *expectedIdentity != accountIdentity())
        throw StateFailure(kAccountChanged);
    _saveAccountGate(false);
    authenticated = true;
    phase = kConfirmedText;
    // The first read ran with the gate up and so cleared the limits. With the gate down this one
    // loads them and starts their timer. The confirmation text survives, because
    // _settleReadinessPhase replaces only the two readiness lines.
    QCoro::Task<> rereading = account();
    co_await rereading;
}

QCoro::Task<> TessaryController::_startSignIn(bool withBrowser)
{
    QPointer<TessaryController> self(this);
    QCoro::Task<Json> loggingOut = bridge->request(QStringLiteral("account/logout"));
    co_await loggingOut;
    if (!self)
        co_return;
    // What is known of the old account is dropped as soon as the logout is answered, so a failed
    // sign-in start cannot leave the old account on display.
    agentAccount = Json::object();
    quota = Json::object();
    models = Json::array();

    Json params = Json::object();
    params["type"] = withBrowser ? "chatgpt" : "chatgptDeviceCode";
    QCoro::Task<Json> starting = bridge->request(QStringLiteral("account/login/start"), params);
    const Json answer = co_await starting;
    if (!self)
        co_return;
    // Kept before the rest of the answer is checked. If the answer is then refused, the agent may
    // still hold the sign-in open, and the stored id lets the next action cancel it.
    if (const auto id = stringMember(answer, "loginId"))
        loginId = id;
    if (withBrowser)
        _acceptBrowserSignIn(answer);
    else
        _acceptDeviceCode(answer);
}

void TessaryController::_acceptDeviceCode(const Json &answer)
{
    // Anchored as a whole: "$" alone would let a trailing line feed through.
    static const QRegularExpression codePattern(QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9-]{4,32}")));
    const auto id = stringMember(answer, "loginId");
    const auto code = stringMember(answer, "userCode");
    const auto page = stringMember(answer, "verificationUrl");
    // "ABCD-1234" fits the pattern; "AB1" is too short. The page must equal the built-in one
    // exactly, and publicAccountState() publishes that built-in page rather than the agent's text.
    if (!id || !code || !codePattern.match(*code).hasMatch() || page != deviceLoginPage())
        throw StateFailure(kNoDeviceCode);
    loginId = id;
    userCode = code;
    userCodeExpires = _now().addSecs(kDeviceCodeSeconds);
    phase = kDeviceCodeText;
}

void TessaryController::_acceptBrowserSignIn(const Json &answer)
{
    const auto address = stringMember(answer, "authUrl");
    // loginId was cleared by _runAccountAction and set again only from this same answer, so an
    // empty value means the answer carried no id.
    if (!loginId || !address)
        throw StateFailure(kNoBrowserSignIn);
    // The check throws before the assignment, so a refused address never reaches loginUrl.
    loginUrl = browserLoginUri(*address).toString(QUrl::FullyEncoded);
    phase = kBrowserText;
}

QUrl TessaryController::browserLoginUri(const QString &text)
{
    // Strict parsing rejects a malformed address instead of repairing it, so what is checked is
    // the text as given.
    const QUrl url(text, QUrl::StrictMode);
    const bool secure = url.isValid() && url.scheme() == QLatin1String("https") && !hasUserInfo(url)
        && !url.hasFragment() && (url.port() == -1 || url.port() == 443);
    const QString path = url.path(QUrl::FullyEncoded);
    // The whole host must equal a listed one, ignoring case, so a subdomain of a listed host does
    // not match. The path is compared in encoded form and must match exactly.
    const bool known = signInHosts().contains(url.host(), Qt::CaseInsensitive)
        && (path == QLatin1String("/oauth/authorize") || path == QLatin1String("/authorize"));
    if (!secure || !known)
        throw FormatFailure(kBadSignInAddress);
    // One return address only: two could send the browser somewhere this check never saw.
    const QStringList redirects =
        QUrlQuery(url).allQueryItemValues(QStringLiteral("redirect_uri"), QUrl::FullyDecoded);
    // With no redirect_uri, value(0) yields an empty string, which acceptableRedirect refuses.
    // Exactly one acceptable value is therefore required.
    if (redirects.size() > 1 || !acceptableRedirect(redirects.value(0)))
        throw FormatFailure(kBadSignInAddress);
    return url;
}

// ---- Rate limits ----------------------------------------------------------------------

QCoro::Task<> TessaryController::refreshQuota()
{
    // The timer, account() and _attemptConnected can all ask for a refresh, and _quotaLoading lets
    // only one read run at a time.
    if (_quotaLoading || !connected || !authenticated || disposed)
        co_return;
    _quotaLoading = true;
    QPointer<TessaryController> self(this);
    std::optional<Json> answer;
    try {
        QCoro::Task<Json> reading = bridge->request(QStringLiteral("account/rateLimits/read"));
        answer = co_await reading;
    } catch (const std::exception &) {
        // A failed read becomes an empty answer and is sorted out below, so callers that do not
        // await the task lose no error.
        answer = std::nullopt;
    }
    if (!self)
        co_return;
    // A read that was overtaken by a lost or closed connection leaves the emptied snapshot.
    // The agent refuses the read for every sign-in but a ChatGPT plan's: limits belong to
    // the plan, so without one the refusal says there are none, not that something failed.
    if (connected && authenticated && !disposed) {
        if (answer)
            quota = QuotaSnapshot::fromRead(*answer, _now());
        else if (jsonMember(agentAccount, "type") != Json("chatgpt"))
            quota = QuotaSnapshot::withoutLimits(quota, _now());
        else
            quota = QuotaSnapshot::withError(quota);
    }
    // Cleared even when the answer was discarded; otherwise the guard at the top would turn away
    // every later refresh.
    _quotaLoading = false;
    notifyListeners();
}

void TessaryController::_rateLimitsUpdated(const Json &params)
{
    if (disposed)
        return;
    // An update is merged into the present snapshot, whereas a full read in refreshQuota() builds
    // a new one.
    quota = QuotaSnapshot::withUpdate(quota, params, _now());
    notifyListeners();
}

} // namespace tessary
