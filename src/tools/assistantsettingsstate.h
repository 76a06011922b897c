#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <functional>

namespace tessary {

class ModelControls;
class TessaryController;

// The "Помощник" page's state (AssistantSettings.qml): connecting this computer's agent,
// its sign-in, the model and effort, the limits and the path typed by hand. Every value but
// the page's own error and path comes from the controller; the page's actions run through
// `run`, which keeps the page busy until every action it started has ended, so a quick
// action (the installation guide) never frees the controls while a slower one still runs.
class AssistantSettingsState : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_MOC_INCLUDE("agent/tessarycontroller.h")
    Q_MOC_INCLUDE("agent/modelcontrols.h")
    Q_PROPERTY(tessary::TessaryController *controller READ controller WRITE setController NOTIFY changed)
    Q_PROPERTY(tessary::ModelControls *modelControls READ modelControls CONSTANT)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(QString pathText READ pathText WRITE setPathText NOTIFY changed)
    Q_PROPERTY(QString dataDirectory READ dataDirectory NOTIFY changed)
    Q_PROPERTY(QVariantMap quota READ quota NOTIFY changed)
    Q_PROPERTY(bool connected READ connected NOTIFY changed)
    Q_PROPERTY(QString statusLine READ statusLine NOTIFY changed)
    Q_PROPERTY(QString phase READ phase NOTIFY changed)
    Q_PROPERTY(QString connectLabel READ connectLabel NOTIFY changed)
    Q_PROPERTY(bool canConnect READ canConnect NOTIFY changed)
    Q_PROPERTY(bool showAccountButtons READ showAccountButtons NOTIFY changed)
    Q_PROPERTY(QString accountLabel READ accountLabel NOTIFY changed)
    Q_PROPERTY(bool canAccount READ canAccount NOTIFY changed)
    Q_PROPERTY(bool canCheck READ canCheck NOTIFY changed)
    Q_PROPERTY(bool canDisconnect READ canDisconnect NOTIFY changed)
    Q_PROPERTY(bool taskRunning READ taskRunning NOTIFY changed)
    Q_PROPERTY(bool showModels READ showModels NOTIFY changed)
    Q_PROPERTY(bool pathEnabled READ pathEnabled NOTIFY changed)
    Q_PROPERTY(QString errorLine READ errorLine NOTIFY changed)
public:
    using Action = std::function<QCoro::Task<>()>;

    explicit AssistantSettingsState(QObject *parent = nullptr);
    ~AssistantSettingsState() override;

    TessaryController *controller() const;
    // The path field starts from the controller's agent path when the page is first drawn.
    void setController(TessaryController *controller);
    ModelControls *modelControls() const { return _models; }

    bool busy() const { return _running > 0; }
    QString error() const { return _error; }
    QString pathText() const { return _pathText; }
    void setPathText(const QString &text);
    // The parent of the profile directory: the local services keep their folders there.
    QString dataDirectory() const;
    QVariantMap quota() const;
    bool connected() const;

    QString statusLine() const;
    QString phase() const;
    QString connectLabel() const;
    bool canConnect() const;
    bool showAccountButtons() const;
    QString accountLabel() const;
    bool canAccount() const;
    bool canCheck() const { return !busy(); }
    bool canDisconnect() const;
    bool taskRunning() const;
    // A model the agent does not hide is there to choose.
    bool showModels() const;
    bool pathEnabled() const;
    // The page's own failure first, else the controller's detail.
    QString errorLine() const;

    // The page's actions by name: "connect", "account", "check", "disconnect", "quota" and
    // "guide". `act` starts one; `perform` is the same, awaited.
    Q_INVOKABLE void act(const QString &action);
    QCoro::Task<> perform(QString action);
    // Runs one action of the page: busy while it runs, its failure as the page's error.
    QCoro::Task<> run(Action action);
    // The page is closing: actions still running end without touching it.
    Q_INVOKABLE void dispose();

    // Hands an https address to the desktop's browser; refuses any other.
    static QCoro::Task<> open(QString address);
    static QString guideAddress();
    static QString httpsRequiredText();

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<> connectAgent();
    QCoro::Task<> accountButton();
    QCoro::Task<> disconnectAgent();
    void follow();

    QPointer<TessaryController> _controller;
    ModelControls *_models;
    int _running = 0;
    bool _disposed = false;
    bool _pathTaken = false;
    QString _error;
    QString _pathText;
};

} // namespace tessary
