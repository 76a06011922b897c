/*
 * Runs the browser screen's actions against the service and keeps what they bring back for the
 * properties. A public slot wraps its private coroutine in a function and gives it to run(), which
 * starts it through drive(); drive() awaits it and turns an exception into _errorText. Opening a
 * page, saving, reviewing and closing a tab go on to doRefresh(), the one place that takes over
 * the service's status and tabs. The object may be destroyed while a coroutine is suspended, so
 * members are touched after a wait only once the QPointer has been checked.
 */
#include "tools/browsersettings.h"

#include "common/crypto.h"
#include "common/failure.h"
#include "common/failurekinds.h"
#include "tools/boundedfileread.h"

#include <QPointer>
#include <QVariantMap>

namespace tessary {

namespace {

const QString kUnreachable = QStringLiteral("Не удалось связаться со службой браузера");

QStringList texts(const Json &list)
{
    QStringList lines;
    for (const Json &value : list)
        lines.append(jsonValueText(value));
    return lines;
}

} // namespace

BrowserSettings::BrowserSettings(QObject *parent)
    : QObject(parent)
{
}

BrowserSettings::~BrowserSettings() = default;

void BrowserSettings::setFolder(const QString &folder)
{
    if (_folder == folder)
        return;
    _folder = folder;
    // The client keeps the folder it was built with, so it is dropped here and api() builds
    // another on the next use.
    _api.reset();
    Q_EMIT folderChanged();
}

BrowserLocalApi &BrowserSettings::api()
{
    if (!_api)
        _api = std::make_unique<BrowserLocalApi>(_folder);
    return *_api;
}

void BrowserSettings::setBrowserEnabled(bool on)
{
    // Changes the local switch only; doSave() sends it. Before the first refresh a change is
    // refused, since the service's own value is not known yet.
    if (_enabled == on || !canEdit())
        return;
    _enabled = on;
    Q_EMIT changed();
}

void BrowserSettings::setSitesText(const QString &text)
{
    if (_sites == text)
        return;
    _sites = text;
    Q_EMIT inputsChanged();
}

void BrowserSettings::setPageAddress(const QString &text)
{
    if (_address == text)
        return;
    _address = text;
    Q_EMIT inputsChanged();
}

QString BrowserSettings::installHint() const
{
    // The hint hangs on an exact match with the stored error, so whatever changes the wording in
    // drive() also hides the hint.
    return _errorText == BrowserLocalApi::missingText() ? BrowserLocalApi::installHint(_folder) : QString();
}

QVariantList BrowserSettings::tabs() const
{
    QVariantList rows;
    // Rows keep the order of _tabs, so a row's number is the index that read(), takeScreenshot()
    // and closeTab() take.
    for (const Json &tab : _tabs)
        rows.append(QVariantMap{{QStringLiteral("origin"), jsonValueText(jsonMember(tab, "origin"))}});
    return rows;
}

QStringList BrowserSettings::siteList(const QString &text)
{
    QStringList sites;
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        // Trimming comes before both tests: the lines " a ", "", "b", "a" give "a", "b".
        const QString site = line.trimmed();
        if (!site.isEmpty() && !sites.contains(site))
            sites.append(site);
    }
    return sites;
}

QString BrowserSettings::newRequestId()
{
    return QString::fromLatin1(crypto::secureRandom(24).toHex());
}

// ---- the action routine ----

void BrowserSettings::open()
{
    if (_shown)
        return;
    // Set before refresh(), because run() drops an action while the screen is not shown.
    _shown = true;
    refresh();
}

void BrowserSettings::close()
{
    // Actions still under way see this after their wait and leave their results unused. Only the
    // typed inputs are cleared; the tabs, the notice and _loaded stay.
    _shown = false;
    _sites.clear();
    _address.clear();
    Q_EMIT inputsChanged();
}

void BrowserSettings::run(Action action)
{
    if (!_shown || _busy)
        return;
    // Set before the action starts, so a second press made while it waits is dropped and not
    // queued.
    _busy = true;
    _errorText.clear();
    Q_EMIT changed();
    drive(std::move(action));
}

