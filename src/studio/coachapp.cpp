/*
 * Decides whether the window holds the device-setup wizard or the hub, and carries the relay link
 * from one to the other. `start` opens the wizard when a startup store was given and the hub
 * otherwise. The wizard gets three callbacks: `activate` checks readiness and keeps the choice in
 * `_prepared`, `completeActivation` saves it, and `openHome` takes over the link.
 * `completeActivation` therefore depends on an earlier successful `activate`.
 */
#include "studio/coachapp.h"

#include "agent/tessarycontroller.h"
#include "common/failure.h"
#include "relay/networklink.h"
#include "studio/appearancecontroller.h"
#include "studio/coachhome.h"
#include "studio/desktopdevicesetup.h"
#include "studio/desktopsetupsession.h"
#include "studio/desktopstartupstore.h"

#include <QQmlEngine>
#include <QTimer>

#include <malloc.h>

namespace tessary {

CoachApp::CoachApp(TessaryController *controller, AppearanceController *appearance, QVariant course,
                   QObject *progress, DesktopStartupStore *store, CoachServices services, QObject *parent)
    : QObject(parent)
    , _controller(controller)
    , _appearance(appearance)
    , _course(std::move(course))
    , _progress(progress)
    , _store(store)
    , _services(std::move(services))
{
}

CoachApp::~CoachApp()
{
    // Runs before QObject's destructor deletes the children, so the wizard and the hub still exist
    // here.
    dispose();
}

TessaryController *CoachApp::controller() const
{
    return _controller.data();
}

CoachHome *CoachApp::home() const
{
    return _home.data();
}

DesktopSetupSession *CoachApp::setup() const
{
    return _setup.data();
}

void CoachApp::start()
{
    if (_home || _setup)
        return;
    if (_store)
        openSetup();
    else
        openHome();
}

DesktopSetupSession *CoachApp::openSetup()
{
    if (_setup)
        return _setup;
    // The callbacks capture `this` bare; the session is made as a child of this object.
    _setup = new DesktopSetupSession(
        _controller, _services, [this](NetworkLink *link) { return activate(link); },
        [this] { return completeActivation(); }, [this](NetworkLink *link) { openHome(link); }, this);
    _setup->start();
    Q_EMIT setupChanged();
    return _setup;
}

CoachHome *CoachApp::openHome(NetworkLink *link)
{
    if (_home) {
        // One hub per window: a second opening ends the first one's link and ledger.
        _home->dispose();
        _home->deleteLater();
    }
    _home = new CoachHome(_controller, link, _services, _course, _progress, this);
    // Starting the hub makes a handed-over link its child. This has to come before the wizard
    // ends, or deleting the session could delete the link with it.
    _home->start();
    if (_setup) {
        // The wizard is done; its link now belongs to the hub.
        DesktopSetupSession *ended = _setup;
        // Cleared before the signal, so whoever reads `setup` on `setupChanged` already finds
        // null.
        _setup = nullptr;
        ended->dispose();
        // The window lets the wizard's page go first; only then does its model end, so
        // the page never reads a model that is gone.
        Q_EMIT setupChanged();
        ended->deleteLater();
    }
    Q_EMIT homeChanged();
    return _home;
}

QCoro::Task<> CoachApp::activate(NetworkLink *link)
{
    TessaryController *controller = _controller.data();
    if (!controller || !controller->connected || !controller->authenticated)
        throw Failure(QStringLiteral("Помощник не подключён или не вошёл в аккаунт"));
    QPointer<CoachApp> self(this);
    QPointer<NetworkLink> alive(link);
    // An earlier success must not outlive a new attempt: if a check below fails,
    // `completeActivation` refuses.
    _prepared.reset();
    QCoro::Task<> preparing = controller->prepareInitialConversation();
    co_await preparing;
    if (!self || !_store)
        throw Failure(QStringLiteral("Окно закрыто"));
    // Read after the wait, because the stored choice may have changed while the conversation was
    // being prepared.
    const std::optional<DesktopStartupChoice> choice = _store->read();
    if (!choice || choice->controlMode)
        throw Failure(QStringLiteral("Выбор режима изменился"));
    if (!DesktopDeviceSetup::ready(alive.data()))
        throw Failure(QStringLiteral("Компьютер не подключён к сети устройств"));
    _prepared = choice;
}

QCoro::Task<> CoachApp::completeActivation()
{
    if (!_store || !_prepared)
        throw Failure(QStringLiteral("Настройка ещё не проверена"));
    DesktopStartupChoice activated;
    activated.controlMode = false;
    activated.activationComplete = true;
    activated.fullAccess = _prepared->fullAccess;
    // One `activate` pays for one save. If the save fails, `activate` has to run again first.
    _prepared.reset();
    QCoro::Task<> saving = _store->save(activated);
    co_await saving;
}

void CoachApp::dispose()
{
    if (_setup)
        _setup->dispose();
    if (_home)
        _home->dispose();
}

void CoachApp::releaseFreedMemory(QObject *view)
{
    // The collector's objects are deleted by deferred deletion: trim after they are gone.
    QTimer::singleShot(250, this, [engine = QPointer<QQmlEngine>(qmlEngine(view))] {
        // The engine may have gone during the 250 ms, hence the QPointer. Trimming the cache comes
        // first so that `malloc_trim` can also return what it frees.
        if (engine)
            engine->trimComponentCache();
        malloc_trim(0);
    });
}

} // namespace tessary
