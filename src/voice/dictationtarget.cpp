/*
 * Finds the host that will recognise a dictation. The device list is refreshed and filtered
 * without further requests, then the remaining hosts are asked for their view one at a time until
 * one qualifies. Each view is fetched by a coroutine nobody awaits, which shares its result and a
 * flight with the waiter, so a slow host can be left behind while its call is still open.
 */
#include "voice/dictationtarget.h"

#include "common/failure.h"
#include "common/failurekinds.h"
#include "common/sharedflight.h"
#include "relay/linkdevices.h"
#include "relay/networklink.h"

#include <QPointer>
#include <memory>

namespace tessary {
namespace {

// Asked both before and after the refresh, because that wait is long enough for the link to sign
// out or be destroyed.
bool usable(const NetworkLink *link)
{
    return link && link->signedIn() && link->trusted();
}

bool candidate(const Json &device)
{
    const QString access = jsonString(device, "access_state");
    return jsonString(device, "kind") == QLatin1String("host") && jsonIsTrue(device, "trusted")
           && !jsonIsTrue(device, "revoked") && access != QLatin1String("blocked")
           && access != QLatin1String("forgotten") && access != QLatin1String("signed_out")
           && jsonIsString(device, "id");
}

// One host's view, carried to a flight the caller may stop waiting for.
QCoro::Task<> readView(QPointer<NetworkLink> link, QString path, std::shared_ptr<SharedFlight> flight,
                       std::shared_ptr<Json> view)
{
    // Nothing may escape from here, since no caller awaits this coroutine: an error is left in the
    // flight, and complete() follows on either path so that the waiter need not sit out its limit.
    try {
        if (!link)
            throw Failure(NetworkLink::closedText());
        *view = co_await link->call(path);
    } catch (...) {
        flight->error = std::current_exception();
    }
    flight->complete();
}

QCoro::Task<bool> offersDictation(QPointer<NetworkLink> link, QString id, std::chrono::milliseconds limit)
{
    // Shared ownership lets a read that answers after the limit still write to live memory.
    auto flight = std::make_shared<SharedFlight>();
    auto view = std::make_shared<Json>();
    readView(link, QStringLiteral("/api/hosts/") + id + QStringLiteral("/view"), flight, view);
    try {
        if (!co_await flight->wait(limit))
            co_return false;
    } catch (...) {
        co_return false;
    }
    // Only an explicit false in "relay_dictation" rules a host out; null passes.
    co_return jsonIsTrue(*view, "online") && jsonIsTrue(*view, "dictation")
        && jsonMember(*view, "relay_dictation") != Json(false);
}

} // namespace

QCoro::Task<Json> resolveDictationTarget(NetworkLink *origin, std::chrono::milliseconds viewLimit)
{
    QPointer<NetworkLink> link(origin);
    if (!usable(link))
        throw FormatFailure(QStringLiteral("Войдите в свою сеть и подтвердите устройство для распознавания речи."));
    co_await LinkDevices::of(link)->refresh();
    if (!usable(link))
        throw FormatFailure(QStringLiteral("Доступ устройства изменился. Войдите в свою сеть снова."));
    const Json devices = LinkDevices::of(link)->devices();
    // Hosts are asked in turn, so silent ones add up: three at 8000 ms each cost 24 seconds. If
    // the link goes meanwhile, the remaining reads fail at once and the search ends in the final
    // throw.
    for (const Json &device : devices) {
        if (!candidate(device))
            continue;
        const QString id = jsonString(device, "id");
        if (!co_await offersDictation(link, id, viewLimit))
            continue;
        const QString name = jsonString(device, "name");
        co_return Json::object({{"id", toStd(id)}, {"name", toStd(name.isEmpty() ? QStringLiteral("Компьютер") : name)}});
    }
    throw FormatFailure(QStringLiteral("Нет подключённого компьютера с распознаванием речи. Откройте Тессари на таком ПК и "
                                       "повторите: запись остаётся на устройстве."));
}

} // namespace tessary