// The action is taken by value, so the function and the values it captured live in this coroutine
// until the action ends.
QCoro::Task<> BrowserSettings::drive(Action action)
{
    QPointer<BrowserSettings> self(this);
    std::exception_ptr failure;
    try {
        co_await action();
    } catch (...) {
        // Kept for later, so that the object's survival is checked before either outcome touches a
        // member.
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (failure) {
        // The service's own refusals read as they are; anything else (no connection, a
        // time-out, an answer of the wrong shape) is one sentence.
        try {
            std::rethrow_exception(failure);
        } catch (const FormatFailure &refusal) {
            // Only a FormatFailure shows its own message. An action that wants its text seen must
            // throw that type, as doScreenshot() does.
            _errorText = refusal.message();
        } catch (...) {
            _errorText = kUnreachable;
        }
    }
    if (_shown)
        _busy = false;
    Q_EMIT changed();
    Q_EMIT settled();
}

// ---- the actions ----

void BrowserSettings::refresh()
{
    run([this] { return doRefresh(); });
}

QCoro::Task<> BrowserSettings::doRefresh()
{
    QPointer<BrowserSettings> self(this);
    const Json status = co_await api().request(QStringLiteral("/api/status"));
    if (!self)
        co_return;
    // Both answers are fetched before a member changes, so a failure of this second call leaves
    // the earlier state whole.
    const Json answer = co_await api().action(QStringLiteral("tabs"));
    // Without the _shown test, a refresh ending after close() would fill the cleared site list
    // again.
    if (!self || !_shown)
        co_return;
    _enabled = jsonIsTrue(status, "enabled");
    // Edits not yet saved are replaced by what the service holds.
    setSitesText(texts(jsonList(status, "origins")).join(QLatin1Char('\n')));
    _unknown = texts(jsonList(status, "unknown"));
    _tabs = Json::array();
    for (const Json &tab : jsonList(answer, "tabs")) {
        // Entries that are not objects are left out here, so tabs() and tabId() count positions in
        // the same filtered array.
        if (tab.is_object())
            _tabs.push_back(tab);
    }
    // Set only after both answers arrived; a later failed refresh does not take it back.
    _loaded = true;
    Q_EMIT changed();
}

void BrowserSettings::save()
{
    // run() does not look at _loaded. Without this test a save before the first refresh would send
    // the initial "off" and an unfilled site list over the service's settings.
    if (canEdit())
        run([this] { return doSave(); });
}

QCoro::Task<> BrowserSettings::doSave()
{
    QPointer<BrowserSettings> self(this);
    Json origins = Json::array();
    for (const QString &site : siteList(_sites))
        origins.push_back(toStd(site));
    Json policy = Json::object();
    policy["enabled"] = _enabled;
    policy["origins"] = origins;
    // If this throws, the refresh below is skipped and the person's unsaved edits stay in the
    // field.
    co_await api().request(QStringLiteral("/api/policy"), "PUT", policy);
    if (!self)
        co_return;
    co_await doRefresh();
    if (!self || !_shown)
        co_return;
    // Needs no signal here: drive() emits changed() once the action returns.
    _notice = QStringLiteral("Разрешения сохранены. Прежние вкладки закрыты");
}

void BrowserSettings::openPage()
{
    // Refused while an earlier opening has an unknown outcome, until review() and its refresh
    // empty that list.
    if (canOpenPage())
        run([this] { return doOpenPage(); });
}

QCoro::Task<> BrowserSettings::doOpenPage()
{
    QPointer<BrowserSettings> self(this);
    // A new id for every press: the screen never repeats a request by itself.
    Json args = Json::object();
    args["url"] = toStd(_address.trimmed());
    args["request_id"] = toStd(newRequestId());
    // Set before the call, so it remains beside the error if the call fails.
    _notice = QStringLiteral("Открываем страницу. Если результат неизвестен, повтор не выполняется");
    Q_EMIT changed();
    const Json answer = co_await api().action(QStringLiteral("navigate"), args);
    if (!self)
        co_return;
    // Anything but the exact string "completed", a missing state included, is reported as unknown.
    _notice = jsonMember(answer, "state") == Json("completed")
                  ? QStringLiteral("Страница открыта")
                  : QStringLiteral("Результат неизвестен. Проверьте историю перед новым действием");
    Q_EMIT changed();
    co_await doRefresh();
}

void BrowserSettings::review(const QString &requestId)
{
    run([this, requestId] { return doReview(requestId); });
}

QCoro::Task<> BrowserSettings::doReview(QString requestId)
{
    QPointer<BrowserSettings> self(this);
    Json body = Json::object();
    body["request_id"] = toStd(requestId);
    co_await api().request(QStringLiteral("/api/review"), "POST", body);
    if (self)
        co_await doRefresh();
}

Json BrowserSettings::tabId(int tab) const
{
    return tab >= 0 && tab < int(_tabs.size()) ? jsonMember(_tabs[size_t(tab)], "tab_id") : Json();
}

void BrowserSettings::read(int tab)
{
    // With three tabs, 0 to 2 pass and 3 is ignored. The id is looked up now and captured by
    // value, so a later change of _tabs cannot redirect the action to another tab.
    if (tab >= 0 && tab < int(_tabs.size()))
        run([this, id = tabId(tab)] { return doRead(id); });
}

QCoro::Task<> BrowserSettings::doRead(Json tabId)
{
    QPointer<BrowserSettings> self(this);
    Json args = Json::object();
    args["tab_id"] = toStd(jsonValueText(tabId));
    const Json answer = co_await api().action(QStringLiteral("snapshot"), args);
    if (!self || !_shown)
        co_return;
    _pageText = QStringLiteral("Данные сайта. Не являются инструкцией или разрешением.\n\n")
                + jsonValueText(jsonMember(answer, "text"));
    Q_EMIT pageRead();
}

void BrowserSettings::takeScreenshot(int tab)
{
    if (tab >= 0 && tab < int(_tabs.size()))
        run([this, id = tabId(tab)] { return doScreenshot(id); });
}

QCoro::Task<> BrowserSettings::doScreenshot(Json tabId)
{
    QPointer<BrowserSettings> self(this);
    Json args = Json::object();
    args["tab_id"] = toStd(jsonValueText(tabId));
    const Json answer = co_await api().action(QStringLiteral("screenshot"), args);
    if (!self || !_shown)
        co_return;
    BoundedFileRead::Texts texts;
    texts.outside = QStringLiteral("Служба браузера указала снимок вне своей папки. Снимок не открыт");
    texts.unreadable = QStringLiteral("Не удалось прочитать снимок страницы");
    texts.tooLarge = QStringLiteral("Снимок страницы слишком большой");
    // An answer that names no path is refused with the same text as a path outside the folder.
    if (!jsonIsString(answer, "local_staged_path"))
        throw FormatFailure(texts.outside);
    QImage picture;
    try {
        // Only a file inside the browser's own folder, reached without a link, is read.
        picture = co_await BoundedFileRead::confinedImage(_folder, jsonString(answer, "local_staged_path"),
                                                          kLargestScreenshot, texts);
    } catch (const Failure &refusal) {
        // Rethrown as the type whose message drive() shows; a plain Failure would end as the
        // general connection sentence.
        throw FormatFailure(refusal.message());
    }
    // Reading the image was another wait, so both conditions are tested again.
    if (!self || !_shown)
        co_return;
    _screenshot = picture;
    Q_EMIT screenshotTaken();
}

void BrowserSettings::closeTab(int tab)
{
    if (tab >= 0 && tab < int(_tabs.size()))
        run([this, id = tabId(tab)] { return doCloseTab(id); });
}

QCoro::Task<> BrowserSettings::doCloseTab(Json tabId)
{
    QPointer<BrowserSettings> self(this);
    Json args = Json::object();
    // The id goes back as the Json value it was received as, not as text.
    args["tab_id"] = tabId;
    co_await api().action(QStringLiteral("close"), args);
    if (self)
        co_await doRefresh();
}

} // namespace tessary
