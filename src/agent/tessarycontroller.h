#pragma once

#include "agent/tessaryproject.h"
#include "common/json.h"
#include "common/jsonvariant.h"

#include <QCoroTask>
#include <QDateTime>
#include <QFuture>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <QVariant>
#include <QtQml/qqmlregistration.h>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace tessary {

class AutomationEngine;
struct ChatAttachment;
class CodexBridge;
class NativeTurnGuard;
class ProjectPreviewServer;
class SaveChain;
struct ScheduledJob;

// What a send may carry besides its text (attachments, a scheduled run, the turn's rules).
struct SendOptions
{
    Json attachments = Json::array();
    std::optional<QString> automationRunId;
    bool fullAccess = false;
    bool review = false;
    std::optional<QString> taskContext;
};

// The agent workspace of one profile: its projects, the agent connection, the running
// turn, the account and limits, the VS Code chats and the preview. Its state is plain
// public fields named as the rest of the program speaks of them; operations change them
// and then call notifyListeners(), which every screen, the relay link and the node hear
// through `changed`. QML reads the same fields through the read-only properties below.
class TessaryController : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The workspace controller is made by start-up for one profile")

    Q_PROPERTY(QString profileDirectory READ getProfileDirectory CONSTANT)
    Q_PROPERTY(QObject *automations READ getAutomations CONSTANT)
    Q_PROPERTY(QVariantList projects READ getProjects NOTIFY changed)
    Q_PROPERTY(QVariant project READ getProject NOTIFY changed)
    Q_PROPERTY(QVariant projectDirectory READ getProjectDirectory NOTIFY changed)
    Q_PROPERTY(QVariant effectiveModel READ getEffectiveModel NOTIFY changed)
    Q_PROPERTY(QVariant selectedModel READ getSelectedModel NOTIFY changed)
    Q_PROPERTY(QVariant effectiveEffort READ getEffectiveEffort NOTIFY changed)
    Q_PROPERTY(QVariantList remoteProjects READ getRemoteProjects NOTIFY changed)
    Q_PROPERTY(bool automationsAllowed READ getAutomationsAllowed NOTIFY changed)
    Q_PROPERTY(bool disposed READ getDisposed NOTIFY changed)
    Q_PROPERTY(QVariant selectedId READ getSelectedId NOTIFY changed)
    Q_PROPERTY(QStringList projectRoots READ getProjectRoots NOTIFY changed)
    Q_PROPERTY(QVariantList folderProjects READ getFolderProjects NOTIFY changed)
    Q_PROPERTY(QStringList files READ getFiles NOTIFY changed)
    Q_PROPERTY(bool switchingProject READ getSwitchingProject NOTIFY changed)
    Q_PROPERTY(QVariant model READ getModel NOTIFY changed)
    Q_PROPERTY(bool wanted READ getWanted NOTIFY changed)
    Q_PROPERTY(bool connecting READ getConnecting NOTIFY changed)
    Q_PROPERTY(bool connected READ getConnected NOTIFY changed)
    Q_PROPERTY(bool authenticated READ getAuthenticated NOTIFY changed)
    Q_PROPERTY(QVariant enginePath READ getEnginePath NOTIFY changed)
    Q_PROPERTY(qint64 generation READ getGeneration NOTIFY changed)
    Q_PROPERTY(QString phase READ getPhase NOTIFY changed)
    Q_PROPERTY(QVariant detail READ getDetail NOTIFY changed)
    Q_PROPERTY(bool busy READ getBusy NOTIFY changed)
    Q_PROPERTY(bool uncertain READ getUncertain NOTIFY changed)
    Q_PROPERTY(QVariant turnId READ getTurnId NOTIFY changed)
    Q_PROPERTY(QVariant activeThreadId READ getActiveThreadId NOTIFY changed)
    Q_PROPERTY(QVariantList workItems READ getWorkItems NOTIFY changed)
    Q_PROPERTY(QVariantList requests READ getRequests NOTIFY changed)
    Q_PROPERTY(QVariant lastResultTurnId READ getLastResultTurnId NOTIFY changed)
    Q_PROPERTY(QVariant lastResultText READ getLastResultText NOTIFY changed)
    Q_PROPERTY(QVariant lastResultProjectId READ getLastResultProjectId NOTIFY changed)
    Q_PROPERTY(qint64 completedResults READ getCompletedResults NOTIFY changed)
    Q_PROPERTY(QVariantMap agentAccount READ getAgentAccount NOTIFY changed)
    Q_PROPERTY(bool confirmationRequired READ getConfirmationRequired NOTIFY changed)
    Q_PROPERTY(QVariant loginId READ getLoginId NOTIFY changed)
    Q_PROPERTY(QVariant userCode READ getUserCode NOTIFY changed)
    Q_PROPERTY(QVariant userCodeExpires READ getUserCodeExpires NOTIFY changed)
    Q_PROPERTY(QVariant loginUrl READ getLoginUrl NOTIFY changed)
    Q_PROPERTY(QVariantList models READ getModels NOTIFY changed)
    Q_PROPERTY(QVariantMap quota READ getQuota NOTIFY changed)
    Q_PROPERTY(QVariantList vscodeChats READ getVscodeChats NOTIFY changed)
    Q_PROPERTY(QVariant vscodeError READ getVscodeError NOTIFY changed)
    Q_PROPERTY(QVariant vscodeCheckedAt READ getVscodeCheckedAt NOTIFY changed)
    Q_PROPERTY(bool vscodeLoading READ vscodeLoading NOTIFY changed)
    Q_PROPERTY(QVariant previewUrl READ getPreviewUrl NOTIFY changed)

