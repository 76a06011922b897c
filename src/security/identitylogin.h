#pragma once

#include "common/json.h"
#include "security/authchallengeclock.h"

#include <QObject>
#include <QString>
#include <QVariantMap>
#include <QCoroTask>
#include <functional>
#include <optional>

namespace tessary {

class IdentityLink;

// The model of one sign-in card: sign-in, linking a method or confirming the account
// again through the system browser. The flow is written to a private journal in the
// profile before the browser opens, and the relay is asked every few seconds until the
// flow ends; its result comes back sealed with the key the journal keeps, so a restart
// continues the same flow and an adopted result is never adopted twice.
class IdentityLogin : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool waiting READ waiting NOTIFY changed)
    Q_PROPERTY(QString status READ status NOTIFY changed)
    Q_PROPERTY(QVariantMap methods READ methodsMap NOTIFY changed)
    Q_PROPERTY(QVariantMap account READ accountMap NOTIFY changed)
public:
    using Opener = std::function<QCoro::Task<>(QString)>;

    explicit IdentityLogin(IdentityLink *relayLink, QObject *parent = nullptr);

    bool busy() const { return _busy; }
    bool waiting() const { return _waiting; }
    QString status() const { return _status.value_or(QString()); }
    std::optional<QString> statusText() const { return _status; }
    const Json &methods() const { return _methods; }
    const Json &account() const { return _account; }
    QVariantMap methodsMap() const;
    QVariantMap accountMap() const;
    bool disposed() const { return _disposed; }
    QString journal() const;

    // Tests shorten the wait between polls and choose the clock and the opener.
    void setPollInterval(int ms) { _pollIntervalMs = ms; }
    void setOpenBrowser(Opener opener) { _openBrowser = std::move(opener); }
    void setClock(AuthClock clock) { _clock = std::move(clock); }

    QCoro::Task<> refresh();
    QCoro::Task<> start(QString method, bool link = false, std::optional<QString> password = std::nullopt,
                        bool reauthenticate = false);
    QCoro::Task<> resume();
    QCoro::Task<> cancel();
    Q_INVOKABLE void dispose();
    // An outcome the card reached by itself (a changed password) shown as the flow's status.
    void setStatus(const QString &status);

    static QCoro::Task<> openIdentityBrowser(QString address);

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<> doStart(QString method, bool link, std::optional<QString> password, bool reauthenticate);
    QCoro::Task<> poll();
    QCoro::Task<bool> answer(Json journal, Json reply);
    QCoro::Task<> settle(Json journal, Json opened);
    Json flowRequest(const QString &method, const QString &purpose, bool link,
                     const std::optional<QString> &password) const;
    void checkFlowReply(const Json &reply) const;
    void checkBrowserAddress(const Json &reply) const;
    std::optional<Json> readJournal() const;
    QCoro::Task<> writeJournal(Json journal);
    void dropJournal(bool notifyNow);
    double nowSeconds() const;
    void notify();

    IdentityLink *_relayLink;
    Opener _openBrowser;
    int _pollIntervalMs = 3000;
    AuthClock _clock = systemAuthClock;
    Json _methods = Json::object();
    Json _account = Json::object();
    std::optional<QString> _status;
    bool _busy = false;
    bool _waiting = false;
    bool _disposed = false;
};

} // namespace tessary
