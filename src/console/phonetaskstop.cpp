/*
 * Drives a stop button through the phases ready, sending, requested and unknown, from which the
 * label, tooltip and canPress are worked out on each read. A press in ready sends the stop and
 * then refreshes; a stop that throws ends in unknown, where a press only refreshes. The owner
 * supplies the job id and the enabled flag, and a changed id is what brings the phase back to
 * ready.
 */
#include "console/phonetaskstop.h"

#include <QPointer>

namespace tessary {

PhoneTaskStop::PhoneTaskStop(Stop onStop, Refresh onRefresh, QObject *parent)
    : QObject(parent)
    , _onStop(std::move(onStop))
    , _onRefresh(std::move(onRefresh))
{
}

QString PhoneTaskStop::label() const
{
    if (_phase == QLatin1String("sending") || _phase == QLatin1String("requested"))
        return QStringLiteral("Стоп…");
    if (_phase == QLatin1String("unknown"))
        return QStringLiteral("Проверить");
    return QStringLiteral("Стоп");
}

QString PhoneTaskStop::tooltip() const
{
    if (_jobId.isEmpty())
        return QStringLiteral("У этой задачи нет доступного запроса остановки с пульта");
    if (_phase == QLatin1String("requested"))
        return QStringLiteral("Запрос отправлен. Ждём подтверждения остановки Codex");
    if (_phase == QLatin1String("unknown"))
        return QStringLiteral("Ответ не получен. Проверить состояние без повторной остановки");
    return QStringLiteral("Остановить текущую задачу Codex");
}

bool PhoneTaskStop::canPress() const
{
    return _enabled && !_jobId.isEmpty() && _phase != QLatin1String("sending") && _phase != QLatin1String("requested");
}

void PhoneTaskStop::setJobId(const QString &jobId)
{
    if (_jobId == jobId)
        return;
    _jobId = jobId;
    // The phase belongs to one job. An answer still awaited for the former job is dropped in
    // pressed, because the id kept there no longer matches.
    _phase = QStringLiteral("ready");
    Q_EMIT changed();
}

void PhoneTaskStop::setEnabled(bool enabled)
{
    if (_enabled == enabled)
        return;
    _enabled = enabled;
    Q_EMIT changed();
}

void PhoneTaskStop::hide()
{
    _shown = false;
}

void PhoneTaskStop::setPhase(const QString &phase)
{
    if (_phase == phase)
        return;
    _phase = phase;
    Q_EMIT changed();
}

void PhoneTaskStop::press()
{
    pressed();
}

QCoro::Task<> PhoneTaskStop::refreshQuietly()
{
    try {
        // The copy lives in the coroutine frame, so the callable survives if this object is
        // deleted during the wait.
        Refresh refresh = _onRefresh;
        co_await refresh();
    } catch (const std::exception &) {
        // A check that fails leaves the control as it was; the next one may answer.
    }
}

QCoro::Task<> PhoneTaskStop::pressed()
{
    if (!canPress())
        co_return;
    QPointer<PhoneTaskStop> self(this);
    if (_phase == QLatin1String("unknown")) {
        co_await refreshQuietly();
        co_return;
    }
    const QString job = _jobId;
    // Set before the wait, so that canPress turns a second press away while the first is under
    // way.
    setPhase(QStringLiteral("sending"));
    bool stopped = true;
    try {
        Stop stop = _onStop;
        co_await stop(job);
    } catch (const std::exception &) {
        stopped = false;
    }
    // self comes first: the other two conditions read members of an object that may be gone.
    if (!self || !_shown || _jobId != job)
        co_return;
    if (!stopped) {
        setPhase(QStringLiteral("unknown"));
        co_return;
    }
    setPhase(QStringLiteral("requested"));
    co_await refreshQuietly();
}

} // namespace tessary
