#include "startupsequence.h"

#include "agent/desktopplatform.h"
#include "agent/archiveowner.h"
#include "agent/nativeturnguard.h"
#include "agent/profileownership.h"
#include "agent/tessarycontroller.h"
#include "agent/unconfirmedturnplace.h"
#include "console/remoteconsole.h"
#include "common/errorline.h"
#include "common/failure.h"
#include "common/jsonvariant.h"
#include "common/statefile.h"
#include "console/relayvalues.h"
#include "console/vscodehistoryreader.h"
#include "course/course.h"
#include "course/progresscontroller.h"
#include "course/progressstore.h"
#include "relay/backgroundnode.h"
#include "relay/deviceresources.h"
#include "relay/fileexchange.h"
#include "relay/hostsession.h"
#include "relay/linkassembly.h"
#include "relay/localservices.h"
#include "relay/networklink.h"
#include "relay/networklinksession.h"
#include "relay/terminationsignals.h"
#include "studio/appearancecontroller.h"
#include "studio/coachapp.h"
#include "studio/desktopdatapath.h"
#include "studio/desktopfirstrun.h"
#include "studio/desktopstartupstore.h"
#include "studio/desktopupdateservice.h"
#include "studio/studioclosing.h"
#include "tools/documentimporter.h"
#include "tools/documentworkbench.h"
#include "usage/usageaccounting.h"
#include "voice/desktoprecorder.h"
#include "voice/desktopvoiceservice.h"
#include "voice/localspeech.h"
#include "voice/speechcontrols.h"
#include "voice/speechawarevoice.h"

#include <QCoreApplication>
#include <QCoroSignal>
#include <QCoroTimer>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTimer>

#include <csignal>

#ifndef TESSARY_DEFAULT_RELAY_URL
#define TESSARY_DEFAULT_RELAY_URL "https://127.0.0.1:47613/tessary/"
#endif

