#pragma once

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace tessary {

class CoachHome;
class TessaryController;

// What still stands between the person and a working agent: the hub's connection card in
// its full and compact forms. It shows only on the workspace tab while the agent is not
// both connected and signed in; its main button connects the engine, confirms a chosen
// account or starts the browser sign-in.
class ConnectionCard : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Part of the studio hub")
    Q_PROPERTY(bool shown READ shown NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString text READ text NOTIFY changed)
    Q_PROPERTY(QString buttonLabel READ buttonLabel NOTIFY changed)
    Q_PROPERTY(bool buttonEnabled READ buttonEnabled NOTIFY changed)
    Q_PROPERTY(bool connecting READ connecting NOTIFY changed)
    Q_PROPERTY(bool showCheckAccount READ showCheckAccount NOTIFY changed)
    Q_PROPERTY(QString checkAccountLabel READ checkAccountLabel CONSTANT)
    Q_PROPERTY(QString helpLabel READ helpLabel CONSTANT)
    Q_PROPERTY(QString configureLabel READ configureLabel CONSTANT)

public:
    explicit ConnectionCard(CoachHome *hub);

    bool shown() const;
    QString title() const;
    QString text() const;
    QString buttonLabel() const;
    bool buttonEnabled() const;
    bool connecting() const;
    bool showCheckAccount() const;
    static QString checkAccountLabel() { return QStringLiteral("Я вошёл — проверить"); }
    static QString helpLabel() { return QStringLiteral("Как подключить аккаунт"); }
    static QString configureLabel() { return QStringLiteral("Настроить связь"); }
    static QString helpTitle() { return QStringLiteral("Как установить связь"); }
    static QString helpText();

    // The main button of both forms, through the hub's guard.
    Q_INVOKABLE void connectStep();
    // "Я вошёл — проверить": reads the agent account again.
    Q_INVOKABLE void checkAccount();
    Q_INVOKABLE void showHelp();
    // The compact form's "Настроить связь".
    Q_INVOKABLE void configure();

    // Not connected: connect; connected with an account awaiting confirmation: confirm
    // it; otherwise: start the browser sign-in and open its address.
    QCoro::Task<> doConnectStep();

Q_SIGNALS:
    void changed();

private:
    TessaryController &controller() const;

    CoachHome *_hub;
};

} // namespace tessary