public:
    explicit TessaryController(QString profileDirectory, QObject *parent = nullptr);
    ~TessaryController() override;

    // Reads "environment.json", selects a project, adds the roots of "TESSARY_PROJECT_ROOTS",
    // scans the roots, lists the selected project's files and starts the automations.
    // Fails only when a root from the environment is refused.
    QCoro::Task<> load(bool scanProjects, bool startAutomations);
    // Completes when this save has been written or has failed (the failure goes to
    // `detail`); saves run one after another, each with the state of its call.
    QCoro::Task<> save();
    void notifyListeners();
    void dispose();

    // Text appended to one message of the selected project: during a `changed` that
    // brings nothing else, which message grew and from which byte of its text, so that a
    // view of a long answer takes only the new text. None when the notice brings any other
    // change; a follower that has not seen the text up to `fromByte` compares as usual.
    struct StreamedText
    {
        QString projectId;
        std::size_t position = 0;
        std::size_t fromByte = 0;
    };
    std::optional<StreamedText> streamedText() const { return _streamMixed ? std::nullopt : _streamed; }
    // A streamed answer's pieces are told to the listeners at most once a frame.
    static constexpr std::chrono::milliseconds streamNoticeInterval{16};

    // The engine of the profile's scheduled jobs, made on first use.
    AutomationEngine *automations();
    // The readiness test and the run operation the engine is given.
    bool canRun(const ScheduledJob &job) const;
    QCoro::Task<> runner(ScheduledJob job, QString runId);

    // Derived values.
    std::shared_ptr<TessaryProject> project() const;
    // Only meaningful while a project is selected.
    QString projectDirectory() const;
    std::optional<QString> effectiveModel() const;
    std::optional<Json> selectedModel() const;
    std::optional<QString> effectiveEffort() const;
    Json remoteProjects() const;
    std::shared_ptr<TessaryProject> findProject(const QString &id) const;

    // Project roots, folder scan and file list.
    QCoro::Task<> addProjectRoot(QString path);
    QCoro::Task<> refreshDirectoryProjects();
    QCoro::Task<> refreshFiles();

    // Making, opening and selecting projects (tessarycontrollerprojects.cpp).
    QCoro::Task<> createProject(QString name, std::optional<QString> exampleName = std::nullopt);
    QCoro::Task<> openDirectory(QString path);
    QCoro::Task<> selectProject(QString id);
    QCoro::Task<> selectRemoteProject(QString id);
    QCoro::Task<> refreshCurrentTitle();
    QCoro::Task<> prepareInitialConversation();
    // Throws when the project's own folder is gone, reached through a link, excluded or
    // outside every project root; a managed project always passes.
    void _validateDirectory(const TessaryProject &item) const;
    static QString directoryId(const QString &path);
    static bool _excluded(const QString &path);

    // The selected project's web page on its own loopback port; gives the address.
    QCoro::Task<QString> startPreview();
    std::optional<QString> previewUrl() const;

    // The task road (tessarycontrollerturns.cpp): sends a prompt into the selected
    // project's thread; starts or resumes that thread; stops the running turn; answers a
    // queued agent request; chooses the model and effort.
    // Gives false when a guard refused the send and nothing happened; true once it was
    // taken, whether the turn then started or its failure shows in `phase` and `detail`.
    QCoro::Task<bool> send(QString text, SendOptions options = {});
    QCoro::Task<bool> _ensureThread(bool persist = true, bool preserveThreadSettings = false);
    QCoro::Task<> interrupt();
    void answer(const Json &request, const Json &result);
    QCoro::Task<> setModelPreferences(QString modelName, std::optional<QString> effort);
    static QString developerInstructions();
    static QString taskConditionsMarker();
    static QString startUncertainText();
    // Wires the journal hooks to the profile's unfinished-turn journal; the journal
    // lives as long as any of the hooks.
    void useJournal(std::shared_ptr<NativeTurnGuard> journal);

    // VS Code chats (tessarycontrollervscode.cpp): the catalogue of the agent's threads of
    // the source kind "vscode", one chat read through the offline worker, and a chat
    // continued here as a project. Failures with a text are format failures unless named.
    // Never fails: a failed refresh becomes `vscodeError`.
    QCoro::Task<> refreshVscodeChats();
    // The screens' refresh control: starts a refresh unless one runs.
    Q_INVOKABLE void refreshVscodeChatsNow();
    QCoro::Task<Json> readVscodeThread(QString threadId, std::optional<Json> expected = std::nullopt);
    static QString vscodeProjectId(const QString &threadId);
    static bool validVscodeThreadId(const QString &threadId);
    std::shared_ptr<TessaryProject> _boundVscodeProject(const QString &threadId, const QString &folder) const;
    QCoro::Task<> continueVscodeChat(QString threadId, bool authorizeDirectory = false,
                                     std::optional<QString> expectedDirectory = std::nullopt);
    // Completes when the chat may take a task; fails with the reason otherwise.
    static void _requireVscodeIdle(const Json &thread);
    bool vscodeLoading() const { return _vscodeLoading; }

    // Agent connection (tessarycontrollerconnection.cpp). A failed attempt does not reach
    // the caller: it shows in `phase`, `detail` and the health file, and a retry follows.
    QCoro::Task<> connectAgent(std::optional<QString> binary = std::nullopt);
    void disconnectAgent();
    // The delay of the pending reconnect, none when none is pending.
    std::optional<std::chrono::milliseconds> reconnectDelay() const;
    bool quotaTimerRunning() const;
    static QString missingEngineText();
    static QString connectionLostDetail();

    // Agent account, sign-in and limits (tessarycontrolleraccount.cpp). `accountAction`
    // takes "account_switch", "account_browser", "account_cancel" or "account_confirm".
    QCoro::Task<> account();
    QCoro::Task<> accountAction(QString action, std::optional<QString> expectedIdentity = std::nullopt,
                                bool localBrowser = false);
    QCoro::Task<> login();
    // Never fails to its caller: a failed read shows as the snapshot's "error".
    QCoro::Task<> refreshQuota();
    // The address when it is the agent maker's sign-in page returning to this computer;
    // FormatFailure otherwise.
    static QUrl browserLoginUri(const QString &text);
    static QStringList signInHosts();
    static QString deviceLoginPage();
    Json publicAccountState() const;
    QString accountIdentity() const;
    bool canConfirmAccount() const;
    void _saveAccountGate(bool required);

    QString environmentFile() const;
    static QString loadFailureText();
    static QString saveFailurePrefix();
    static QString changedReadinessText();
    static QString initialPhase();

    // Wiring and identity.
    std::function<void(QString threadId)> onTurnBegin;
    std::function<void(QString threadId, QString turnId)> onTurnStarted;
    std::function<void(QString threadId, QString turnId)> onTurnBound;
    std::function<void(QString threadId, QString turnId)> onTurnCompleted;
    // The agent answered "turn/start" with an error: the turn begun in the journal never ran.
    std::function<void(QString threadId)> onTurnRefused;
    std::function<bool()> hasUnconfirmedTurn;
    bool automationsAllowed = true;
    // One second of the reconnect back-off and the periodic refreshes; tests shorten it.
    std::chrono::milliseconds connectionTimeUnit{1000};
    // Wall clock of the limits, sign-in codes and health file; none means the system's.
    std::function<QDateTime()> clock;
    const QString profileDirectory;
    CodexBridge *const bridge;
    bool disposed = false;

    // Projects.
    QList<std::shared_ptr<TessaryProject>> projects;
    std::optional<QString> selectedId;
    QStringList projectRoots;
    // Why the projects file was refused at load, naming the file; none when it was read
    // or missing. `detail` holds the sentence the screens show for it.
    std::optional<QString> environmentProblem;
    Json folderProjects = Json::array();
    QStringList files;
    bool switchingProject = false;
    std::optional<QString> model;

    // Agent connection.
    bool wanted = false;
    bool connecting = false;
    bool connected = false;
    bool authenticated = false;
    std::optional<QString> enginePath;
    qint64 generation = 0;
    QString phase;
    std::optional<QString> detail;
    // The selected project's folder was gone at the last connect; `detail` says so.
    bool projectFolderMissing = false;

    // Turn.
    bool busy = false;
    bool uncertain = false;
    std::optional<QString> turnId;
    std::optional<QString> activeThreadId;
    Json workItems = Json::array();
    Json requests = Json::array();
    std::optional<QString> lastResultTurnId;
    std::optional<QString> lastResultText;
    std::optional<QString> lastResultProjectId;
    qint64 completedResults = 0;

    // Account and limits.
    Json agentAccount = Json::object();
    bool confirmationRequired = false;
    std::optional<QString> loginId;
    std::optional<QString> userCode;
    std::optional<QDateTime> userCodeExpires;
    std::optional<QString> loginUrl;
    Json models = Json::array();
    Json quota = Json::object();

    // VS Code chats.
    Json vscodeChats = Json::array();
    std::optional<QString> vscodeError;
    std::optional<QString> vscodeCheckedAt;

    // QML read access; C++ uses the fields above.
    QString getProfileDirectory() const { return profileDirectory; }
    QObject *getAutomations();
    QVariantList getProjects() const;
    QVariant getProject() const;
    QVariant getProjectDirectory() const;
    QVariant getEffectiveModel() const { return optionalVariant(effectiveModel()); }
    QVariant getSelectedModel() const;
    QVariant getEffectiveEffort() const { return optionalVariant(effectiveEffort()); }
    QVariantList getRemoteProjects() const { return jsonToVariant(remoteProjects()).toList(); }
    bool getAutomationsAllowed() const { return automationsAllowed; }
    bool getDisposed() const { return disposed; }
    QVariant getSelectedId() const { return optionalVariant(selectedId); }
    QStringList getProjectRoots() const { return projectRoots; }
    QVariantList getFolderProjects() const { return jsonToVariant(folderProjects).toList(); }
    QStringList getFiles() const { return files; }
    bool getSwitchingProject() const { return switchingProject; }
    QVariant getModel() const { return optionalVariant(model); }
    bool getWanted() const { return wanted; }
    bool getConnecting() const { return connecting; }
    bool getConnected() const { return connected; }
    bool getAuthenticated() const { return authenticated; }
    QVariant getEnginePath() const { return optionalVariant(enginePath); }
    qint64 getGeneration() const { return generation; }
    QString getPhase() const { return phase; }
    QVariant getDetail() const { return optionalVariant(detail); }
    bool getBusy() const { return busy; }
    bool getUncertain() const { return uncertain; }
    QVariant getTurnId() const { return optionalVariant(turnId); }
    QVariant getActiveThreadId() const { return optionalVariant(activeThreadId); }
    QVariantList getWorkItems() const { return jsonToVariant(workItems).toList(); }
    QVariantList getRequests() const { return jsonToVariant(requests).toList(); }
    QVariant getLastResultTurnId() const { return optionalVariant(lastResultTurnId); }
    QVariant getLastResultText() const { return optionalVariant(lastResultText); }
    QVariant getLastResultProjectId() const { return optionalVariant(lastResultProjectId); }
    qint64 getCompletedResults() const { return completedResults; }
    QVariantMap getAgentAccount() const { return jsonToVariant(agentAccount).toMap(); }
    bool getConfirmationRequired() const { return confirmationRequired; }
    QVariant getLoginId() const { return optionalVariant(loginId); }
    QVariant getUserCode() const { return optionalVariant(userCode); }
    QVariant getUserCodeExpires() const { return userCodeExpires ? QVariant(*userCodeExpires) : QVariant(); }
    QVariant getLoginUrl() const { return optionalVariant(loginUrl); }
    QVariantList getModels() const { return jsonToVariant(models).toList(); }
    QVariantMap getQuota() const { return jsonToVariant(quota).toMap(); }
    QVariantList getVscodeChats() const { return jsonToVariant(vscodeChats).toList(); }
    QVariant getVscodeError() const { return optionalVariant(vscodeError); }
    QVariant getVscodeCheckedAt() const { return optionalVariant(vscodeCheckedAt); }
    QVariant getPreviewUrl() const { return optionalVariant(previewUrl()); }

    static QVariant optionalVariant(const std::optional<QString> &value)
    {
        return value ? QVariant(*value) : QVariant();
    }

