// The desktop's side of relay dictation: a recording sent to a trusted host, and its
// transcript awaited from the relay.
#include "relay/networklink.h"

#include "common/errorline.h"
#include "common/failure.h"
#include "common/failurekinds.h"
#include "relay/fileexchange.h"
#include "relay/hostintake.h"
#include "relay/hostsession.h"

#include <QElapsedTimer>
#include <QCoroTimer>

namespace tessary {

QString NetworkLink::fileError() const
{
    const HostSession *session = hostSession();
    return session ? session->intake()->fileError() : QString();
}

bool NetworkLink::dictationAvailable() const
{
    const HostSession *session = hostSession();
    return session && session->intake()->dictationAvailable();
}

bool NetworkLink::transcribing() const
{
    const HostSession *session = hostSession();
    return session && session->intake()->transcribing();
}

void NetworkLink::setDictationTiming(Millis poll, Millis limit)
{
    _dictationPoll = poll;
    _dictationLimit = limit;
}

QCoro::Task<std::optional<QString>> NetworkLink::transcribeDesktopAudio(QString file, QString hostId,
                                                                        std::function<bool()> waiting)
{
    QPointer<NetworkLink> self(this);
    FileExchange exchange(this);
    QCoro::Task<Json> announcing = exchange.announce(file, QStringLiteral("desktop-dictation.wav"), hostId,
                                                     QStringLiteral("to_host"), QStringLiteral("dictation"));
    const Json item = co_await std::move(announcing);
    if (!self)
        throw Failure(closedText());
    const QString id = jsonString(item, "id");
    const Millis poll = _dictationPoll;
    std::optional<QString> text;
    std::exception_ptr failure;
    // From the announcement on, the transfer is deleted however this ends: a recording
    // never stays on the relay after its dictation, not even one whose upload broke off.
    try {
        QCoro::Task<> uploading = exchange.upload(file, item);
        co_await std::move(uploading);
        if (!self)
            throw Failure(closedText());
        QElapsedTimer waited;
        waited.start();
        while (waiting() && waited.elapsed() < _dictationLimit.count()) {
            const Json answer = co_await call(QStringLiteral("/api/dictations/") + id);
            if (!self)
                throw Failure(closedText());
            const QString state = jsonString(answer, "state");
            if (state == QLatin1String("done")) {
                text = jsonValueText(jsonMember(answer, "text"));
                break;
            }
            // What the host wrote is not shown: only the one sentence a host reports with.
            if (state == QLatin1String("error"))
                throw FormatFailure(HostIntake::dictationFailedText());
            co_await QCoro::sleepFor(poll);
            if (!self)
                throw Failure(closedText());
        }
        if (!text && waiting())
            throw FormatFailure(QStringLiteral("Распознавание не ответило вовремя. Запись сохранена."));
    } catch (...) {
        failure = std::current_exception();
    }
    if (self) {
        try {
            const QString path = QStringLiteral("/api/transfers/") + id;
            co_await callDelete(path);
        } catch (...) {
            // The recording's answer stands; a transfer left behind is the relay's to expire.
            ErrorLine::say(QStringLiteral("Не удалось удалить передачу записи ") + id, std::current_exception());
        }
    }
    if (failure)
        std::rethrow_exception(failure);
    co_return text;
}

} // namespace tessary
