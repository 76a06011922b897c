/*
 * Works out the card's wording and button states from the controller on every read, keeping no
 * copy, and passes the hub's change signal on as its own so bindings read again. The button label
 * and the step behind it test the same conditions in the same order: connected, then account ready
 * to confirm, then browser sign-in. Agent work started here runs through the hub's guard.
 */
#include "studio/connectioncard.h"

#include "agent/desktopplatform.h"
#include "agent/tessarycontroller.h"
#include "common/json.h"
#include "studio/coachhome.h"

#include <QPointer>

namespace tessary {

ConnectionCard::ConnectionCard(CoachHome *hub)
    : QObject(hub)
    , _hub(hub)
{
    connect(hub, &CoachHome::changed, this, &ConnectionCard::changed);
}

TessaryController &ConnectionCard::controller() const
{
    return *_hub->controller();
}

bool ConnectionCard::shown() const
{
    // Both conditions must hold to hide the card on tab 0: connected but not signed in still shows
    // it.
    return _hub->tab() == 0 && !(controller().connected && controller().authenticated);
}

QString ConnectionCard::title() const
{
    return controller().connected ? QStringLiteral("Остался вход в аккаунт")
                                  : QStringLiteral("Сначала познакомимся с вашим помощником");
}

QString ConnectionCard::text() const
{
    return controller().connected
               ? QStringLiteral("Пароль вводится в браузере. Тессари его не получает.")
               : QStringLiteral("Движок входит в настольную установку. Нажмите «Подключить Codex», затем войдите в "
                                "свой аккаунт.");
}

QString ConnectionCard::buttonLabel() const
{
    // The order must match doConnectStep(), or the label would promise a different step from the
    // one taken. An account without an email gets a generic label.
    const TessaryController &state = controller();
    if (state.connecting)
        return QStringLiteral("Подключаем…");
    if (!state.connected)
        return QStringLiteral("Подключить Codex");
    if (!state.canConfirmAccount())
        return QStringLiteral("Войти через браузер");
    const QString email = jsonString(state.agentAccount, "email");
    return QStringLiteral("Использовать ") + (email.isEmpty() ? QStringLiteral("выбранный аккаунт") : email);
}

bool ConnectionCard::buttonEnabled() const
{
    return !controller().connecting;
}

bool ConnectionCard::connecting() const
{
    return controller().connecting;
}

bool ConnectionCard::showCheckAccount() const
{
    return controller().connected && !controller().authenticated;
}

QString ConnectionCard::helpText()
{
    return QStringLiteral("В настольной сборке движок Codex устанавливается вместе с приложением. Нажмите «Подключить "
                          "Codex», затем «Войти через браузер». Используется ваш AI-аккаунт и его лимиты. Пароль "
                          "вводится в браузере. Если приложение сообщает о повреждённом комплекте, переустановите "
                          "настольный клиент.");
}

void ConnectionCard::connectStep()
{
    // While connecting the button does nothing, in both forms.
    if (!buttonEnabled())
        return;
    _hub->guarded(doConnectStep());
}

QCoro::Task<> ConnectionCard::doConnectStep()
{
    TessaryController *state = _hub->controller();
    // The controller may be destroyed while the sign-in is awaited; this pointer then turns null,
    // so loginUrl is not read from a freed object.
    QPointer<TessaryController> alive(state);
    if (!state->connected) {
        QCoro::Task<> connecting = state->connectAgent();
        co_await connecting;
        // One press does one stage: after connecting, the relabelled button waits for another
        // press.
        co_return;
    }
    if (state->canConfirmAccount()) {
        QCoro::Task<> confirming = state->accountAction(QStringLiteral("account_confirm"), state->accountIdentity());
        co_await confirming;
        co_return;
    }
    QCoro::Task<> signingIn = state->login();
    co_await signingIn;
    // Sign-in can end without an address, and then there is nothing to open.
    if (!alive || !state->loginUrl)
        co_return;
    // Only https, or http on 127.0.0.1, reaches the desktop's opener.
    QCoro::Task<> opening = DesktopPlatform::openUrl(*state->loginUrl);
    co_await opening;
}

void ConnectionCard::checkAccount()
{
    _hub->guarded(_hub->controller()->account());
}

void ConnectionCard::showHelp()
{
    _hub->details(helpTitle(), helpText());
}

void ConnectionCard::configure()
{
    _hub->settings();
}

} // namespace tessary
