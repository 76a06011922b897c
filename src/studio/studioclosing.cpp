#include "studio/studioclosing.h"

#include "agent/tessarycontroller.h"
#include "common/errorline.h"
#include "relay/hostsession.h"
#include "relay/networklink.h"

namespace tessary {

StudioClosing::StudioClosing(TessaryController *controller, LinkOf link, QObject *parent)
    : QObject(parent)
    , _controller(controller)
    , _linkOf(std::move(link))
{
    // The controller and the link say most changes; the look also runs now and then, for
    // the debounced final report of a console's job says nothing when it is sent.
    _poll.setInterval(200);
    connect(&_poll, &QTimer::timeout, this, &StudioClosing::look);
}

QString StudioClosing::title()
{
    return QStringLiteral("Останавливаем задачу перед закрытием");
}

QString StudioClosing::text()
{
    return QStringLiteral("Тессари закроется сама, как только Codex подтвердит остановку задачи. Так при следующем "
                          "запуске ничего не придётся сверять.");
}

QString StudioClosing::closeNowText()
{
    return QStringLiteral("Закрыть, не дожидаясь");
}

QString StudioClosing::closeNowHint()
{
    return QStringLiteral("Тогда результат задачи останется неподтверждённым, и при следующем запуске его нужно будет "
                          "проверить.");
}

// A turn runs or is being started, or a console's job waits for its final state.
bool StudioClosing::running() const
{
    if (!_controller || _controller->disposed)
        return false;
    if (_controller->busy)
        return true;
    return _link && (!_link->activeJob().isEmpty() || _link->executing());
}

bool StudioClosing::mayClose()
{
    if (_finished)
        return true;
    if (_waiting)
        return false;
    _link = _linkOf ? _linkOf() : nullptr;
    if (!running()) {
        _finished = true;
        return true;
    }
    _waiting = true;
    Q_EMIT changed();
    if (_controller)
        connect(_controller, &TessaryController::changed, this, &StudioClosing::look);
    if (_link)
        connect(_link, &NetworkLink::changed, this, &StudioClosing::look);
    _poll.start();
    look();
    return false;
}

void StudioClosing::closeNow()
{
    if (_finished)
        return;
    ErrorLine::say(QStringLiteral("Тессари закрыта, не дождавшись, пока Codex подтвердит остановку задачи: её результат "
                                  "остался неподтверждённым"));
    finish();
}

// Each change: the running turn is asked to stop once its id is known, and once nothing
// runs any more the channel delivers what was sent and the studio ends.
void StudioClosing::look()
{
    if (!_waiting || _finished || _leaving)
        return;
    if (!running()) {
        _leaving = true;
        leave();
        return;
    }
    if (_controller->busy && _controller->turnId && _controller->turnId != _interrupted) {
        _interrupted = _controller->turnId;
        stopTurn();
    }
}

QCoro::Task<> StudioClosing::stopTurn()
{
    // The controller reports a failed request in its own detail; the wait goes on, and the
    // person can still close without it.
    QPointer<TessaryController> controller = _controller;
    try {
        if (controller) {
            QCoro::Task<> stopping = controller->interrupt();
            co_await stopping;
        }
    } catch (const std::exception &failure) {
        ErrorLine::say(QStringLiteral("Не удалось остановить задачу перед закрытием"), failure);
    }
}

QCoro::Task<> StudioClosing::leave()
{
    QPointer<StudioClosing> self(this);
    HostSession *session = _link ? _link->hostSession() : nullptr;
    if (session) {
        QCoro::Task<> leaving = session->leave(std::chrono::milliseconds(farewellMs));
        co_await leaving;
    }
    if (self)
        finish();
}

void StudioClosing::finish()
{
    if (_finished)
        return;
    _finished = true;
    _poll.stop();
    Q_EMIT finished();
}

} // namespace tessary
