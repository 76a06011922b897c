/*
 * Runs device actions one at a time and repeats a refresh while the page is shown. run() is the
 * gate: it drops an action while _busy is set, and doRun() holds that flag across the await. Timer
 * ticks and open() go through the same gate.
 */
#include "console/networkdevicespage.h"

#include "common/failure.h"
#include "relay/linkdevices.h"
#include "relay/networklink.h"

namespace tessary {
namespace {

QCoro::Task<> refreshLink(QPointer<NetworkLink> link)
{
    if (link)
        co_await LinkDevices::of(link)->refresh();
}

} // namespace

NetworkDevicesPage::NetworkDevicesPage(QObject *parent)
    : ActionRunner(parent)
{
    _timer.setInterval(15000);
    connect(&_timer, &QTimer::timeout, this, [this] {
        if (_shown && !_busy)
            refresh();
    });
}

void NetworkDevicesPage::setLink(NetworkLink *link)
{
    if (_link == link)
        return;
    _link = link;
    Q_EMIT changed();
}

void NetworkDevicesPage::open()
{
    if (_shown)
        return;
    _shown = true;
    refresh();
    _timer.start();
}

void NetworkDevicesPage::close()
{
    _shown = false;
    _timer.stop();
}

void NetworkDevicesPage::refresh()
{
    // The bound QPointer reads as null if the link is deleted, and refreshLink then does nothing.
    run(std::bind(refreshLink, _link));
}

void NetworkDevicesPage::setBusy(bool busy)
{
    if (_busy == busy)
        return;
    _busy = busy;
    Q_EMIT busyChanged();
}

void NetworkDevicesPage::run(Action action)
{
    if (_busy)
        return;
    doRun(std::move(action));
}

QCoro::Task<> NetworkDevicesPage::doRun(Action action)
{
    QPointer<NetworkDevicesPage> self(this);
    setBusy(true);
    _errorText.clear();
    Q_EMIT changed();
    QString failure;
    try {
        co_await action();
    } catch (const std::exception &error) {
        failure = failureText(error);
    }
    // The page may have been destroyed during the wait, so no member is touched before this test.
    if (!self)
        co_return;
    // A failure arriving after close() is not shown, but busy is still released, or run() would
    // drop later actions.
    if (_shown)
        _errorText = failure;
    setBusy(false);
    Q_EMIT changed();
}

NetworkLink *NetworkDevicesPage::link() const
{
    return _link.data();
}

} // namespace tessary