Q_SIGNALS:
    void changed();

private:
    void _event(const Json &message);
    void onBridgeEvent(const Json &message);
    void readEnvironment();
    Json environmentJson() const;
    QCoro::Task<> writeEnvironment(std::shared_ptr<const Json> file);
    void setRefusedOriginalAside();

    // Project switching (tessarycontrollerprojects.cpp).
    QCoro::Task<> _changeProject();
    void _closePreview();
    QCoro::Task<> _continueRemoteVscodeChat(QString threadId);

    // VS Code chats (tessarycontrollervscode.cpp).
    QCoro::Task<QString> _readerExecutable(bool keep);
    QCoro::Task<Json> _listVscodeThreads();
    QCoro::Task<Json> _vscodeEntries(Json threads, qint64 attempt);
    QCoro::Task<Json> _readEntryMessages(Json entry, Json raw);
    QCoro::Task<> _adoptVscodeChat(QString threadId, Json entry, bool authorizeDirectory,
                                   std::optional<QString> expectedDirectory);
    QCoro::Task<Json> _readAdoptableThread(QString threadId, QString directory, std::optional<QString> expectedDirectory);
    // Whether the chat's folder lies inside the project roots; throws when it may not be used.
    bool _checkChatFolder(const QString &folder, bool authorizeDirectory) const;
    std::shared_ptr<TessaryProject> _chatProject(const QString &threadId, const Json &entry, const Json &thread,
                                                 const QString &folder);
    void _startVscodeTimer();
    QString _newProjectId() const;

    // Turns and agent events (tessarycontrollerturns.cpp, tessarycontrollerevents.cpp).
    QCoro::Task<Json> _threadParams(bool withModel);
    void _noteToolsProblem(const std::optional<QString> &notice);
    Json _turnParams(const QString &prompt, const QList<ChatAttachment> &attachments, const SendOptions &options) const;
    QCoro::Task<> _startTurn(std::shared_ptr<TessaryProject> selected, QString prompt, SendOptions options);
    // What a connected, idle agent says: ready, or waiting for the sign-in.
    QString connectedPhase() const;
    // Takes back the user message of a turn that never began, and the title it gave.
    static void _withdrawMessage(TessaryProject &project, const Json &message, const std::optional<QString> &titleBefore);
    QCoro::Task<Json> _readVscodeThread(std::shared_ptr<TessaryProject> selected);
    void _rebuildConversation(TessaryProject &selected, const Json &turns);
    bool _applyThreadTurns(const TessaryProject &selected, const Json &turns);
    bool _eventHandled(const Json &message, const Json &params);
    void _requestEvent(const Json &message, const Json &params);
    bool _titleEvent(const Json &params);
    void _turnStartedEvent(const Json &params);
    void _deltaEvent(const Json &params);
    // Notes a piece of a streamed answer for the next notice, which comes within a frame.
    void _noteStreamed(std::optional<StreamedText> appended);
    void _streamNoticeDue();
    void _itemEvent(const Json &method, const Json &params);
    void _userItem(const Json &item, const std::optional<QString> &eventTurn);
    void _agentItem(const Json &item, bool started, const std::optional<QString> &eventTurn);
    void _workItem(const Json &item);
    bool _turnCompletedEvent(const Json &params);
    void _announceResult(const QString &threadId, const QString &turn);
    void _endStreaming();
    std::optional<QString> _eventTurnId(const Json &params) const;
    // Hand-offs to the connection and account operations.
    void _agentLost(const Json &params);
    void _rateLimitsUpdated(const Json &params);
    void _accountEvent(const Json &message);

    // Set while a send is between its guards and its end, so a second send is refused
    // even when the first one's thread step has let `busy` go false.
    bool _sending = false;
    // The notice of a tool left out of the agent's threads that the hub has shown.
    std::optional<QString> _toolsProblemSaid;
    // Connection steps (tessarycontrollerconnection.cpp).
    QCoro::Task<> _connectSteps(qint64 attempt);
    bool _currentAttempt(qint64 attempt) const;
    void _keepOrPickDefaultModel();
    void _attemptConnected();
    void _settleReadinessPhase();
    void _attemptFailed(qint64 attempt, std::exception_ptr failure);
    void _endAttempt(qint64 attempt);
    void _scheduleReconnect();
    void _reconnectDue();
    void _recordConnection(const QString &state, std::optional<QString> errorCategory = std::nullopt);
    void _stopTimer(QPointer<QTimer> &timer);
    void _startQuotaTimer();
    QDateTime _now() const;
    std::chrono::milliseconds _seconds(int count) const;

    // Account steps (tessarycontrolleraccount.cpp).
    std::optional<bool> _readAccountGate() const;
    QCoro::Task<> _refreshAccountQuietly();
    QCoro::Task<> _runAccountAction(QString action, std::optional<QString> expectedIdentity, bool localBrowser);
    QCoro::Task<> _confirmAccount(std::optional<QString> expectedIdentity);
    QCoro::Task<> _startSignIn(bool withBrowser);
    void _acceptDeviceCode(const Json &answer);
    void _acceptBrowserSignIn(const Json &answer);
    bool _deviceCodeValid() const;

    QMetaObject::Connection _events;
    // The streamed pieces not yet told, and what they changed (see `streamedText`).
    QTimer *_streamNotice = nullptr;
    std::optional<StreamedText> _streamed;
    bool _streamMixed = false;
    AutomationEngine *_automations = nullptr;
    SaveChain *_saving = nullptr;
    QFuture<std::exception_ptr> _environmentWrite;
    // The state of the newest save that has not begun to write.
    std::shared_ptr<const Json> _unsaved;
    // The bytes of a projects file that parsed but was refused at load, until they are
    // set aside under a name no later save overwrites.
    std::optional<QByteArray> _refusedOriginal;

    std::optional<QString> _requestedBinary;
    int _retryAttempt = 0;
    QPointer<QTimer> _reconnectTimer;
    int _turnMessageStart = 0;
    std::optional<QString> _announcedTurnId;
    bool _accountBusy = false;
    QPointer<QTimer> _quotaTimer;
    bool _quotaLoading = false;
    QPointer<QTimer> _vscodeTimer;
    bool _vscodeLoading = false;
    bool _titleLoading = false;
    QPointer<ProjectPreviewServer> _previewServer;
    bool _previewListening = false;
};

} // namespace tessary
