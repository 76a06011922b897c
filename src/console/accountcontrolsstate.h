#pragma once

#include "common/json.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <QCoroTask>
#include <optional>

namespace tessary {

class NetworkLink;
class TessaryController;

// The agent-account card's state (AccountControls.qml): which OpenAI account the agent of
// this computer (given a controller) or of a chosen host (given a relay link) uses, and
// the actions that change it. A host's account is changed by relayed commands that are
// never sent twice: each is journaled in "account-command.json" before it is posted and
// followed through the relay's job list until it ends. A command the job list never shows,
// or shows only as "unknown", ends as unconfirmed after a bounded wait, so that the person
// can check the host and act again; nothing is resent.
class AccountControlsState : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_MOC_INCLUDE("relay/networklink.h")
    Q_MOC_INCLUDE("agent/tessarycontroller.h")
    Q_PROPERTY(tessary::NetworkLink *link READ link WRITE setLink NOTIFY changed)
    Q_PROPERTY(tessary::TessaryController *controller READ controller WRITE setController NOTIFY changed)
    Q_PROPERTY(bool remote READ remote NOTIFY changed)
    Q_PROPERTY(QString hostId READ hostId NOTIFY changed)
    Q_PROPERTY(int hostIndex READ hostIndex NOTIFY changed)
    Q_PROPERTY(QVariantList hosts READ hosts NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(QString commandState READ commandState NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool pending READ pending NOTIFY changed)
    Q_PROPERTY(QString accountLine READ accountLine NOTIFY changed)
    Q_PROPERTY(bool switchSupported READ switchSupported NOTIFY changed)
    Q_PROPERTY(bool hostAvailable READ hostAvailable NOTIFY changed)
    Q_PROPERTY(bool browserSupported READ browserSupported NOTIFY changed)
    Q_PROPERTY(bool loginPending READ loginPending NOTIFY changed)
    Q_PROPERTY(bool confirmationRequired READ confirmationRequired NOTIFY changed)
    Q_PROPERTY(bool hostBrowserLogin READ hostBrowserLogin NOTIFY changed)
    Q_PROPERTY(QString userCode READ userCode NOTIFY changed)
    Q_PROPERTY(bool hasLoginUrl READ hasLoginUrl NOTIFY changed)
    Q_PROPERTY(bool showUseAccount READ showUseAccount NOTIFY changed)
    Q_PROPERTY(bool showCancel READ showCancel NOTIFY changed)
    Q_PROPERTY(bool canSignInOther READ canSignInOther NOTIFY changed)
    Q_PROPERTY(bool canUseAccount READ canUseAccount NOTIFY changed)
    Q_PROPERTY(bool canCancel READ canCancel NOTIFY changed)
    Q_PROPERTY(bool canCodeLogin READ canCodeLogin NOTIFY changed)
    Q_PROPERTY(QString pendingLine READ pendingLine NOTIFY changed)
    Q_PROPERTY(QString unconfirmedLine READ unconfirmedLine NOTIFY changed)
public:
    explicit AccountControlsState(QObject *parent = nullptr);
    ~AccountControlsState() override;

    NetworkLink *link() const;
    void setLink(NetworkLink *link);
    TessaryController *controller() const;
    void setController(TessaryController *controller);
    bool remote() const;

    // Shortened by tests: the refresh period, and how long a command may stay missing from
    // the job list (or listed as "unknown") before it ends as unconfirmed.
    void setPollInterval(int ms) { _timer.setInterval(ms); }
    void setCommandWait(qint64 seconds) { _commandWait = seconds; }

    QString hostId() const { return _hostId.value_or(QString()); }
    int hostIndex() const;
    QVariantList hosts() const;
    QString error() const { return _error; }
    QString commandState() const { return _state.value_or(QString()); }
    bool busy() const { return _busy; }
    bool pending() const;
    Json view() const { return _view; }

    QString accountLine() const;
    bool switchSupported() const;
    bool hostAvailable() const;
    bool browserSupported() const;
    bool loginPending() const;
    bool confirmationRequired() const;
    bool hostBrowserLogin() const;
    QString userCode() const;
    bool hasLoginUrl() const;
    bool showUseAccount() const;
    bool showCancel() const;
    bool canSignInOther() const;
    bool canUseAccount() const;
    bool canCancel() const;
    bool canCodeLogin() const;
    QString pendingLine() const;
    QString unconfirmedLine() const;

    Q_INVOKABLE void start();
    Q_INVOKABLE void dispose();
    // "Проверить", the timer and every action's end.
    Q_INVOKABLE void refreshNow();
    QCoro::Task<> refresh();
    Q_INVOKABLE void chooseHost(const QString &id);
    // The question asked before "account_switch" and "account_browser": {"title", "text",
    // "confirm", "back"}; empty for the other actions.
    Q_INVOKABLE static QVariantMap actionDialog(const QString &action);
    // Runs an action (after its question was answered yes); ignored while busy or pending.
    Q_INVOKABLE void act(const QString &action);
    QCoro::Task<> perform(QString action);
    Q_INVOKABLE void openLogin();
    Q_INVOKABLE void copyCode() const;

    // The command journal: "account-command.json" in the link's profile, absent locally.
    QString journal() const;
    std::optional<Json> readJournal() const;
    void save(const Json &journal);
    static QString newCommandId();

    static constexpr qint64 defaultCommandWait = 60;

Q_SIGNALS:
    void changed();

private:
    Json account() const;
    Json hostList() const;
    QCoro::Task<> refreshLocal();
    QCoro::Task<> refreshRemote();
    QCoro::Task<> followJournal(QPointer<NetworkLink> link);
    QCoro::Task<> actRemote(QString action);
    QCoro::Task<> actLocal(QString action);
    QCoro::Task<> doOpenLogin(QString login);
    void takeJournal(const Json &journal);
    void show();

    QPointer<NetworkLink> _link;
    QPointer<TessaryController> _controller;
    std::optional<QString> _hostId;
    QString _error;
    bool _errorFromRefresh = false;
    std::optional<QString> _state;
    bool _settled = false;
    Json _view = Json::object();
    bool _busy = false;
    bool _shown = false;
    QTimer _timer;
    qint64 _commandWait = defaultCommandWait;
};

} // namespace tessary
