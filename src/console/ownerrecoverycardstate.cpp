/*
 * Tracks one relay question and one relay action for the card, and turns their outcome into text.
 * start() opens the card, forwards the link's changes and makes the first check; checkStatus()
 * stores an answer only if accepted() recognises it, and eligible() and line() read that stored
 * answer. runRecovery() reports through the message alone and leaves the stored answer as it was.
 * The two coroutines share _busy, so neither starts while the other runs.
 */
#include "console/ownerrecoverycardstate.h"

#include "common/failure.h"
#include "relay/linkdevices.h"
#include "relay/networklink.h"

namespace tessary {

OwnerRecoveryCardState::OwnerRecoveryCardState(QObject *parent)
    : QObject(parent)
{
}

OwnerRecoveryCardState::~OwnerRecoveryCardState()
{
    dispose();
}

NetworkLink *OwnerRecoveryCardState::link() const
{
    return _link.data();
}

void OwnerRecoveryCardState::setLink(NetworkLink *link)
{
    if (_link == link)
        return;
    _link = link;
    Q_EMIT changed();
}

bool OwnerRecoveryCardState::shown() const
{
    return _link && _link->signedIn() && !_link->trusted();
}

bool OwnerRecoveryCardState::eligible() const
{
    // No stored answer, or a value other than JSON true, counts as not eligible.
    return _status && jsonMember(*_status, "eligible") == Json(true);
}

QString OwnerRecoveryCardState::line() const
{
    if (eligible())
        return QStringLiteral("Старые доверенные входы истекли. Можно снова подключить это устройство без удаления сети.");
    if (_status && jsonString(*_status, "reason") == QLatin1String("use_existing_trusted_device"))
        return QStringLiteral("В сети уже есть подтверждённое устройство. Используйте его для добавления этого телефона "
                              "или компьютера.");
    // Also the text before the first answer arrives and for a refusal with another reason.
    return QStringLiteral("Проверяем, можно ли безопасно подключить эту установку заново. Восстановление старых "
                          "криптографических ключей выполняется отдельно.");
}

QString OwnerRecoveryCardState::dialogText()
{
    return QStringLiteral("Старые входы в этой сети истекли. Подтвердите повторное подключение этой установки её "
                          "локальным ключом. Старые устройства и переписка сохранятся. Их права управления и файловые "
                          "разрешения не передаются.");
}

void OwnerRecoveryCardState::start()
{
    // Needs the link to be set first; without one the card stays closed. A repeated call while
    // open is ignored, so the signal is not connected twice.
    if (_open || !_link)
        return;
    _open = true;
    // shown() is computed from the link, so the link's changes must be passed on for bindings to
    // read it again.
    connect(_link, &NetworkLink::changed, this, &OwnerRecoveryCardState::changed);
    if (shown())
        check();
}

void OwnerRecoveryCardState::dispose()
{
    // A request still under way sees the closed card when it resumes and drops its result.
    _open = false;
    if (_link)
        disconnect(_link, nullptr, this, nullptr);
}

void OwnerRecoveryCardState::check()
{
    checkStatus();
}

bool OwnerRecoveryCardState::accepted(const Json &answer) const
{
    // Only an answer about this very installation, for this scope, that inherits nothing.
    return _link && jsonMember(answer, "device") == Json(toStd(_link->deviceId()))
        && jsonMember(answer, "network") == Json(toStd(_link->networkId()))
        && jsonMember(answer, "scope") == Json("self-directory-membership")
        && jsonMember(answer, "inherits_native_grants") == Json(false);
}

QCoro::Task<> OwnerRecoveryCardState::checkStatus()
{
    if (_busy || !_link)
        co_return;
    // The card can be destroyed while the coroutine is suspended, so this guard is tested before
    // members are touched again.
    QPointer<OwnerRecoveryCardState> self(this);
    QPointer<NetworkLink> link = _link;
    _busy = true;
    Q_EMIT changed();
    bool ok = false;
    try {
        const Json answer = co_await link->call(QStringLiteral("/api/auth/owner-recovery/status"));
        // An answer that is not accepted leaves ok false and ends in the same message as a failed
        // call; the last accepted answer stays in place.
        if (self && accepted(answer)) {
            ok = true;
            if (_open) {
                _status = answer;
                _message.clear();
            }
        }
    } catch (const std::exception &) {
    }
    // The guard comes first because _open is itself a member of the object that may be gone.
    if (!self || !_open)
        co_return;
    if (!ok)
        _message = QStringLiteral("Не удалось проверить восстановление. Сохранённый вход не удалён.");
    _busy = false;
    Q_EMIT changed();
}

void OwnerRecoveryCardState::recover()
{
    if (_open && !_busy)
        runRecovery();
}

QCoro::Task<> OwnerRecoveryCardState::runRecovery()
{
    if (!_link || _busy)
        co_return;
    QPointer<OwnerRecoveryCardState> self(this);
    QPointer<NetworkLink> link = _link;
    _busy = true;
    Q_EMIT changed();
    bool ok = true;
    try {
        // A failure here becomes the "not confirmed" message instead of leaving the coroutine.
        co_await LinkDevices::of(link)->recoverOwnerMembership();
    } catch (const std::exception &) {
        ok = false;
    }
    if (!self || !_open)
        co_return;
    _message = ok ? QStringLiteral("Подключение восстановлено. Остальные устройства добавляйте через «Моя сеть».")
                  : QStringLiteral("Восстановление не подтверждено. Данные сохранены; повторная проверка использует тот "
                                   "же запрос.");
    _busy = false;
    Q_EMIT changed();
}

} // namespace tessary
