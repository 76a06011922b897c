/*
 * Runs both sides of pairing a console: a host obtains an invitation, keeps it beside the link and
 * watches it expire, while a console stores a received link and resumes the pairing. The link
 * decides which side applies, and it has to be set before start(), which does nothing without one.
 * User actions pass through run(), which lets one work at a time and turns a thrown failure into
 * the message line. The coroutines can outlive the card or the link, so they check guarded
 * pointers after each wait before touching members.
 */
#include "console/devicepairingcardstate.h"

#include "common/failurekinds.h"
#include "relay/linkdevices.h"
#include "relay/networklink.h"
#include "security/devicevault.h"
#include "security/linuxsecurityingress.h"
#include "security/pairingruntime.h"
#include "security/peersigner.h"

#include <QClipboard>
#include <QGuiApplication>

namespace tessary {

DevicePairingCardState::DevicePairingCardState(QObject *parent)
    : QObject(parent)
{
}

DevicePairingCardState::~DevicePairingCardState()
{
    dispose();
}

NetworkLink *DevicePairingCardState::link() const
{
    return _link.data();
}

void DevicePairingCardState::setLink(NetworkLink *link)
{
    if (_link == link)
        return;
    _link = link;
    Q_EMIT changed();
}

bool DevicePairingCardState::consoleFace() const
{
    return _link && _link->controlOnly();
}

bool DevicePairingCardState::signedIn() const
{
    return _link && _link->signedIn();
}

bool DevicePairingCardState::trusted() const
{
    return _link && _link->trusted();
}

QString DevicePairingCardState::title() const
{
    return consoleFace() ? QStringLiteral("Защищённое подключение пульта") : QStringLiteral("Подключить новый пульт");
}

QString DevicePairingCardState::introduction() const
{
    if (consoleFace())
        return QStringLiteral("Один раз отсканируйте код с ранее подтверждённого компьютера. После обновления подключение "
                              "сохранится. Если все устройства ждут подтверждения, нужен отдельный сценарий "
                              "восстановления сети.");
    return QStringLiteral("Создайте код и отсканируйте его кнопкой «Сканировать код» в Велмиран на телефоне. "
                          "Подтверждение потребуется только при первом подключении устройства.");
}

QString DevicePairingCardState::runtimeMessage() const
{
    // consoleFace() is true only with a link set, so the dereference below needs no check of its
    // own.
    if (!consoleFace())
        return QString();
    return LinkDevices::of(_link)->pairing()->detail().value_or(QString());
}

void DevicePairingCardState::start()
{
    // The flag keeps a second call from connecting to the link twice.
    if (_shown || !_link)
        return;
    _shown = true;
    connect(_link, &NetworkLink::changed, this, &DevicePairingCardState::linkChanged);
    // An invitation made by an earlier card may still be valid; its message and its timer are
    // restored here.
    if (!inviteLink().isEmpty()) {
        _message = inviteLine();
        watchInvite();
        Q_EMIT changed();
    }
    // A console that already holds a pending pairing goes on at once.
    resumeQuietly();
}

// Does not go through run(), so the card is not marked busy and a failure leaves the message line
// as it was.
QCoro::Task<> DevicePairingCardState::resumeQuietly()
{
    try {
        co_await resume();
    } catch (const std::exception &) {
        // The runtime shows its own state; the card's buttons let the person check again.
    }
}

// Empty on a console, without a link, or when the store has no invitation to give for the current
// network. The other methods use that emptiness as the sign that the code is gone.
QString DevicePairingCardState::inviteLink() const
{
    if (!_link || consoleFace())
        return QString();
    return LinkDevices::of(_link)->invite().link(_link->networkId());
}

void DevicePairingCardState::watchInvite()
{
    if (!_inviteTimer) {
        _inviteTimer = new QTimer(this);
        _inviteTimer->setSingleShot(true);
        connect(_inviteTimer, &QTimer::timeout, this, &DevicePairingCardState::inviteRanOut);
    }
    // The extra 50 ms make the timer fire just after the expiry instead of on its edge: 1000 ms
    // left gives a wait of 1050 ms. Starting a running timer restarts it, so a new invitation
    // replaces the old wait.
    if (_link)
        _inviteTimer->start(int(LinkDevices::of(_link)->invite().remainingMs()) + 50);
}

void DevicePairingCardState::inviteRanOut()
{
    // The invitation is still valid at the timeout, so wait again for the time that remains.
    if (!inviteLink().isEmpty()) {
        watchInvite();
        return;
    }
    dropInviteLines();
    Q_EMIT changed();
}

// A console paired with the code shown (the link forgot it then), or it ran out: what was
// said about that code goes with it.
void DevicePairingCardState::linkChanged()
{
    if (inviteLink().isEmpty())
        dropInviteLines();
    Q_EMIT changed();
}

void DevicePairingCardState::dropInviteLines()
{
    // Only the two lines about the code are removed; a failure text or a pairing message stays.
    if (_message == inviteLine() || _message == copiedLine())
        _message.clear();
}

// Undoes start() and may be called repeatedly, as the destructor does after an explicit call. With
// _shown cleared, a failure that reaches run() later is no longer written to the message line.
void DevicePairingCardState::dispose()
{
    _shown = false;
    if (_inviteTimer)
        _inviteTimer->stop();
    if (_link)
        disconnect(_link, nullptr, this, nullptr);
}

// For callers that cannot wait. A QCoro task starts at once and goes on when its Task object is
// dropped, so the result may be discarded.
void DevicePairingCardState::launch(Action action)
{
    run(std::move(action));
}

// Takes the action by value: the callable and the arguments bound into it then live in the
// coroutine frame for as long as the wait lasts.
QCoro::Task<> DevicePairingCardState::run(Action action)
{
    if (_busy)
        co_return;
    QPointer<DevicePairingCardState> self(this);
    _busy = true;
    Q_EMIT changed();
    try {
        co_await action();
    } catch (const std::exception &error) {
        // The card may have been destroyed during the wait, so `self` is tested before any member
        // is read.
        if (self && _shown)
            _message = failureText(error);
    }
    if (self && _shown) {
        _busy = false;
        Q_EMIT changed();
    }
}

// ---- host ----

void DevicePairingCardState::makeInvite()
{
    launch(std::bind(&DevicePairingCardState::invite, this));
}

// Meant to run inside run(), which shows the text of each Failure thrown here as the message.
QCoro::Task<> DevicePairingCardState::invite()
{
    QPointer<DevicePairingCardState> self(this);
    if (!_link || !_link->trusted())
        throw Failure(QStringLiteral("Сначала подтвердите это устройство в сети"));
    if (_link->networkId().isEmpty())
        throw Failure(QStringLiteral("Сначала подключите устройство к своей сети"));
    LinuxSecurityIngress broker(LinuxSecurityIngress::directoryFor(_link->profileDirectory()));
    Json request = Json::object();
    request["op"] = "peer.invite";
    request["network"] = toStd(_link->networkId());
    const Json reply = co_await broker.sessionCall(request);
    // The broker call suspends, and the card can be gone when it returns; the link is tested
    // separately below because it has its own lifetime.
    if (!self)
        co_return;
    if (jsonMember(reply, "allowed") != Json(true) || !jsonMember(reply, "link").is_string())
        throw Failure(QStringLiteral("Не удалось создать код подключения"));
    if (!_link)
        co_return;
    // Stored before watchInvite(), which takes its waiting time from the invitation kept here, and
    // before the signal, after which inviteLink() is read again.
    LinkDevices::of(_link)->invite().keep(_link->networkId(), jsonString(reply, "link"));
    _message = inviteLine();
    watchInvite();
    Q_EMIT changed();
}

void DevicePairingCardState::copyLink()
{
    const QString invitation = inviteLink();
    if (invitation.isEmpty())
        return;
    if (QGuiApplication::clipboard())
        QGuiApplication::clipboard()->setText(invitation);
    _message = copiedLine();
    Q_EMIT changed();
}

// ---- console ----

void DevicePairingCardState::receive(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return;
    receiveLink(trimmed);
}

// Two runs, one after the other: the first clears the busy flag before the second asks for it.
// Since run() catches failures, the second is reached after a refused link too.
QCoro::Task<> DevicePairingCardState::receiveLink(QString text)
{
    QPointer<DevicePairingCardState> self(this);
    co_await run(std::bind(&DevicePairingCardState::acceptLink, this, text));
    // Also after a refused link: a pairing stored earlier goes on.
    if (self && _link && _link->signedIn())
        co_await run(std::bind(&DevicePairingCardState::resume, this));
}

QCoro::Task<> DevicePairingCardState::acceptLink(QString text)
{
    QPointer<DevicePairingCardState> self(this);
    if (!_link)
        co_return;
    // The signer is a local of the coroutine, so it lives until the awaited call has finished.
    PeerSigner signer(_link->deviceVault());
    co_await signer.acceptLink(text);
    if (!self || !_link)
        co_return;
    // Signed out, the link is only stored; receiveLink() resumes the pairing at once only when the
    // link is signed in.
    _message = _link->signedIn() ? QStringLiteral("Код прочитан. Подключаем пульт…")
                                 : QStringLiteral("Код прочитан. Войдите в аккаунт VELMIRAN, чтобы продолжить.");
    Q_EMIT changed();
}

void DevicePairingCardState::check()
{
    launch(std::bind(&DevicePairingCardState::resume, this));
}

QCoro::Task<> DevicePairingCardState::resume()
{
    // The local copy stays on this link even if setLink() changes the member meanwhile, and
    // nothing of the card is used after the wait.
    QPointer<NetworkLink> link = _link;
    if (link)
        co_await LinkDevices::of(link)->resumePairing();
}

void DevicePairingCardState::cancel()
{
    launch(std::bind(&DevicePairingCardState::cancelPending, this));
}

QCoro::Task<> DevicePairingCardState::cancelPending()
{
    QPointer<DevicePairingCardState> self(this);
    QPointer<NetworkLink> link = _link;
    if (!link)
        co_return;
    PeerSigner signer(link->deviceVault());
    co_await signer.cancelPending();
    if (!self || !link)
        co_return;
    // The runtime is paused only after the signer has cancelled the pending pairing. If that call
    // throws, this line is skipped and run() shows the failure.
    LinkDevices::of(link)->pausePairing();
    _message = QStringLiteral("Подключение отменено.");
    Q_EMIT changed();
}

} // namespace tessary
