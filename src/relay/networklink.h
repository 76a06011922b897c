#pragma once

#include "agent/chatattachmentimport.h"
#include "common/json.h"
#include "relay/relayhttp.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QCoroTask>
#include <QDateTime>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace tessary {

class AutoHostRuntime;
class CommandSigner;
class DeviceResources;
class DeviceVault;
class ConversationArchiveSync;
class HostSession;
class TessaryController;
class VscodeHistorySync;
struct VscodeHistorySource;

// The relay client of one window or of the headless node. It holds the session with the
// relay and makes every HTTP request to it; screens read its state and are told of
// changes through `changed`. A console link (`controlOnly`) only drives other hosts.
class NetworkLink : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool signedIn READ signedIn NOTIFY changed)
    Q_PROPERTY(bool trusted READ trusted NOTIFY changed)
    Q_PROPERTY(QString status READ status NOTIFY changed)
    Q_PROPERTY(QString detail READ detail NOTIFY changed)
    Q_PROPERTY(QString serverNotice READ serverNotice NOTIFY changed)
    Q_PROPERTY(QString fileError READ fileError NOTIFY changed)
public:
    // `controller` is the profile's workspace controller; it outlives the link.
    NetworkLink(TessaryController *controller, QUrl base, bool controlOnly = false, QObject *parent = nullptr);
    ~NetworkLink() override;

    // GET without a body, POST of the body as JSON with one; gives the answer as an object
    // (an array answer as {"items": …}). Commands are signed on the way (see the .cpp).
    // Whether a POST's body went out to the relay; a failure before that (the renewal, the
    // signature) has sent nothing, so there is nothing the relay could act on.
    struct Posting
    {
        bool sent = false;
    };
    QCoro::Task<Json> call(QString path, std::optional<Json> body = std::nullopt,
                           std::shared_ptr<Posting> posting = nullptr);
    // The same for a path that is no command, without renewing a remembered session first:
    // for work inside the device vault's exclusive section, where a renewal would wait for
    // that very section.
    QCoro::Task<Json> callWithoutRenewal(QString path, std::optional<Json> body = std::nullopt);
    QCoro::Task<> callDelete(QString path);

    // The relay's address for a relative path: "https", or "http" on the loopback names only.
    static QUrl transferUri(const QUrl &base, const QString &relative);
    // The failure of a call whose link was closed meanwhile.
    static QString closedText();

    TessaryController *controller() const { return _controller; }
    QString profileDirectory() const;
    QUrl base() const { return _base; }
    void setBase(const QUrl &base) { _base = base; }
    bool controlOnly() const { return _controlOnly; }
    QString token() const { return _token; }
    QString deviceId() const { return _deviceId; }
    QString networkId() const { return _networkId; }
    QString username() const { return _username; }
    bool signedIn() const { return _signedIn; }
    bool trusted() const { return _trusted; }
    QString status() const { return _status; }
    QString detail() const { return _detail; }
    bool disposed() const { return _disposed; }

    // Session fields as the sign-in adopts them.
    void setSession(QString token, QString deviceId, QString networkId, QString username, bool trusted);
    void setDetail(const QString &detail);
    void setStatus(const QString &status);
    // What became of this computer's own relay (stopped, started again), for every screen
    // of the link; kept apart from `detail`, which the host channel rewrites as it goes.
    QString serverNotice() const { return _serverNotice; }
    void setServerNotice(const QString &text);

    // The relay refused this device: nothing reconnects until a new sign-in, `enable`, an
    // adopted remembered session or a refresh that finds the device trusted clears it.
    bool signInRequired() const { return _signInRequired; }
    void setSignInRequired(bool value) { _signInRequired = value; }

    // The profile's device vault for this relay endpoint, made once; a link whose
    // endpoint has changed since needs another profile.
    std::shared_ptr<DeviceVault> deviceVault();
    // The security component that signs commands, made for the link's role: on a console
    // its own signer over the device vault, on a host the local security broker's client.
    // Tests may put another in its place.
    std::shared_ptr<CommandSigner> security();
    void setSecurity(std::shared_ptr<CommandSigner> security) { _security = std::move(security); }

    // A remembered session renews its access before a call when it is due; the renewal
    // itself belongs to the sign-in and is handed in here.
    using Renewal = std::function<QCoro::Task<>()>;
    void setRemembered(bool remembered, std::optional<double> accessExpires);
    void setRenewal(Renewal renewal) { _renewal = std::move(renewal); }
    // A remembered session whose access ends within 210 seconds (or has no known end).
    bool renewalDue() const;
    // Renews it when due; the failure of the renewal reaches the caller.
    QCoro::Task<> renewIfDue();

    // Account-change guards: a screen registers a predicate that is true while it is in
    // the middle of a command; sign-in, sign-out and account changes wait for all of them.
    using Guard = std::function<bool()>;
    Guard registerAccountGuard(QObject *owner, Guard guard);
    void unregisterAccountGuard(QObject *owner);
    bool executionChangeBlocked() const;
    bool accountChangeBlocked() const;
    void setSigningOut(bool value) { _signingOut = value; }
    void setActiveJob(const QString &job) { _activeJob = job; }
    void setExecuting(bool value) { _executing = value; }
    QString activeJob() const { return _activeJob; }
    bool executing() const { return _executing; }
    bool signingOut() const { return _signingOut; }

    // The host's relay session of a studio or node link (none on a console); the link
    // owns it from then on.
    void setHostSession(HostSession *session);
    HostSession *hostSession() const;
    void setCompletingPairing(bool value) { _completingPairing = value; }
    void setRecoveringOwner(bool value) { _recoveringOwner = value; }

    // The resource command service of this link, made on first use; a host's relay session
    // hands it every "resource_command" frame.
    DeviceResources *resourceService();

    // Relayed attachments of a command, fetched into the profile and, for documents,
    // imported through the document tool given by start-up (none: no import).
    QCoro::Task<QList<ChatAttachment>> resolveChatAttachments(Json command);
    void setDocumentImporter(DocumentImporter importer) { _documentImporter = std::move(importer); }
    AttachmentRelay attachmentRelay();

    // History services (networklinkhistory.cpp). The two uploads are made on first use and
    // disposed with the link; the auto-host lease belongs to the host session.
    ConversationArchiveSync *conversationArchive();
    VscodeHistorySync *vscodeArchive();
    AutoHostRuntime *autoHost() const;
    // base|network|device|signedIn|trusted: an answer asked under one identity is dropped
    // when it has changed meanwhile.
    QString historyIdentity() const;
    // base|network|device, only for a ready, trusted host session: the VS Code upload's scope.
    std::optional<QString> _historyScope() const;
    // base|network, the scope the profile's owner file must name.
    QString archiveOwnerScope() const;
    // The history of one VS Code chat (its "vscode_id", else its "id"), on `host` (default
    // this device): the relay's archived copy when signed in and trusted, else this
    // computer's own read of it.
    QCoro::Task<std::shared_ptr<VscodeHistorySource>> vscodeHistory(Json chat,
                                                                    std::optional<QString> host = std::nullopt);
    // A host's VS Code chats archived on the relay, all pages.
    QCoro::Task<Json> vscodeCatalog(QString host);
    // The wall clock of the history uploads and their spacing; tests move it.
    void setHistoryClock(std::function<QDateTime()> clock) { _historyClock = std::move(clock); }

    // Tests shorten the time limits of `call`.
    void setCallLimits(Millis connect, Millis stage);

    // Host intake (hostintake.cpp): why the last intake of received files failed, whether
    // this computer's speech service answers, and whether a dictation is being recognised.
    QString fileError() const;
    bool dictationAvailable() const;
    bool transcribing() const;

    // Has the host `hostId` recognise a WAV recording (networklinkdictation.cpp): sends it
    // as a transfer "desktop-dictation.wav" of kind "dictation" and asks for the transcript
    // every second for up to 300 seconds while `waiting` says the caller still wants it.
    // The text, or none once the caller stopped waiting; the transfer is deleted in every
    // case.
    QCoro::Task<std::optional<QString>> transcribeDesktopAudio(QString file, QString hostId,
                                                               std::function<bool()> waiting);
    // Tests shorten the transcript's polling and its limit.
    void setDictationTiming(Millis poll, Millis limit);

    void notifyListeners();
    void dispose();

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<Json> signCommand(QString path, Json body);
    QCoro::Task<Json> sendJson(QString path, std::optional<Json> body);

    TessaryController *_controller;
    QUrl _base;
    bool _controlOnly;
    QString _token;
    QString _deviceId;
    QString _networkId;
    QString _username;
    bool _signedIn = false;
    bool _trusted = false;
    bool _signInRequired = false;
    bool _rememberedLogin = false;
    std::optional<double> _accessExpires;
    bool _signingOut = false;
    bool _executing = false;
    bool _completingPairing = false;
    bool _recoveringOwner = false;
    QString _activeJob;
    QString _status;
    QString _detail;
    QString _serverNotice;
    bool _disposed = false;
    std::map<QObject *, Guard> _accountGuards;
    std::shared_ptr<DeviceVault> _vault;
    std::shared_ptr<CommandSigner> _security;
    Renewal _renewal;
    DocumentImporter _documentImporter;
    RelayLimits _callLimits;
    QPointer<HostSession> _hostSession;
    QPointer<ConversationArchiveSync> _conversationArchive;
    QPointer<VscodeHistorySync> _vscodeArchive;
    // When the upload last asked for a catalogue refresh, failed ones included.
    std::optional<QDateTime> _catalogueAskedAt;
    std::function<QDateTime()> _historyClock;
    Millis _dictationPoll{1000};
    Millis _dictationLimit{300000};

    friend struct NetworkLinkHistory;
};

} // namespace tessary
