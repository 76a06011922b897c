#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <functional>

namespace tessary {

class TessaryController;

// The third step of the device-setup wizard: start the built-in agent, sign in to the
// person's AI account, then open the first conversation (`onDone`). Every failure of an
// action shows one fixed sentence; the failure's own message stays out of sight.
class DesktopActivation : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Part of the device-setup wizard")
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(QString heading READ heading NOTIFY changed)
    Q_PROPERTY(bool engineConnected READ engineConnected NOTIFY changed)
    Q_PROPERTY(QString statusIcon READ statusIcon NOTIFY changed)
    Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
    Q_PROPERTY(bool showFailureNote READ showFailureNote NOTIFY changed)
    Q_PROPERTY(bool showConnect READ showConnect NOTIFY changed)
    Q_PROPERTY(bool connectEnabled READ connectEnabled NOTIFY changed)
    Q_PROPERTY(bool showSignIn READ showSignIn NOTIFY changed)
    Q_PROPERTY(QString signInLabel READ signInLabel NOTIFY changed)
    Q_PROPERTY(bool showOpen READ showOpen NOTIFY changed)
    Q_PROPERTY(QString troubleText READ troubleText NOTIFY changed)

public:
    using Done = std::function<QCoro::Task<>()>;

    DesktopActivation(TessaryController *controller, Done onDone, QObject *parent = nullptr);

    bool busy() const { return _busy; }
    QString error() const { return _error; }
    QString heading() const;
    bool engineConnected() const;
    QString statusIcon() const;
    QString statusText() const;
    bool showFailureNote() const;
    bool showConnect() const { return !engineConnected(); }
    bool connectEnabled() const;
    bool showSignIn() const;
    QString signInLabel() const;
    bool showOpen() const;
    // What "Если настройка не завершается" holds: the controller's detail, else its phase.
    QString troubleText() const;

    // "Подключить помощника".
    Q_INVOKABLE void connectAgent();
    // "Использовать …" or "Войти в AI через браузер".
    Q_INVOKABLE void signIn();
    // "Я вошёл — проверить подключение".
    Q_INVOKABLE void checkAccount();
    // "Открыть разговор".
    Q_INVOKABLE void openConversation();
    void dispose();

    // The action routine: busy, error cleared, the action awaited, any failure shown as
    // `failureText`, busy cleared while still shown. Ignored while an action runs.
    QCoro::Task<> run(std::function<QCoro::Task<>()> action);
    // Confirms the chosen account, or starts the browser sign-in and opens its https page.
    QCoro::Task<> doSignIn();

    static QString failureText();

Q_SIGNALS:
    void changed();

private:
    QPointer<TessaryController> _controller;
    Done _onDone;
    bool _busy = false;
    bool _disposed = false;
    QString _error;
};

} // namespace tessary