namespace tessary {

namespace {

const QString kWindows = QStringLiteral("qrc:/qt/qml/");

// When each window first reaches the screen, on the monotonic clock (QElapsedTimer's), for
// whoever measures the start ("tessary.startup.info=true" in QT_LOGGING_RULES); silent
// otherwise.
Q_LOGGING_CATEGORY(startupTiming, "tessary.startup", QtWarningMsg)

// The studio's page of a VS Code chat's history: the console's reader over the hub's link,
// on this computer, gone once it has closed.
VscodeHistoryPage vscodeHistoryPage(QVariantMap entry, NetworkLink *link,
                                    std::function<QCoro::Task<bool>(QVariantMap)> onContinue, QObject *parent)
{
    auto continuer = [onContinue = std::move(onContinue)](Json chat) {
        return onContinue(jsonToVariant(chat).toMap());
    };
    VscodeHistoryReader *reader = VscodeHistoryReader::forLink(relayvalues::fromVariant(entry), link, std::nullopt,
                                                               std::move(continuer), parent);
    QQmlEngine::setObjectOwnership(reader, QQmlEngine::CppOwnership);
    QObject::connect(reader, &VscodeHistoryReader::closed, reader, &QObject::deleteLater);
    const QPointer<VscodeHistoryReader> held(reader);
    return VscodeHistoryPage{reader, [held] { return VscodeHistoryReader::result(held); }};
}

// The document workbench over a data directory, with the desktop's file dialogs.
QObject *documentWorkbench(QString root, bool canAsk, std::function<QCoro::Task<>(QString, QStringList)> onAsk,
                           QObject *parent)
{
    DocumentWorkbench::Services services;
    services.chooseFile = [](QString title) { return DesktopPlatform::chooseFile(std::move(title)); };
    services.chooseDestination = [](QString name) { return DesktopPlatform::chooseDocumentDestination(std::move(name)); };
    services.onAsk = std::move(onAsk);
    auto *workbench = new DocumentWorkbench(std::move(root), canAsk, std::move(services), parent);
    QQmlEngine::setObjectOwnership(workbench, QQmlEngine::CppOwnership);
    return workbench;
}

// A window's dictation: its own recorder, recognised here or on a trusted computer of the
// network through the window's link; the window's reading aloud ends before it records.
QObject *dictationService(NetworkLink *link, SpeechAwareVoice::StopSpeech stopSpeech, QObject *parent)
{
    return new SpeechAwareVoice(new DesktopVoiceService(new DesktopRecorder, link), std::move(stopSpeech), parent);
}

// The studio composer's reading aloud: a player over the profile and the menu over it.
ReadAloud studioReadAloud(TessaryController *controller, QObject *parent)
{
    auto *speech = new LocalSpeech(controller->profileDirectory, parent);
    auto *controls = new SpeechControls(controller, speech, parent);
    controls->show();
    const QPointer<LocalSpeech> player = speech;
    const QPointer<SpeechControls> menu = controls;
    return {controls, speech->stopper(), [player, menu] {
                if (menu)
                    menu->dispose();
                if (player)
                    player->dispose();
            }};
}

} // namespace

StartupOptions StartupOptions::parse(const QStringList &arguments)
{
    StartupOptions options;
    options.backgroundNode = arguments.contains(QStringLiteral("--background-node"));
    options.remoteUi = arguments.contains(QStringLiteral("--remote-ui"));
    options.documents = arguments.contains(QStringLiteral("--documents"));
    options.messagingSettings = arguments.contains(QStringLiteral("--messaging-settings"));
    return options;
}

StartupSequence::StartupSequence(QQmlEngine *engine, StartupOptions options, QProcessEnvironment environment,
                                 QString supportPath, QObject *parent)
    : QObject(parent)
    , _engine(engine)
    , _options(options)
    , _environment(std::move(environment))
    , _supportPath(std::move(supportPath))
{
    _relayNewsTimer.setSingleShot(true);
    connect(&_relayNewsTimer, &QTimer::timeout, this, &StartupSequence::endRelayNews);
}

StartupSequence::~StartupSequence()
{
    delete _window;
    // The console's screen gives its usage ledger back while the link still exists.
    delete _console;
    // The hub lets go of its relay link and usage ledger while the controller still runs.
    delete _coach;
    // Stops the agent, the automations and the preview server before the profile lock goes.
    if (_controller)
        _controller->dispose();
}

void StartupSequence::start()
{
    // The loading window appears before anything else happens.
    if (!_options.backgroundNode) {
        quitOnSignals();
        showLoading();
    }
    run();
}

// A window's program told to end (a logout, "kill", Ctrl+C in its terminal) ends as when
// its window is closed: the event loop quits, and the microphone and the reading aloud end
// their programs and delete their folders on the way out; the studio first ends a running
// turn as its window's close does. The node stops in its own way.
void StartupSequence::quitOnSignals()
{
    auto *watcher = new TerminationSignals({SIGTERM, SIGINT, SIGHUP}, true, this);
    connect(watcher, &TerminationSignals::received, this, [this, watcher] {
        watcher->release();
        if (_closing && !_closing->mayClose())
            return;
        QCoreApplication::quit();
    });
}

bool StartupSequence::shouldAutoconnect(const QProcessEnvironment &environment, const QString &executableDirectory)
{
    const QString value = environment.value(QStringLiteral("TESSARY_AUTOCONNECT"));
    if (value == QStringLiteral("1"))
        return true;
    if (value == QStringLiteral("0"))
        return false;
    return QFileInfo(executableDirectory + QStringLiteral("/data/codex-runtime")).isDir();
}

QString StartupSequence::relayEndpoint(const QProcessEnvironment &environment)
{
    if (environment.contains(QStringLiteral("TESSARY_RELAY_URL")))
        return environment.value(QStringLiteral("TESSARY_RELAY_URL"));
    return QStringLiteral(TESSARY_DEFAULT_RELAY_URL);
}

QCoro::Task<> StartupSequence::run()
{
    QPointer<StartupSequence> self(this);
    try {
        co_await runSteps();
    } catch (const std::exception &failure) {
        if (self)
            fail(failure);
    }
}

QCoro::Task<> StartupSequence::runSteps()
{
    QPointer<StartupSequence> self(this);
    if (_options.backgroundNode && _options.remoteUi)
        throw Failure(QStringLiteral("Выберите один режим: узел или пульт"));
    _dataDirectory = desktopDataPath(_supportPath, _environment);
    createDataDirectory();
    // An update cut short while it replaced this installation is undone before anything
    // of it runs further.
    co_await DesktopUpdateService::recoverInterrupted(_dataDirectory);
    if (!self)
        co_return;
    loadAppearance();

    if (_options.documents) {
        // The workbench on the data directory, without a profile and without the agent.
        QVariantMap properties;
        properties.insert(QStringLiteral("controller"), QVariant::fromValue(_appearance));
        properties.insert(QStringLiteral("workbench"), QVariant::fromValue(documentWorkbench(_dataDirectory, false, {}, this)));
        showWindow(QStringLiteral("DocumentsWindow.qml"), properties);
        co_return;
    }
    if (_options.messagingSettings) {
        QVariantMap properties;
        properties.insert(QStringLiteral("controller"), QVariant::fromValue(_appearance));
        properties.insert(QStringLiteral("directory"), _dataDirectory + QStringLiteral("/messaging"));
        showWindow(QStringLiteral("Tessary/Tools/MessagingSettingsWindow.qml"), properties);
        co_return;
    }

    const bool console = co_await decideConsole();
    if (!self)
        co_return;
    _activationPending = _choice && _choice->activationPending();
    lockProfile(console);
    removeCrashLeftovers();
    _relayEndpoint = relayEndpoint(_environment);
    co_await startLocalServices();
    if (!self)
        co_return;
    if (!console) {
        co_await checkJournal();
        if (!self)
            co_return;
    }
    co_await openProfile(console);
}

// The profile once nothing unconfirmed stands in its way: the broker update, the
// controller and its load, and the window or the node of the mode.
QCoro::Task<> StartupSequence::openProfile(bool console)
{
    QPointer<StartupSequence> self(this);
    if (!console) {
        co_await updateSecurityBroker();
        if (!self)
            co_return;
    }
    if (_activationPending)
        _store->initializePermissions(_profileDirectory, *_choice);
    _controller = new TessaryController(_profileDirectory, this);
    if (_journal)
        wireJournal();
    co_await loadController(!console);
    if (!self)
        co_return;
    if (console)
        openConsole();
    else if (_options.backgroundNode)
        co_await runNode();
    else
        co_await openStudio();
}

// On this computer's own relay, its broker and relay are brought up before any window
// signs in; they stop with this program.
QCoro::Task<> StartupSequence::startLocalServices()
{
    if (!LocalServices::servesEndpoint(QUrl(_relayEndpoint)))
        co_return;
    _services = new LocalServices(_dataDirectory, QCoreApplication::applicationDirPath(), this);
    connect(_services, &LocalServices::notice, this, &StartupSequence::relayNotice);
    co_await _services->start(QUrl(_relayEndpoint));
}

// What became of this computer's relay goes to every screen of the link: that it stopped
// while it is away, and that it was started again for a couple of minutes after.
void StartupSequence::relayNotice(const QString &text)
{
    if (!_link)
        return;
    _link->setServerNotice(text);
    if (text == LocalServices::restartedText())
        _relayNewsTimer.start(kRelayNewsMs);
    else
        _relayNewsTimer.stop();
}

void StartupSequence::endRelayNews()
{
    if (_link && _link->serverNotice() == LocalServices::restartedText())
        _link->setServerNotice(QString());
}

void StartupSequence::showLoading()
{
    showWindow(QStringLiteral("StartupLoading.qml"), {});
}

void StartupSequence::createDataDirectory()
{
    // Made by this program, so private from the start; a folder the person named and
    // made themselves keeps its mode (the profile folders inside are private anyway).
    if (!QFileInfo::exists(_dataDirectory))
        StateFile::ensurePrivateDir(_dataDirectory);
}

void StartupSequence::loadAppearance()
{
    _appearance = new AppearanceController(_dataDirectory, this);
    _appearance->load();
}

QCoro::Task<bool> StartupSequence::decideConsole()
{
    if (_options.backgroundNode || _options.remoteUi)
        co_return _options.remoteUi;
    QPointer<StartupSequence> self(this);
    _store = std::make_unique<DesktopStartupStore>(_dataDirectory);
    _choice = _store->read();
    if (!_choice) {
        // Another window may be making the choice: its lock keeps this start out, and a
        // choice it made meanwhile is seen by the second read.
        _setupLock = ProfileOwnership::acquire(_dataDirectory + QStringLiteral("/setup-entry"));
        _choice = _store->read();
        if (!_choice) {
            _choice = co_await askFirstRun();
            if (!self)
                co_return false;
        }
        _setupLock.reset();
    }
    co_return _choice->controlMode;
}

QCoro::Task<DesktopStartupChoice> StartupSequence::askFirstRun()
{
    QPointer<StartupSequence> self(this);
    _firstRun = new DesktopFirstRun([this](DesktopStartupChoice choice) { return recordChoice(choice); }, this);
    QVariantMap properties;
    properties.insert(QStringLiteral("firstRun"), QVariant::fromValue(_firstRun));
    properties.insert(QStringLiteral("controller"), QVariant::fromValue(_appearance));
    showWindow(QStringLiteral("Tessary/Studio/DesktopFirstRunWindow.qml"), properties);
    // A person decides here; there is nothing to time out. A refused save keeps the
    // window open and this wait going.
    co_await qCoro(_firstRun, &DesktopFirstRun::chosen);
    if (!self || !_choice)
        throw Failure(QStringLiteral("Выбор первого запуска не сохранён"));
    co_return *_choice;
}

QCoro::Task<> StartupSequence::recordChoice(DesktopStartupChoice choice)
{
    QPointer<StartupSequence> self(this);
    co_await _store->saveUnlessChosen(choice);
    if (self)
        _choice = choice;
}

void StartupSequence::lockProfile(bool console)
{
    const QString profile = _dataDirectory + (console ? QStringLiteral("/control") : QStringLiteral("/studio"));
    // Every conversation, prompt and sign-in of the profile lives here: owner-only, also
    // when an older version made the folder readable by others.
    StateFile::ensurePrivateDir(profile);
    _profileLock = ProfileOwnership::acquire(profile);
    _profileDirectory = _profileLock->directory();
}

// What a crash left in the profile goes before anything of it is used again, and so do the
// recordings that a killed program of this user left in the temporary folder.
void StartupSequence::removeCrashLeftovers()
{
    removeArchiveOwnerLeftovers(_profileDirectory);
    DeviceResources::removePlaybackLeftovers(_profileDirectory);
    LocalSpeech::removeLeftovers(_profileDirectory);
    DesktopRecorder::removeLeftovers();
}

QCoro::Task<> StartupSequence::checkJournal()
{
    _journal = std::make_unique<NativeTurnGuard>(_profileDirectory);
    if (!_journal->hasPendingTurn())
        co_return;
    if (!_options.backgroundNode) {
        // The error window says where the turn was given, for the person to look at.
        QPointer<StartupSequence> self(this);
        const QString thread = jsonString(*_journal->pendingTurn(), "thread_id");
        const std::optional<UnconfirmedTurnPlace> place = co_await UnconfirmedTurnPlace::find(_profileDirectory, thread);
        if (!self)
            co_return;
        _reviewAdvice = reviewAdvice(place);
    }
    throw Failure(pendingTurnText());
}

QString StartupSequence::pendingTurnText()
{
    return QStringLiteral("Предыдущее задание не имеет подтверждённого результата. Запуск остановлен для сверки; "
                          "повтор не выполнен.");
}

QString StartupSequence::reviewAdvice(const std::optional<UnconfirmedTurnPlace> &place)
{
    const QString where = place ? QStringLiteral("Задание было в чате «%1», папка: %2.\n\n").arg(place->title, place->folder)
                                : QString();
    return QStringLiteral("Тессари закрылась, пока Codex выполнял задание, и не знает, чем оно кончилось: оно могло "
                          "выполниться целиком, частично или не начаться.\n\n")
        + where
        + QStringLiteral("Посмотрите в папке задания, какие файлы изменились, и при необходимости поправьте их. Потом "
                         "нажмите «%1»: Тессари откроется, а задание не будет отправлено снова. Если оно ещё нужно, "
                         "дайте его заново.")
              .arg(reviewedText());
}

QString StartupSequence::reviewedText()
{
    return QStringLiteral("Проверено, открыть Тессари");
}

// The failure window's button: the person has looked at what the unconfirmed turn left.
// The journal is settled in their name and start-up goes on where it stopped; the turn is
// never sent again.
void StartupSequence::reviewed()
{
    if (!_journal || !_journal->hasPendingTurn() || _resuming)
        return;
    _resuming = true;
    showLoading();
    resumeReviewed();
}

QCoro::Task<> StartupSequence::resumeReviewed()
{
    QPointer<StartupSequence> self(this);
    try {
        const QString thread = jsonString(*_journal->pendingTurn(), "thread_id");
        _journal->settleByPerson();
        ErrorLine::say(QStringLiteral("Незавершённое задание в разговоре %1 отмечено человеком как проверенное; "
                                      "повтор не выполнялся").arg(thread));
        co_await openProfile(false);
    } catch (const std::exception &failure) {
        if (self)
            fail(failure);
    }
}

void StartupSequence::wireJournal()
{
    NativeTurnGuard *journal = _journal.get();
    _controller->onTurnBegin = [journal](QString threadId) { journal->begin(threadId); };
    _controller->hasUnconfirmedTurn = [journal] { return journal->hasPendingTurn(); };
    _controller->onTurnStarted = [journal](QString threadId, QString turnId) {
        if (!journal->hasPendingTurn())
            journal->begin(threadId);
        journal->bind(threadId, turnId);
    };
    _controller->onTurnCompleted = [journal](QString threadId, QString turnId) { journal->complete(threadId, turnId); };
    _controller->onTurnBound = [journal](QString threadId, QString turnId) { journal->bind(threadId, turnId); };
    _controller->onTurnRefused = [journal](QString threadId) { journal->withdraw(threadId); };
}

QCoro::Task<> StartupSequence::loadController(bool full)
{
    // The load is not cancelled when it runs over; start-up just stops waiting for it.
    auto watch = std::make_shared<SharedFlight>();
    driveControllerLoad(_controller, full, watch);
    if (!co_await watch->wait(kControllerLoadLimit))
        throw Failure(QStringLiteral("Профиль не загрузился за 20 секунд"));
}

QCoro::Task<> StartupSequence::driveControllerLoad(QPointer<TessaryController> controller, bool full,
                                                   std::shared_ptr<SharedFlight> watch)
{
    try {
        if (controller)
            co_await controller->load(full, full);
    } catch (...) {
        watch->error = std::current_exception();
    }
    watch->complete();
}

QCoro::Task<> StartupSequence::updateSecurityBroker()
{
    // The update records its own failure and goes on; only a record that cannot be
    // written reaches start-up.
    if (_brokerUpdate)
        co_await _brokerUpdate(_profileDirectory);
}

QCoro::Task<> StartupSequence::openStudio()
{
    QPointer<StartupSequence> self(this);
    _course = std::make_unique<Course>(co_await Course::load());
    if (!self)
        co_return;
    _progressStore = new ProgressStore(_dataDirectory + QStringLiteral("/tessary"), this);
    _progress = new ProgressController(_progressStore->load(), _progressStore, this);
    const bool connects = !_activationPending && shouldAutoconnect(_environment, QCoreApplication::applicationDirPath());
    if (connects && waitsForAgent(_environment)) {
        QCoro::Task<> connecting = connectQuietly(_controller);
        co_await connecting;
        if (!self)
            co_return;
    } else if (connects) {
        // The agent starts while the window is being built; the hub shows the connection
        // as it goes.
        connectQuietly(_controller);
    }
    // With activation pending the window opens the device-setup wizard, which hands its
    // relay link on to the hub once setup is done and saved.
    CoachServices services = hubServices(_relayEndpoint);
    // The hub's own link is the one whose screens hear what became of this computer's relay.
    services.makeLink = [this](TessaryController *controller, QUrl base, QObject *parent) {
        HubLink made = assembleHubLink(controller, std::move(base), parent);
        _link = made.link;
        return made;
    };
    _coach = new CoachApp(_controller, _appearance, QVariant::fromValue(*_course), _progress,
                          _activationPending ? _store.get() : nullptr, std::move(services), this);
    _coach->start();
    _closing = new StudioClosing(_controller, [this] { return _link.data(); }, this);
    connect(_closing, &StudioClosing::finished, this, [] { QCoreApplication::quit(); });
    QVariantMap properties;
    properties.insert(QStringLiteral("controller"), QVariant::fromValue(_appearance));
    properties.insert(QStringLiteral("app"), QVariant::fromValue(_coach.data()));
    properties.insert(QStringLiteral("courseVersion"), _course->version());
    properties.insert(QStringLiteral("lessonCount"), int(_course->lessons().size()));
    properties.insert(QStringLiteral("activationPending"), _activationPending);
    properties.insert(QStringLiteral("dataDirectory"), _dataDirectory);
    properties.insert(QStringLiteral("closing"), QVariant::fromValue(_closing));
    showWindow(QStringLiteral("StudioWindow.qml"), properties);
}

bool StartupSequence::waitsForAgent(const QProcessEnvironment &environment)
{
    return environment.value(QStringLiteral("TESSARY_AUTOCONNECT")) == QStringLiteral("1");
}

// A failed connection is the controller's to show; the studio opens all the same. The
// reason also goes to standard error, where it outlives the window's next attempt.
QCoro::Task<> StartupSequence::connectQuietly(QPointer<TessaryController> controller)
{
    const QString failed = QStringLiteral("Не удалось подключить исполнителя при запуске");
    try {
        if (controller) {
            QCoro::Task<> connecting = controller->connectAgent();
            co_await connecting;
        }
        if (controller && !controller->connected && controller->detail)
            ErrorLine::say(failed + QStringLiteral(": ") + *controller->detail);
    } catch (const std::exception &failure) {
        ErrorLine::say(failed, failure);
    }
}

CoachServices StartupSequence::hubServices(QString relayEndpoint)
{
    CoachServices services;
    services.relayEndpoint = std::move(relayEndpoint);
    services.documentImporter = documentImporter();
    services.vscodeHistory = vscodeHistoryPage;
    services.documentWorkbench = documentWorkbench;
    services.dictation = dictationService;
    services.readAloud = studioReadAloud;
    // The one shared usage ledger of the hub's relay link, counted per holder.
    services.acquireUsage = [](NetworkLink *link) -> QObject * { return UsageAccounting::acquire(link); };
    services.releaseUsage = [](QObject *ledger) {
        if (auto *usage = qobject_cast<UsageAccounting *>(ledger))
            usage->release();
    };
    return services;
}

void StartupSequence::openConsole()
{
    NetworkLink *link = makeLink(true);
    _console = new RemoteConsole(link, consoleServices(link), this);
    QVariantMap properties;
    properties.insert(QStringLiteral("controller"), QVariant::fromValue(_appearance));
    properties.insert(QStringLiteral("remote"), QVariant::fromValue(_console.data()));
    properties.insert(QStringLiteral("dataDirectory"), _dataDirectory);
    showWindow(QStringLiteral("ConsoleWindow.qml"), properties);
    restoreLink();
}

// What the console's conversation screen uses of the subsystems above it: what the link
// itself serves (the host's VS Code chat catalogue), the link's shared usage ledger, the
// desktop's file dialog for attachments and dictation.
PhoneControls::Services StartupSequence::consoleServices(NetworkLink *link)
{
    PhoneControls::Services services = PhoneControls::linkServices(link);
    services.acquireUsage = [link]() -> QObject * { return UsageAccounting::acquire(link); };
    services.releaseUsage = [](QObject *ledger) {
        if (auto *usage = qobject_cast<UsageAccounting *>(ledger))
            usage->release();
    };
    services.chooseFile = &FileExchange::choose;
    services.dictation = [link](SpeechAwareVoice::StopSpeech stopSpeech, QObject *parent) {
        return dictationService(link, std::move(stopSpeech), parent);
    };
    return services;
}

QCoro::Task<> StartupSequence::runNode()
{
    NetworkLink *link = makeLink(false);
    NativeTurnGuard *journal = _journal.get();
    _node = new BackgroundNode(_controller, link, [journal] { return journal && journal->hasPendingTurn(); }, this);
    _node->setRestore(std::bind(&NetworkLinkSession::restore, NetworkLinkSession::of(link)));
    _node->setStopFileCallback([this] { finishNode(); });
    auto *signals = new TerminationSignals(this);
    connect(signals, &TerminationSignals::received, this, [this] {
        if (_node)
            _node->requestStop([this] { finishNode(); });
    });
    co_await _node->start();
}

NetworkLink *StartupSequence::makeLink(bool console)
{
    _link = LinkAssembly::build(_controller, QUrl(_relayEndpoint), console, this);
    return _link;
}

// The window's link signs in again with what the profile saved, as its screen does when
// it first shows; it reports through its own status and never fails.
void StartupSequence::restoreLink()
{
    if (NetworkLinkSession *lifecycle = NetworkLinkSession::of(_link))
        lifecycle->restore();
}

// Runs once, when the node may stop: closes the node, lets the profile go, exits with 0.
void StartupSequence::finishNode()
{
    if (_nodeFinished)
        return;
    _nodeFinished = true;
    if (_node)
        _node->close();
    if (auto *usage = qobject_cast<UsageAccounting *>(_nodeUsage.data()))
        usage->release();
    exitAfterUsageSave();
}

// The ledger's last release writes what is not on disk yet and then lets the ledger go;
// the profile stays held until it has, for at most five seconds.
QCoro::Task<> StartupSequence::exitAfterUsageSave()
{
    QPointer<StartupSequence> self(this);
    for (int waited = 0; _nodeUsage && waited < 5000; waited += 50) {
        co_await QCoro::sleepFor(std::chrono::milliseconds(50));
        if (!self)
            co_return;
    }
    _profileLock.reset();
    QCoreApplication::exit(0);
}

void StartupSequence::fail(const std::exception &failure)
{
    _setupLock.reset();
    const QString text = failureText(failure);
    if (_options.backgroundNode) {
        ErrorLine::say(QStringLiteral("VELMIRAN node startup blocked: ") + text);
        QCoreApplication::exit(kNodeFailureExitCode);
        return;
    }
    // The reason also goes to standard error, where a terminal or the session's journal
    // keeps it after the window is closed.
    ErrorLine::say(QStringLiteral("Не удалось открыть Тессари. ") + text);
    QVariantMap properties;
    properties.insert(QStringLiteral("controller"), QVariant::fromValue(_appearance));
    properties.insert(QStringLiteral("text"), text);
    // A turn left unconfirmed keeps the studio shut only until the person has looked.
    if (_journal && _journal->hasPendingTurn() && !_reviewAdvice.isEmpty()) {
        properties.insert(QStringLiteral("advice"), _reviewAdvice);
        properties.insert(QStringLiteral("actionText"), reviewedText());
        properties.insert(QStringLiteral("startup"), QVariant::fromValue(static_cast<QObject *>(this)));
        _resuming = false;
    }
    if (!showWindow(QStringLiteral("StartupFailure.qml"), properties))
        QCoreApplication::exit(1);   // not even the error window could open
}

QQuickWindow *StartupSequence::showWindow(const QString &file, QVariantMap properties)
{
    QQmlComponent component(_engine, QUrl(kWindows + file));
    if (!component.isReady()) {
        ErrorLine::say(component.errorString().trimmed());
        return nullptr;
    }
    // Hidden until its role is set: the role is given to the window system only when the
    // window first appears.
    properties.insert(QStringLiteral("visible"), false);
    auto *window = qobject_cast<QQuickWindow *>(component.createWithInitialProperties(properties));
    if (!window)
        return nullptr;
    QQmlEngine::setObjectOwnership(window, QQmlEngine::CppOwnership);
    window->setParent(nullptr);
    // The window's role tells window managers (and session restore) which of the
    // program's windows this is, whatever its title.
    window->setProperty("_q_xcb_wm_window_role", window->objectName().toUtf8());
    if (startupTiming().isInfoEnabled()) {
        QObject::connect(
            window, &QQuickWindow::frameSwapped, window,
            [file] {
                QElapsedTimer now;
                now.start();
                qCInfo(startupTiming, "first frame of %s at %lld ms", qPrintable(file), now.msecsSinceReference());
            },
            Qt::SingleShotConnection);
    }
    window->show();
    // The new window is up before the old one goes, so the application never has none.
    if (_window)
        _window->deleteLater();
    _window = window;
    return window;
}

} // namespace tessary
