#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>
#include "security/identitylogin.h"

#include <QtQml/qqmlregistration.h>
#include <QCoroTask>
#include <functional>
#include <optional>

namespace tessary {


class NetworkLink;
class NetworkLinkSession;

// The sign-in card's state (IdentityLoginCard.qml): one browser sign-in flow over the
// page's relay link, before sign-in as the quick sign-in, after it to link a method,
// confirm the account again and change the password. Every action's failure shows one
// line; the flow's own status says how it went.
class IdentityLoginCardState : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_MOC_INCLUDE("relay/networklink.h")
    Q_PROPERTY(tessary::NetworkLink *link READ link WRITE setLink NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(bool signedIn READ signedIn NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool waiting READ waiting NOTIFY changed)
    Q_PROPERTY(bool blocked READ blocked NOTIFY changed)
    Q_PROPERTY(QString status READ status NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(bool googleOffered READ googleOffered NOTIFY changed)
    Q_PROPERTY(bool passkeyOffered READ passkeyOffered NOTIFY changed)
    Q_PROPERTY(QString googleLabel READ googleLabel NOTIFY changed)
    Q_PROPERTY(QString passkeyLabel READ passkeyLabel NOTIFY changed)
    Q_PROPERTY(bool showGoogleHint READ showGoogleHint NOTIFY changed)
    Q_PROPERTY(QString accountLine READ accountLine NOTIFY changed)
    Q_PROPERTY(bool methodEnabled READ methodEnabled NOTIFY changed)
    Q_PROPERTY(bool cancelEnabled READ cancelEnabled NOTIFY changed)
    Q_PROPERTY(bool flowUnderWay READ flowUnderWay NOTIFY changed)
    Q_PROPERTY(QString methodsMissing READ methodsMissing NOTIFY changed)
public:
    explicit IdentityLoginCardState(QObject *parent = nullptr);
    ~IdentityLoginCardState() override;

    NetworkLink *link() const;
    void setLink(NetworkLink *link);
    IdentityLogin *controller() const { return _controller; }

    QString error() const { return _error; }
    bool signedIn() const;
    bool busy() const;
    bool waiting() const;
    bool blocked() const;
    QString status() const;
    QString title() const;
    bool googleOffered() const;
    bool passkeyOffered() const;
    QString googleLabel() const;
    QString passkeyLabel() const;
    bool showGoogleHint() const;
    QString accountLine() const;
    bool methodEnabled() const { return !busy() && !blocked(); }
    bool cancelEnabled() const { return !busy() || waiting(); }
    // A browser sign-in has begun and is not settled: running, waiting for the browser,
    // or kept in the flow journal from an earlier start. Only then are its check and
    // cancel buttons shown.
    bool flowUnderWay() const;
    // Before sign-in, when the relay has not said which quick methods it offers (it was
    // not reached): what the card needs, instead of an empty card.
    QString methodsMissing() const;

    // Shown: makes the flow and reads the offered methods; removed: stops listening and
    // lets a running poll end at its next check, the flow journal kept.
    Q_INVOKABLE void start();
    Q_INVOKABLE void dispose();

    // Whether a step-up token from a recent confirmation is still valid.
    Q_INVOKABLE bool stepUpValid() const;
    // A method's button: true when the card must ask for the current password first.
    Q_INVOKABLE bool beginNeedsPassword() const;
    // "google" or "passkey"; the password is the dialog's answer when one was asked.
    Q_INVOKABLE void begin(const QString &method);
    Q_INVOKABLE void beginWithPassword(const QString &method, const QString &password);
    Q_INVOKABLE void confirm(const QString &method);
    Q_INVOKABLE void resume();
    Q_INVOKABLE void cancel();
    // The password dialog answered; `withStepUp` is what the card noted before it opened.
    Q_INVOKABLE void changePassword(const QString &current, const QString &next, const QString &confirmation,
                                    bool withStepUp);

    using Action = std::function<QCoro::Task<>()>;
    QCoro::Task<> run(Action action);
    static QString failureLine() { return QStringLiteral("Вход не завершён. Проверьте результат или отмените запрос."); }

Q_SIGNALS:
    void changed();

private:
    NetworkLinkSession *session() const;
    QCoro::Task<> postPassword(QString current, QString next, bool withStepUp);
    void launch(Action action);

    QPointer<NetworkLink> _link;
    QPointer<IdentityLogin> _controller;
    QString _error;
    bool _shown = false;
};

} // namespace tessary
