/*
 * Presents the controller's state to a settings page and turns the page's button names into
 * awaited calls on that controller. An action goes from act or perform into run, which counts it
 * as running, clears the old error, awaits it and stores a failure as text. Both run and the
 * controller's changed signal end in follow, which refreshes the model controls and emits the
 * page's own changed. The controller is held weakly, and so is the page across an await, because
 * either may be destroyed while an action is suspended.
 */
#include "tools/assistantsettingsstate.h"

#include "agent/desktopplatform.h"
#include "agent/modelcontrols.h"
#include "agent/tessarycontroller.h"
#include "common/failurekinds.h"
#include "common/jsonvariant.h"

#include <QDir>
#include <QFileInfo>
#include <QUrl>

namespace tessary {

AssistantSettingsState::AssistantSettingsState(QObject *parent)
    : QObject(parent)
    , _models(new ModelControls(this))
{
    connect(_models, &ModelControls::changed, this, [this](const QString &model, const QVariant &effort) {
        QPointer<TessaryController> controller = _controller;
        if (!controller)
            return;
        // An invalid variant means no effort was chosen and is passed on as nullopt, not as an
        // empty string.
        const std::optional<QString> chosen = effort.isValid() ? std::optional<QString>(effort.toString()) : std::nullopt;
        // The task is not awaited: a QCoro task starts at once and continues without its handle.
        // The lambda's captures live in the closure, not in its coroutine frame, so they stay
        // valid only because run keeps the closure in its own frame until the action ends.
        run([controller, model, chosen]() -> QCoro::Task<> {
            if (!controller)
                co_return;
            QCoro::Task<> choosing = controller->setModelPreferences(model, chosen);
            co_await choosing;
        });
    });
}

AssistantSettingsState::~AssistantSettingsState() = default;

TessaryController *AssistantSettingsState::controller() const
{
    return _controller.data();
}

void AssistantSettingsState::setController(TessaryController *controller)
{
    if (_controller == controller)
        return;
    // The old controller's signals are cut first, otherwise its changes would go on refreshing a
    // page that shows another one.
    if (_controller)
        disconnect(_controller, nullptr, this, nullptr);
    _controller = controller;
    if (_controller) {
        // The path is copied once, from the first non-null controller. A later controller leaves
        // the field alone, so text already typed is not overwritten.
        if (!_pathTaken) {
            _pathText = _controller->enginePath.value_or(QString());
            _pathTaken = true;
        }
        connect(_controller, &TessaryController::changed, this, &AssistantSettingsState::follow);
    }
    follow();
}

void AssistantSettingsState::setPathText(const QString &text)
{
    if (_pathText == text)
        return;
    _pathText = text;
    Q_EMIT changed();
}

QString AssistantSettingsState::dataDirectory() const
{
    if (!_controller)
        return {};
    // cleanPath drops a trailing slash, which absolutePath would otherwise take as the end of the
    // directory part: "/a/profile/" must give "/a", not "/a/profile".
    return QFileInfo(QDir::cleanPath(_controller->profileDirectory)).absolutePath();
}

QVariantMap AssistantSettingsState::quota() const
{
    return _controller ? jsonToVariant(_controller->quota).toMap() : QVariantMap();
}

bool AssistantSettingsState::connected() const
{
    return _controller && _controller->connected;
}

QString AssistantSettingsState::statusLine() const
{
    if (!connected())
        return QStringLiteral("Нет подключения");
    // connected() is false without a controller, so the pointer is valid from here on.
    return _controller->authenticated ? QStringLiteral("Codex подключён") : QStringLiteral("Нужен вход в аккаунт");
}

QString AssistantSettingsState::phase() const
{
    return _controller ? _controller->phase : QString();
}

QString AssistantSettingsState::connectLabel() const
{
    return connected() ? QStringLiteral("Переподключить") : QStringLiteral("Подключить Codex");
}

bool AssistantSettingsState::canConnect() const
{
    // Three things block connecting: an action of this page, a task of the controller and a
    // connection already in progress. canAccount looks only at the first two.
    return _controller && !busy() && !_controller->busy && !_controller->connecting;
}

bool AssistantSettingsState::showAccountButtons() const
{
    return connected() && !_controller->authenticated;
}

QString AssistantSettingsState::accountLabel() const
{
    // Tests the same condition as accountButton, so the label matches what a press will do.
    if (!_controller || !_controller->canConfirmAccount())
        return QStringLiteral("Войти через браузер");
    const Json email = _controller->agentAccount.is_object() && _controller->agentAccount.contains("email")
        ? _controller->agentAccount["email"]
        : Json();
    // A missing, non-text or empty email falls back to a general wording, so the label never ends
    // in nothing.
    const QString shown = email.is_string() && !email.get<std::string>().empty()
        ? QString::fromStdString(email.get<std::string>())
        : QStringLiteral("выбранный аккаунт");
    return QStringLiteral("Использовать ") + shown;
}

bool AssistantSettingsState::canAccount() const
{
    return _controller && !busy() && !_controller->busy;
}

bool AssistantSettingsState::canDisconnect() const
{
    return canAccount();
}

bool AssistantSettingsState::taskRunning() const
{
    return _controller && _controller->busy;
}

bool AssistantSettingsState::showModels() const
{
    if (!_controller || !_controller->models.is_array())
        return false;
    for (const Json &model : _controller->models) {
        // Only a literal true hides a model; a missing "hidden" or a value of another type leaves
        // it visible. An empty list gives false.
        if (model.is_object() && !(model.contains("hidden") && model["hidden"] == Json(true)))
            return true;
    }
    return false;
}

bool AssistantSettingsState::pathEnabled() const
{
    return canAccount();
}

QString AssistantSettingsState::errorLine() const
{
    if (!_error.isEmpty())
        return _error;
    return _controller ? _controller->detail.value_or(QString()) : QString();
}

void AssistantSettingsState::follow()
{
    // Without a controller the model controls keep their last values and are only disabled below.
    if (_controller) {
        _models->setModelsJson(_controller->models);
        _models->setModel(TessaryController::optionalVariant(_controller->effectiveModel()));
        _models->setEffort(TessaryController::optionalVariant(_controller->effectiveEffort()));
    }
    // Depends on busy(), so run calls follow after each change of its counter to keep the controls
    // in step.
    _models->setEnabled(_controller && !_controller->busy && !busy());
    Q_EMIT changed();
}

void AssistantSettingsState::act(const QString &action)
{
    perform(action);
}

QCoro::Task<> AssistantSettingsState::perform(QString action)
{
    // The action name is taken by value because a coroutine's reference parameter could dangle
    // after the first suspension.
    QPointer<TessaryController> controller = _controller;
    if (!controller)
        co_return;
    Action step;
    if (action == QLatin1String("connect")) {
        step = [this] { return connectAgent(); };
    } else if (action == QLatin1String("account")) {
        step = [this] { return accountButton(); };
    } else if (action == QLatin1String("check")) {
        step = [controller]() -> QCoro::Task<> {
            if (!controller)
                co_return;
            QCoro::Task<> reading = controller->account();
            co_await reading;
        };
    } else if (action == QLatin1String("disconnect")) {
        step = [this] { return disconnectAgent(); };
    } else if (action == QLatin1String("quota")) {
        step = [controller]() -> QCoro::Task<> {
            if (!controller)
                co_return;
            QCoro::Task<> reading = controller->refreshQuota();
            co_await reading;
        };
    } else if (action == QLatin1String("guide")) {
        step = [] { return open(guideAddress()); };
    } else {
        // An unknown name ends here, before run, so it neither marks the page busy nor clears its
        // error.
        co_return;
    }
    QCoro::Task<> running = run(std::move(step));
    co_await running;
}

QCoro::Task<> AssistantSettingsState::run(Action action)
{
    QPointer<AssistantSettingsState> self(this);
    // A counter rather than a flag, since actions may overlap: connect makes it 1, guide 2, the
    // end of guide 1 again, and the page is free only at 0.
    ++_running;
    _error.clear();
    follow();
    std::optional<QString> failure;
    try {
        QCoro::Task<> acting = action();
        co_await acting;
    } catch (const std::exception &error) {
        failure = failureText(error);
    }
    // The page may have been destroyed during the await; no member may be touched before this
    // check.
    if (!self)
        co_return;
    --_running;
    // After dispose the count is still lowered, but neither the error nor a signal reaches the
    // closing page.
    if (_disposed)
        co_return;
    if (failure)
        _error = *failure;
    follow();
}

void AssistantSettingsState::dispose()
{
    _disposed = true;
    _pathText.clear();
    if (_controller)
        disconnect(_controller, nullptr, this, nullptr);
}

// The steps below run inside `run`, whose frame outlives them while the page does.
QCoro::Task<> AssistantSettingsState::connectAgent()
{
    QPointer<TessaryController> controller = _controller;
    const QString path = _pathText.trimmed();
    if (!controller)
        co_return;
    // The same button serves reconnecting, so a live connection is dropped first and the new one
    // uses the path as it stands in the field. A path of blanks only is passed as nullopt.
    if (controller->connected)
        controller->disconnectAgent();
    QCoro::Task<> connecting = controller->connectAgent(path.isEmpty() ? std::nullopt : std::optional<QString>(path));
    co_await connecting;
}

QCoro::Task<> AssistantSettingsState::accountButton()
{
    QPointer<TessaryController> controller = _controller;
    if (!controller)
        co_return;
    if (controller->canConfirmAccount()) {
        QCoro::Task<> confirming =
            controller->accountAction(QStringLiteral("account_confirm"), controller->accountIdentity());
        co_await confirming;
        co_return;
    }
    QCoro::Task<> signingIn = controller->login();
    co_await signingIn;
    // The controller is checked again because it may have gone during the login, and the address
    // is optional.
    if (controller && controller->loginUrl) {
        QCoro::Task<> opening = open(*controller->loginUrl);
        co_await opening;
    }
}

QCoro::Task<> AssistantSettingsState::disconnectAgent()
{
    if (_controller)
        _controller->disconnectAgent();
    // Nothing is awaited; co_return makes this a coroutine so that run can treat it like the other
    // steps.
    co_return;
}

QCoro::Task<> AssistantSettingsState::open(QString address)
{
    if (QUrl(address).scheme() != QLatin1String("https"))
        throw FormatFailure(httpsRequiredText());
    QCoro::Task<> opening = DesktopPlatform::openUrl(address);
    co_await opening;
}

QString AssistantSettingsState::guideAddress()
{
    return QStringLiteral("https://platform.openai.com/docs/codex/cli");
}

QString AssistantSettingsState::httpsRequiredText()
{
    return QStringLiteral("Нужен HTTPS-адрес");
}

} // namespace tessary
