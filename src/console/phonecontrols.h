#pragma once

#include "common/json.h"
#include "console/phonereadiness.h"
#include "relay/networklink.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <QCoroTask>
#include <functional>
#include <map>
#include <optional>

namespace tessary {

class ConversationScrollback;
class LocalSpeech;
class PhoneTaskStop;
class RemoteSpeechControls;

// The remote console's conversation screen: which host, folder and conversation it shows,
// the two-second poll that keeps that in step with the relay and with the console's other
// devices, and the commands it sends to the host (tasks with attachments, folder and model
// changes, answers, stops). A task is never sent twice by itself: its command id is kept
// while the same task is retried, and an answer that cannot be confirmed is left for the
// person to check. The screen binds to the properties and calls the invokables.
class PhoneControls : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the network page in its console layout")
    Q_MOC_INCLUDE("console/conversationscrollback.h")
    Q_MOC_INCLUDE("console/phonetaskstop.h")
    Q_MOC_INCLUDE("relay/networklink.h")
    Q_PROPERTY(tessary::NetworkLink *link READ link CONSTANT)
    Q_PROPERTY(int section READ section WRITE setSection NOTIFY changed)
    Q_PROPERTY(QString host READ hostValue NOTIFY changed)
    Q_PROPERTY(QString project READ projectValue NOTIFY changed)
    Q_PROPERTY(QString conversation READ conversationValue NOTIFY changed)
    Q_PROPERTY(QString composer READ composer WRITE setComposer NOTIFY composerChanged)
    Q_PROPERTY(bool refreshing READ refreshing NOTIFY changed)
    Q_PROPERTY(bool sending READ sending NOTIFY changed)
    Q_PROPERTY(bool switching READ switching NOTIFY changed)
    Q_PROPERTY(bool uploading READ uploading NOTIFY changed)
    Q_PROPERTY(bool fullAccess READ fullAccess NOTIFY changed)
    Q_PROPERTY(bool foreground READ foreground NOTIFY changed)
    Q_PROPERTY(QString uploadStatus READ uploadStatus NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(QString connectionError READ connectionError NOTIFY changed)
    Q_PROPERTY(QString notice READ notice NOTIFY changed)
    Q_PROPERTY(QVariantMap hostState READ hostStateMap NOTIFY changed)
    Q_PROPERTY(QVariantList jobs READ jobList NOTIFY changed)
    Q_PROPERTY(QVariantList hostDevices READ hostDeviceList NOTIFY changed)
    Q_PROPERTY(QVariantList attachments READ attachmentList NOTIFY changed)
    Q_PROPERTY(QVariantMap readiness READ readinessMap NOTIFY changed)
    Q_PROPERTY(bool confirmed READ confirmed NOTIFY changed)
    Q_PROPERTY(QVariantList shownMessages READ shownMessages NOTIFY changed)
    Q_PROPERTY(bool fragment READ fragment NOTIFY changed)
    Q_PROPERTY(bool earlierRow READ earlierRow NOTIFY changed)
    // A folder or model command whose job never appeared: "Проверить" refreshes, nothing is resent.
    Q_PROPERTY(bool commandUnconfirmed READ commandUnconfirmed NOTIFY changed)
    Q_PROPERTY(tessary::ConversationScrollback *scrollback READ scrollback CONSTANT)
    Q_PROPERTY(tessary::PhoneTaskStop *stopControl READ stopControl CONSTANT)
    Q_PROPERTY(QObject *usage READ usage NOTIFY changed)
    // The dictation service of the current host; none without one.
    Q_PROPERTY(QObject *voiceService READ voiceService NOTIFY changed)
    // The read-aloud menu over the screen's player, made on first use.
    Q_PROPERTY(QObject *speechControls READ speechControls NOTIFY changed)
public:
    // What the screen uses of the subsystems above it, handed in by whoever builds it.
    struct Services
    {
        // The link's shared usage ledger: taken at start, given back at the end.
        std::function<QObject *()> acquireUsage;
        std::function<void(QObject *)> releaseUsage;
        // Also run whenever the screen stops its own reading aloud (before a send, a folder
        // switch, in the background); none: only the screen's own player is stopped.
        std::function<QCoro::Task<>()> stopSpeech;
        // The host's VS Code chats archived on the relay; none: only the host's own list.
        std::function<QCoro::Task<Json>(QString host)> vscodeCatalog;
        // Asks the person for a file: {"path", "name"}, or nothing when cancelled.
        std::function<QCoro::Task<std::optional<QVariantMap>>()> chooseFile;
        // Makes a dictation service over the link that runs `stopSpeech` (the end of the
        // screen's reading aloud) before it records, owned by `parent`; none: the screen
        // offers no dictation.
        std::function<QObject *(std::function<QCoro::Task<>()> stopSpeech, QObject *parent)> dictation;
    };
    // The screen's waits, shortened by tests.
    struct Timing
    {
        int pollMs = 2000;
        int modelRounds = 30;
        int modelRoundMs = 200;
        int openStepMs = 500;
        int openLimitMs = 45000;
        // A folder or model command whose job the relay has not listed by then is unknown.
        int commandWaitMs = 60000;
        // How long the last view of a host stays, unconfirmed, while the relay lists the
        // host but has no view of it (a relay just started again); then it shows off line.
        int unheardMs = 30000;
    };

    PhoneControls(NetworkLink *link, Services services, QObject *parent = nullptr);
    // The services the link itself provides (the host's archived VS Code chats); whoever
    // builds the screen adds the rest.
    static Services linkServices(NetworkLink *link);
    ~PhoneControls() override;

    void setTiming(const Timing &timing);

    // Start (when the screen is first shown) and end.
    void start();
    void dispose();
    bool disposed() const { return _disposed; }

    // The poll; never fails (a failure becomes `connectionError`).
    QCoro::Task<> refresh();
    Q_INVOKABLE void refreshNow();
    void rememberSelection();
    Q_INVOKABLE void changeHost(const QString &hostId);
    std::optional<QString> historyScope() const;
    QString conversationKey() const;
    PhoneReadiness readiness() const;
    static PhoneReadiness phoneReadiness(const PhoneReadiness::Inputs &inputs, const Json &hostState);
    // The host devices offered: trusted, not revoked hosts, in list order.
    Json hostDevices() const;
    // Whether the account guard reports busy.
    bool accountBusy() const;
    void onLifecycle(Qt::ApplicationState state);
    // The conversation list scrolled; `distanceToOldest` is how far its oldest end is.
    Q_INVOKABLE void historyScrolled(qreal distanceToOldest);

    // Commands.
    QCoro::Task<> send();
    Q_INVOKABLE void sendNow();
    QCoro::Task<> attachFile();
    Q_INVOKABLE void chooseAttachment();
    Q_INVOKABLE void removeAttachment(int index);
    Json attached();
    QCoro::Task<> chooseDirectory(QString projectId);
    Q_INVOKABLE void openFolder(const QString &projectId);
    QCoro::Task<> configureModel(QString model, QString effort);
    Q_INVOKABLE void chooseModel(const QString &model, const QString &effort);
    Q_INVOKABLE void setFullAccess(bool value);
    QCoro::Task<bool> openSidebarChat(Json chat);
    QCoro::Task<bool> openVscodeChat(Json chat);
    Q_INVOKABLE void openChat(const QVariantMap &chat);
    Q_INVOKABLE void openListedChat(const QVariantMap &chat);
    QCoro::Task<> answerRequest(Json requestId, QString decision);
    Q_INVOKABLE void answer(const QVariant &requestId, const QString &decision);
    QCoro::Task<> action(std::function<QCoro::Task<>()> operation);
    Q_INVOKABLE void checkCommand();
    static std::optional<Json> stoppablePhoneJob(const Json &jobs, const std::optional<QString> &host,
                                                 const std::optional<QString> &project);

    // State as the screen and the tests read it.
    NetworkLink *link() const;
    int section() const { return _section; }
    void setSection(int section);
    std::optional<QString> host() const { return _host; }
    std::optional<QString> project() const { return _project; }
    std::optional<QString> conversation() const { return _conversation; }
    QString hostValue() const { return _host.value_or(QString()); }
    QString projectValue() const { return _project.value_or(QString()); }
    QString conversationValue() const { return _conversation.value_or(QString()); }
    QString composer() const { return _composer; }
    void setComposer(const QString &text);
    bool refreshing() const { return _refreshing; }
    bool sending() const { return _sending; }
    bool switching() const { return _switching; }
    bool uploading() const { return _uploading; }
    bool fullAccess() const { return _fullAccess; }
    bool foreground() const { return _foreground; }
    bool hostCleared() const { return _hostCleared; }
    bool selectionPending() const { return _selectionPending; }
    QString uploadStatus() const { return _uploadStatus.value_or(QString()); }
    QString error() const { return _error.value_or(QString()); }
    // Why the relay cannot be reached: what became of this computer's relay when that is
    // known, else the poll's own words.
    QString connectionError() const;
    // The screen's notice: a chat held elsewhere, else news of this computer's relay (while
    // it answers), else how the last task sent from here ended when it did not simply
    // complete (stopped).
    QString notice() const;
    // The job of the last task sent from here, until the relay lists it as ended.
    std::optional<QString> sentJob() const { return _sentJob; }
    std::optional<QString> commandId() const { return _commandId; }
    std::optional<QString> commandConversation() const { return _commandConversation; }
    std::optional<QString> pendingCommand() const { return _pendingCommand; }
    std::optional<qint64> selectionRevision() const { return _selectionRevision; }
    qint64 selectionGeneration() const { return _selectionGeneration; }
    const Json &state() const { return _hostState; }
    const Json &jobsJson() const { return _jobs; }
    const Json &catalog() const { return _catalog; }
    QString draft(const QString &key) const;
    bool confirmed() const;
    // The pager pages the conversation shown: a scope is known and it is the pager's.
    bool pagerInScope() const;
    bool fragment() const;
    bool earlierRow() const;
    bool commandUnconfirmed() const { return _uncheckedCommand.has_value(); }
    QVariantList shownMessages() const;
    ConversationScrollback *scrollback() const { return _scrollback; }
    PhoneTaskStop *stopControl() const { return _stop; }
    QObject *usage() const { return _usage; }
    // Made again whenever the host has changed since it was made, else the same one.
    QObject *voiceService();
    QObject *speechControls();

Q_SIGNALS:
    void changed();
    void composerChanged();
    // The pager moved to another conversation: the list goes to its newest end.
    void scrollToNewest();
    void chatOpened();
    void chatOpenFailed(const QString &message);
    // The screen's ways out: the network page's settings, or back to the conversation.
    void openNetwork();
    void showConversation();

private:
    // What the task sent last carried, until its job ends: a computer that refuses the task
    // before it runs (it is busy, say) gives the person their words back.
    struct SentTask
    {
        QString text;
        QString key;
        std::optional<QString> host;
        std::optional<QString> project;
        bool ran = false;
    };
    // A failure to reach the relay shown on the error line, and the polls started by then:
    // a later poll that reaches the relay takes the line away, its advice being out of date.
    struct LinkFailure
    {
        QString text;
        qint64 polls = 0;
    };
    // The poll, in the steps the screen relies on; false when it stopped early.
    struct Current
    {
        bool stop = false;
        std::optional<Json> answer;
    };
    QCoro::Task<bool> poll(qint64 generation);
    QCoro::Task<Current> currentConversation(qint64 generation);
    bool adopt(const Json &answer);
    void checkHosts();
    QCoro::Task<bool> followHost(bool adopted);
    QCoro::Task<std::optional<Json>> hostView(QString host);
    bool keepUnheard(const QString &host);
    void forgetUnheard();
    QCoro::Task<std::optional<Json>> resolve(QString host, QString folder);
    QCoro::Task<bool> postSelection(qint64 generation);
    void settleProject();
    QCoro::Task<bool> mergeCatalog(qint64 generation);
    void layCatalog();
    void observeHistory();
    QCoro::Task<> loadJobs();
    void judgeCommands();
    void judgeSentTask();
    void giveBack(const SentTask &task);
    void failPoll(qint64 generation, const std::exception_ptr &failure);

    QCoro::Task<Json> postTask(Json body, std::shared_ptr<NetworkLink::Posting> posting);
    void clearSent(const QString &key, const std::optional<QString> &host, const std::optional<QString> &project,
                   const QString &text, const Json &body);
    void forgetCommand();
    QCoro::Task<bool> postCommand(QString id, Json body, bool folder);
    QCoro::Task<> postReply(Json requestId, QString decision);
    QCoro::Task<bool> awaitOpened(QString folder, std::optional<QString> host, bool hostBound);
    QCoro::Task<> stopSpeech();
    void stopSpeechLater();
    QCoro::Task<> runChatOpen(Json chat, bool listed);

    Json taskBody();
    QString newSelectionRequest() const;
    static QString commandTag(const QString &prefix);
    void saveDraft();
    void applyDraft(const QString &key);
    bool alive() const { return !_disposed; }
    bool busy() const;
    void setError(std::optional<QString> error);
    void redraw();
    QString historyIdentity() const;
    static QCoro::Task<Json> linkCatalog(QPointer<NetworkLink> link, QString host);
    QCoro::Task<Json> pageFetch(QString path);
    QCoro::Task<> postStop(QString job);
    QVariantMap hostStateMap() const;
    QVariantList jobList() const;
    QVariantList hostDeviceList() const;
    QVariantList attachmentList() const;
    QVariantMap readinessMap() const { return readiness().toMap(); }
    QString profileDirectory() const;
    // The player over the profile, made on first use; none once disposed.
    LocalSpeech *speech();
    // The shown conversation for the read-aloud menu: this device, host, folder, thread.
    QString speechScope() const;
    void updateSpeech();

    QPointer<NetworkLink> _link;
    Services _services;
    Timing _timing;
    int _section = 0;
    QTimer _pollTimer;
    QObject *_usage = nullptr;
    QPointer<QObject> _voice;
    LocalSpeech *_speech = nullptr;
    RemoteSpeechControls *_speechControls = nullptr;
    std::optional<QString> _voiceHost;
    ConversationScrollback *_scrollback = nullptr;
    PhoneTaskStop *_stop = nullptr;
    bool _started = false;
    bool _disposed = false;
    qint64 _selectionGeneration = 0;
    bool _restoreDraft = false;
    bool _hostCleared = false;
    std::optional<QString> _savedSelection;
    std::map<QString, QString> _drafts;
    bool _refreshing = false;
    bool _sending = false;
    bool _switching = false;
    bool _fullAccess = true;
    bool _uploading = false;
    std::optional<QString> _uploadStatus;
    std::map<QString, Json> _attachmentLists;
    std::optional<QString> _pendingCommand;
    qint64 _pendingSince = 0;   // when the relay took the pending command; 0 while it is posted
    std::optional<QString> _uncheckedCommand;
    std::optional<QString> _host;
    std::optional<QString> _project;
    std::optional<QString> _error;
    std::optional<QString> _commandId;
    std::optional<QString> _commandBody;
    std::optional<QString> _connectionError;
    std::optional<QString> _notice;
    std::optional<QString> _sentJob;
    std::optional<SentTask> _sentTask;
    std::optional<LinkFailure> _linkFailure;
    qint64 _polls = 0;
    std::optional<QString> _taskNote;
    std::optional<qint64> _selectionRevision;
    std::optional<qint64> _expectedRevision;
    std::optional<QString> _selectionRequest;
    std::optional<QString> _commandConversation;
    std::optional<QString> _conversation;
    bool _selectionPending = false;
    Json _hostState = Json::object();
    // Since when the relay has had no view of the host shown (ms since the epoch), and
    // whether its last view is still kept as unconfirmed.
    std::optional<qint64> _unheardSince;
    bool _hostUnheard = false;
    Json _jobs = Json::array();
    QString _composer;
    bool _foreground = true;
    std::optional<QString> _catalogKey;
    qint64 _catalogFetchedAt = 0;   // ms since the epoch; 0: never
    Json _catalog = Json::array();
};

} // namespace tessary
