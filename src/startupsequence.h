#pragma once

#include "agent/unconfirmedturnplace.h"
#include "common/sharedflight.h"
#include "console/phonecontrols.h"
#include "studio/coachservices.h"
#include "studio/desktopstartupchoice.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTimer>
#include <chrono>
#include <exception>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>

class QQmlEngine;
class QQuickWindow;

namespace tessary {

class AppearanceController;
class BackgroundNode;
class CoachApp;
class Course;
class DesktopFirstRun;
class DesktopStartupStore;
class LocalServices;
class NativeTurnGuard;
class NetworkLink;
class ProfileOwnership;
class TessaryController;

class ProgressController;
class ProgressStore;
class RemoteConsole;
class StudioClosing;

// The mode options of the command line, matched as whole arguments in any position.
struct StartupOptions
{
    bool backgroundNode = false;
    bool remoteUi = false;
    bool documents = false;
    bool messagingSettings = false;

    static StartupOptions parse(const QStringList &arguments);
};

// The program's start-up: decides the run mode, opens the data directory, makes the
// first-run choice once, takes the profile lock, refuses to start over an unfinished
// turn, and opens the window of the mode. Every failure ends in one place: the error
// window, or for the headless node a line on standard error and exit code 78.
class StartupSequence : public QObject
{
    Q_OBJECT
public:
    StartupSequence(QQmlEngine *engine, StartupOptions options, QProcessEnvironment environment,
                    QString supportPath, QObject *parent = nullptr);
    ~StartupSequence() override;

    // Call once the event loop runs (the node's exit code needs it).
    void start();

    // The security broker update of the profile directory; it records its own failure in
    // "resource-runtime-startup.json" and throws only when that record cannot be written.
    using BrokerUpdate = std::function<QCoro::Task<>(QString profileDirectory)>;
    void setBrokerUpdate(BrokerUpdate update) { _brokerUpdate = std::move(update); }

    // Whether the studio connects the agent on its own once the profile is loaded.
    static bool shouldAutoconnect(const QProcessEnvironment &environment, const QString &executableDirectory);
    // Whether that connection is awaited before the studio's window opens: only when it is
    // asked for outright ("TESSARY_AUTOCONNECT" is "1"); otherwise the window opens at once
    // and the hub shows the connection while it is made.
    static bool waitsForAgent(const QProcessEnvironment &environment);
    // "TESSARY_RELAY_URL" as it is when present (even empty), else the built-in endpoint.
    static QString relayEndpoint(const QProcessEnvironment &environment);
    // What the studio hub is handed of the subsystems above it: the relay endpoint, the
    // document tool's importer, the shared usage ledger of its link and the history page of
    // a VS Code chat.
    static CoachServices hubServices(QString relayEndpoint);

    // The failure window's button after an unconfirmed turn stopped the start: the person
    // has looked, and the studio opens without sending the turn again.
    Q_INVOKABLE void reviewed();
    static QString pendingTurnText();
    static QString reviewAdvice(const std::optional<UnconfirmedTurnPlace> &place);
    static QString reviewedText();

    static constexpr int kNodeFailureExitCode = 78;
    static constexpr std::chrono::milliseconds kControllerLoadLimit{20000};

private:
    QCoro::Task<> run();
    QCoro::Task<> runSteps();
    void quitOnSignals();
    void showLoading();
    void createDataDirectory();
    void loadAppearance();
    QCoro::Task<bool> decideConsole();
    QCoro::Task<DesktopStartupChoice> askFirstRun();
    QCoro::Task<> recordChoice(DesktopStartupChoice choice);
    void lockProfile(bool console);
    void removeCrashLeftovers();
    QCoro::Task<> checkJournal();
    QCoro::Task<> openProfile(bool console);
    QCoro::Task<> resumeReviewed();
    void wireJournal();
    QCoro::Task<> loadController(bool full);
    static QCoro::Task<> driveControllerLoad(QPointer<TessaryController> controller, bool full,
                                             std::shared_ptr<SharedFlight> watch);
    QCoro::Task<> updateSecurityBroker();
    QCoro::Task<> startLocalServices();
    void relayNotice(const QString &text);
    void endRelayNews();
    static constexpr int kRelayNewsMs = 120000;
    QCoro::Task<> openStudio();
    static QCoro::Task<> connectQuietly(QPointer<TessaryController> controller);
    void openConsole();
    static PhoneControls::Services consoleServices(NetworkLink *link);
    QCoro::Task<> runNode();
    NetworkLink *makeLink(bool console);
    void restoreLink();
    void finishNode();
    QCoro::Task<> exitAfterUsageSave();
    void fail(const std::exception &failure);

    QQuickWindow *showWindow(const QString &file, QVariantMap properties);

    QQmlEngine *_engine = nullptr;
    StartupOptions _options;
    QProcessEnvironment _environment;
    QString _supportPath;
    QString _dataDirectory;
    QString _profileDirectory;
    QString _relayEndpoint;
    std::optional<DesktopStartupChoice> _choice;
    bool _activationPending = false;

    BrokerUpdate _brokerUpdate;
    QPointer<QQuickWindow> _window;
    AppearanceController *_appearance = nullptr;
    std::unique_ptr<DesktopStartupStore> _store;
    DesktopFirstRun *_firstRun = nullptr;
    std::unique_ptr<ProfileOwnership> _setupLock;
    std::unique_ptr<ProfileOwnership> _profileLock;
    std::unique_ptr<NativeTurnGuard> _journal;
    // What the failure window advises when an unconfirmed turn stopped the start.
    QString _reviewAdvice;
    bool _resuming = false;
    TessaryController *_controller = nullptr;
    // The relay link of the mode's window or of the node; its screens take it once built.
    QPointer<NetworkLink> _link;
    BackgroundNode *_node = nullptr;
    LocalServices *_services = nullptr;
    // Ends the news that this computer's relay was started again, a while after it came.
    QTimer _relayNewsTimer;
    // The node's usage ledger: the requests the node runs are counted like the studio's.
    QPointer<QObject> _nodeUsage;
    bool _nodeFinished = false;
    std::unique_ptr<Course> _course;
    ProgressStore *_progressStore = nullptr;
    ProgressController *_progress = nullptr;
    QPointer<CoachApp> _coach;
    // The studio's orderly end of a running turn, once its window is open.
    StudioClosing *_closing = nullptr;
    QPointer<RemoteConsole> _console;
};

} // namespace tessary
