/*
 * Manages the conversation screen's lifetime, computes the values it binds to, and drives its
 * reading aloud. start() restores the saved selection and begins polling, and dispose() ends all
 * this for good. Most properties are worked out on reading from the selection, the host's last
 * state and the job list; redraw() first brings the stop control and the read-aloud menu in line
 * with them, then emits changed. The pager and the stop control reach the relay through callbacks
 * into pageFetch() and postStop().
 */
#include "console/phonecontrols.h"

#include "common/crypto.h"
#include "common/failurekinds.h"
#include "common/jsonvariant.h"
#include "console/conversationscrollback.h"
#include "console/relayvalues.h"
#include "console/phoneselectionstore.h"
#include "console/phonetaskstop.h"
#include "console/relayids.h"
#include "relay/fileexchange.h"
#include "relay/linkdevices.h"
#include "relay/networklink.h"
#include "voice/localspeech.h"
#include "voice/remotespeechcontrols.h"

#include <QDateTime>
#include <QGuiApplication>

namespace tessary {

using namespace relayvalues;

PhoneControls::PhoneControls(NetworkLink *link, Services services, QObject *parent)
    : QObject(parent)
    , _link(link)
    , _services(std::move(services))
{
    // Fills in the standard file chooser when the builder supplied none.
    if (!_services.chooseFile)
        _services.chooseFile = &FileExchange::choose;
    _pollTimer.setInterval(_timing.pollMs);
    connect(&_pollTimer, &QTimer::timeout, this, &PhoneControls::refreshNow);
    // The callback works the scope out at each call, so the pager follows the current selection
    // instead of the one at construction.
    _scrollback = new ConversationScrollback([this] { return historyScope(); },
                                             [this](QString path) { return pageFetch(std::move(path)); }, this);
    _stop = new PhoneTaskStop([this](QString job) { return postStop(std::move(job)); },
        [this]() { return refresh(); }, this);
}

PhoneControls::~PhoneControls()
{
    dispose();
}

void PhoneControls::setTiming(const Timing &timing)
{
    _timing = timing;
    _pollTimer.setInterval(_timing.pollMs);
}

NetworkLink *PhoneControls::link() const
{
    return _link.data();
}

QString PhoneControls::profileDirectory() const
{
    return _link ? _link->profileDirectory() : QString();
}

void PhoneControls::start()
{
    // Without a link nothing is marked as started, so a later call can still succeed; after
    // dispose() no restart is possible.
    if (_started || _disposed || !_link)
        return;
    _started = true;
    if (_services.acquireUsage)
        _usage = _services.acquireUsage();
    connect(_scrollback, &ConversationScrollback::changed, this, &PhoneControls::redraw);
    // The guard captures this object, so dispose() has to unregister it.
    _link->registerAccountGuard(this, [this] { return accountBusy(); });
    if (auto *application = qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        connect(application, &QGuiApplication::applicationStateChanged, this, &PhoneControls::onLifecycle);
    // The selection is restored before the first refresh, so that refresh already works with the
    // saved host, folder and conversation.
    const PhoneSelectionStore store(profileDirectory());
    const PhoneSelection saved = store.readSelection();
    _host = saved.host;
    _project = saved.project;
    _conversation = saved.conversation;
    _fullAccess = store.readFullAccess();
    refreshNow();
    _pollTimer.start();
}

void PhoneControls::dispose()
{
    if (_disposed)
        return;
    // Set before the teardown so that redraw() and onLifecycle() return at once if something below
    // calls them.
    _disposed = true;
    if (_usage && _services.releaseUsage)
        _services.releaseUsage(_usage);
    _usage = nullptr;
    // Disconnected first, so disposing the pager cannot trigger a redraw.
    disconnect(_scrollback, nullptr, this, nullptr);
    _scrollback->dispose();
    if (_link)
        _link->unregisterAccountGuard(this);
    _pollTimer.stop();
    // The stop is requested while the player has not yet been disposed.
    stopSpeechLater();
    if (_speechControls)
        _speechControls->dispose();
    if (_speech)
        _speech->dispose();
    if (auto *application = QCoreApplication::instance())
        disconnect(application, nullptr, this, nullptr);
    _stop->hide();
}

QObject *PhoneControls::voiceService()
{
    if (_disposed || !_services.dictation)
        return nullptr;
    if (!_voice || _voiceHost != _host) {
        // The old host's control has gone with its key; its service goes with it.
        if (_voice)
            _voice->deleteLater();
        // speech() creates the player if needed, so _speech is valid in the first branch. Without
        // a profile directory there is no player, and the service gets an empty function.
        _voice = _services.dictation(speech() ? _speech->stopper() : std::function<QCoro::Task<>()>(), this);
        _voiceHost = _host;
    }
    return _voice;
}

void PhoneControls::setSection(int section)
{
    if (_section == section)
        return;
    _section = section;
    redraw();
}

void PhoneControls::setComposer(const QString &text)
{
    if (_composer == text)
        return;
    _composer = text;
    // A task held for a retry (it may have reached the host) is let go when the person
    // empties the field: they have given it up, and the account is free again. Nothing is
    // resent; a new task draws a new id.
    if (text.trimmed().isEmpty() && _commandId && !_sending) {
        forgetCommand();
        redraw();
    }
    Q_EMIT composerChanged();
}

QString PhoneControls::draft(const QString &key) const
{
    // An unknown key gives an empty text. applyDraft() then clears the composer, and through
    // setComposer() also lets go of a task held for a retry, unless it is being sent.
    const auto found = _drafts.find(key);
    return found == _drafts.end() ? QString() : found->second;
}

void PhoneControls::saveDraft()
{
    _drafts[conversationKey()] = _composer;
}

void PhoneControls::applyDraft(const QString &key)
{
    setComposer(draft(key));
}

bool PhoneControls::busy() const
{
    return _sending || _uploading || _switching || _commandId.has_value();
}

bool PhoneControls::accountBusy() const
{
    // Unlike busy(), this also counts a pending command, so the account stays guarded until that
    // command is settled.
    return _sending || _uploading || _switching || _commandId || _pendingCommand;
}

void PhoneControls::setError(std::optional<QString> error)
{
    _error = std::move(error);
}

QString PhoneControls::connectionError() const
{
    if (!_connectionError)
        return QString();
    const QString news = _link ? _link->serverNotice() : QString();
    return news.isEmpty() ? *_connectionError : news;
}

QString PhoneControls::notice() const
{
    if (_notice)
        return *_notice;
    // While the connection is down the same news is shown by connectionError(), so it is left out
    // here.
    const QString news = _link && !_connectionError ? _link->serverNotice() : QString();
    return news.isEmpty() ? _taskNote.value_or(QString()) : news;
}

QString PhoneControls::conversationKey() const
{
    // Drafts and attachments are stored under this key. With a conversation "c1" it is
    // "conversation:c1" whatever the host, so they stay with the conversation; otherwise host "h1"
    // and folder "p1" give "h1/p1".
    if (_conversation)
        return QStringLiteral("conversation:") + *_conversation;
    return orNull(_host) + QLatin1Char('/') + orNull(_project);
}

QString PhoneControls::historyIdentity() const
{
    return _link ? _link->historyIdentity() : QString();
}

QCoro::Task<Json> PhoneControls::linkCatalog(QPointer<NetworkLink> link, QString host)
{
    if (!link)
        throw Failure(QStringLiteral("Связь закрыта"));
    QCoro::Task<Json> reading = link->vscodeCatalog(host);
    co_return co_await reading;
}

PhoneControls::Services PhoneControls::linkServices(NetworkLink *link)
{
    Services services;
    // The function holds a guarded pointer, so it can outlive the link; a call after that throws a
    // Failure instead of using a dead object.
    services.vscodeCatalog = std::bind(linkCatalog, QPointer<NetworkLink>(link), std::placeholders::_1);
    return services;
}

std::optional<QString> PhoneControls::historyScope() const
{
    // The host itself must report the chosen folder as selected; until it does there is no scope,
    // and history is not paged for a folder it has not switched to.
    if (!_link || !_link->signedIn() || !_link->trusted() || !_conversation || !_project
        || member(_hostState, "selected_id") != Json(toStd(*_project)))
        return std::nullopt;
    // The first of network id, user name and device id that is not empty stands for the account.
    QString account = _link->networkId();
    if (account.isEmpty())
        account = _link->username();
    if (account.isEmpty())
        account = _link->deviceId();
    // A change in one of these parts gives a different scope, which keeps the pages of one
    // conversation from being taken for another's.
    const QStringList parts{_link->base().toString(), account, *_conversation, orNull(_host), *_project,
                            textOf(member(_hostState, "thread_id"))};
    return parts.join(QLatin1Char('|'));
}

Json PhoneControls::hostDevices() const
{
    Json hosts = Json::array();
    if (!_link)
        return hosts;
    for (const Json &device : LinkDevices::of(_link)->devices()) {
        // "trusted" has to be exactly true, while "revoked" excludes a device only when it is
        // true, so a device without that member is still offered.
        if (device.is_object() && member(device, "kind") == Json("host") && member(device, "trusted") == Json(true)
            && member(device, "revoked") != Json(true) && member(device, "id").is_string())
            hosts.push_back(device);
    }
    return hosts;
}

PhoneReadiness PhoneControls::phoneReadiness(const PhoneReadiness::Inputs &inputs, const Json &hostState)
{
    return PhoneReadiness::of(inputs, hostState);
}

bool PhoneControls::confirmed() const
{
    return _project && member(_hostState, "selected_id") == Json(toStd(*_project));
}

PhoneReadiness PhoneControls::readiness() const
{
    PhoneReadiness::Inputs inputs;
    inputs.uploading = _uploading;
    inputs.selectionConfirmed = confirmed();
    inputs.switching = _switching;
    inputs.sending = _sending;
    // A host the relay has not heard from since it started again: its state is unconfirmed.
    inputs.connectionLost = _connectionError.has_value() || _hostUnheard;
    inputs.trusted = _link && _link->trusted();
    inputs.awaitingGrant = _link && _host && LinkDevices::of(_link)->awaitingGrant(*_host);
    return phoneReadiness(inputs, _hostState);
}

bool PhoneControls::pagerInScope() const
{
    // Without a shared conversation there is no history to page: no scope is no match,
    // and the host's own view shows the messages.
    const std::optional<QString> scope = historyScope();
    return scope && _scrollback->scopeKey() == scope;
}

bool PhoneControls::fragment() const
{
    return pagerInScope() && _scrollback->hasNewer() && !_scrollback->following();
}

bool PhoneControls::earlierRow() const
{
    return pagerInScope() && _scrollback->paged();
}

QVariantList PhoneControls::shownMessages() const
{
    // Until the host confirms the folder, its state may still describe the previous one, so no
    // messages are shown.
    if (!confirmed())
        return {};
    if (pagerInScope())
        return _scrollback->messageList();
    return jsonToVariant(member(_hostState, "messages")).toList();
}

QVariantMap PhoneControls::hostStateMap() const
{
    return jsonToVariant(_hostState).toMap();
}

QVariantList PhoneControls::jobList() const
{
    return jsonToVariant(_jobs).toList();
}

QVariantList PhoneControls::hostDeviceList() const
{
    return jsonToVariant(hostDevices()).toList();
}

QVariantList PhoneControls::attachmentList() const
{
    // A lookup that adds nothing, unlike attached(), which creates the entry.
    const auto found = _attachmentLists.find(conversationKey());
    return found == _attachmentLists.end() ? QVariantList() : jsonToVariant(found->second).toList();
}

Json PhoneControls::attached()
{
    // Creates an empty list for the current key on first use. The caller gets a copy, so changes
    // to it must be written back to _attachmentLists.
    Json &list = _attachmentLists[conversationKey()];
    if (!list.is_array())
        list = Json::array();
    return list;
}

void PhoneControls::redraw()
{
    if (_disposed)
        return;
    const std::optional<Json> job = stoppablePhoneJob(_jobs, _host, _project);
    // An empty id tells the control that there is no job to stop.
    _stop->setJobId(job ? textOf(member(*job, "id")) : QString());
    // The control is enabled only for a trusted link without a connection error and an online host
    // that has confirmed the folder.
    _stop->setEnabled(confirmed() && !_connectionError && _link && _link->trusted()
                      && member(_hostState, "online") == Json(true));
    updateSpeech();
    Q_EMIT changed();
}

void PhoneControls::onLifecycle(Qt::ApplicationState state)
{
    if (_disposed)
        return;
    // Every state other than active counts as background and stops reading aloud; coming back
    // refreshes at once instead of waiting for the next poll.
    _foreground = state == Qt::ApplicationActive;
    if (!_foreground)
        stopSpeechLater();
    redraw();
    if (_foreground)
        refreshNow();
}

void PhoneControls::historyScrolled(qreal distanceToOldest)
{
    // Older messages load once the oldest end is within 100: a distance of 100 loads, 101 does
    // not. A failed load is not repeated by further scrolling.
    if (_disposed || !pagerInScope() || distanceToOldest > 100 || !_scrollback->hasOlder()
        || _scrollback->loading() || _scrollback->failed())
        return;
    _scrollback->loadOlder();
}

// The screen's own player first (it never fails; it only has to have ended), then whatever
// else the console reads aloud with.
QCoro::Task<> PhoneControls::stopSpeech()
{
    const QPointer<PhoneControls> self(this);
    if (const QPointer<LocalSpeech> speech = _speech) {
        QCoro::Task<> stopping = speech->stop();
        co_await stopping;
    }
    // The screen may have been destroyed during the wait above, so the guard is tested before
    // _services is read.
    if (!self || !_services.stopSpeech)
        co_return;
    // A copy keeps the callable alive while it is awaited, even if the screen goes away meanwhile.
    auto stop = _services.stopSpeech;
    try {
        QCoro::Task<> stopping = stop();
        co_await stopping;
    } catch (const std::exception &) {
        // Reading aloud that cannot be stopped must not stop the screen.
    }
}

LocalSpeech *PhoneControls::speech()
{
    // Without a link the profile directory is empty and no player is made; a later call tries
    // again.
    if (!_speech && !_disposed && !profileDirectory().isEmpty())
        _speech = new LocalSpeech(profileDirectory(), this);
    return _speech;
}

QObject *PhoneControls::speechControls()
{
    if (!_speechControls && speech()) {
        _speechControls = new RemoteSpeechControls(_speech, profileDirectory(), this);
        // Must follow the assignment, since updateSpeech() returns while the pointer is null, and
        // precede show(), so that the menu appears with the current scope.
        updateSpeech();
        _speechControls->show();
    }
    return _speechControls;
}

QString PhoneControls::speechScope() const
{
    const QString device = _link ? _link->deviceId() : QString();
    // A missing host or folder leaves its place empty, so the other parts keep their positions.
    return device + QLatin1Char('/') + _host.value_or(QString()) + QLatin1Char('/') + _project.value_or(QString())
           + QLatin1Char('/') + textOf(member(_hostState, "thread_id"));
}

// The menu gets the screen's fresh values at each redraw: reading may run only in the
// foreground, with a working connection, as a trusted device, for an online host whose
// selected folder is the one shown.
void PhoneControls::updateSpeech()
{
    if (!_speechControls)
        return;
    const bool enabled = _foreground && !_connectionError && _link && _link->trusted()
                         && member(_hostState, "online") == Json(true) && confirmed();
    _speechControls->update(speechScope(), _hostState, enabled);
}

void PhoneControls::stopSpeechLater()
{
    // The task is dropped on purpose: the coroutine starts at the call and runs on by itself, so
    // callers that cannot wait may use this.
    stopSpeech();
}

QString PhoneControls::newSelectionRequest() const
{
    return commandTag(QStringLiteral("selection-"));
}

QString PhoneControls::commandTag(const QString &prefix)
{
    const QByteArray bytes = crypto::secureRandom(4);
    quint32 random = 0;
    // The four bytes form one number, the first the highest: 1, 2, 3, 4 give 0x01020304. The
    // quint8 cast keeps a negative char from filling the upper bits with ones.
    for (const char byte : bytes)
        random = (random << 8) | quint8(byte);
    // The clock counts milliseconds, so the last three digits are always 0; the random part tells
    // apart tags made within the same millisecond.
    const qint64 micros = QDateTime::currentMSecsSinceEpoch() * 1000;
    return prefix + QString::number(micros) + QLatin1Char('-') + QString::number(random % 1073741824U);
}

QCoro::Task<> PhoneControls::postStop(QString job)
{
    QPointer<NetworkLink> link = _link;
    if (!link)
        throw StateFailure(QStringLiteral("Связь с сервером закрыта"));
    QString path;
    try {
        // The id is checked while the path is built, so a refused one throws before anything is
        // sent.
        path = QStringLiteral("/api/jobs/") + RelayIds::segment(job, RelayIds::Kind::Job) + QStringLiteral("/stop");
    } catch (const UnsafeRelayId &refused) {
        // The stop control only shows that the stop is unconfirmed; the line says why.
        _error = refused.message();
        redraw();
        // Thrown on so that the stop control learns that the stop did not go through.
        throw;
    }
    co_await link->call(path, Json::object());
}

QCoro::Task<Json> PhoneControls::pageFetch(QString path)
{
    // The addition starts with "&", so the path handed in must already carry a query.
    if (member(_hostState, "vscode_history") == Json(1))
        path += QStringLiteral("&include_pending=1");
    QPointer<NetworkLink> link = _link;
    if (!link)
        throw StateFailure(QStringLiteral("Связь с сервером закрыта"));
    co_return co_await link->call(path);
}

} // namespace tessary
