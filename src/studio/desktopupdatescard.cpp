/*
 * Drives the update card: a check finds a release, a download turns it into a local archive, and
 * an install hands that archive to a separate updater. Each step runs through run(), which holds
 * the busy flag and turns exceptions into status text. The updater's progress comes back through
 * files on disk, which a timer reads once start() has been called. Both sources write the same
 * status line, so polling pauses during an action and skips results that were already current when
 * the action began.
 */
#include "studio/desktopupdatescard.h"

#include "agent/tessarycontroller.h"
#include "common/failure.h"
#include "common/failurekinds.h"
#include "common/statefile.h"
#include "studio/desktopupdateservice.h"
#include "studio/desktopversion.h"

#include <cmath>

namespace tessary {

namespace {

// 65536 bytes, the cap for both "active.json" and the result file it names.
constexpr qint64 kLargestStatusFile = 64 * 1024;

// The channel picks the manifest: the service puts "control" or "host" into the address it
// fetches. The parent owns the service.
DesktopUpdateService *defaultService(TessaryController *controller, bool console, QObject *parent)
{
    return new DesktopUpdateService(controller->profileDirectory, console ? QStringLiteral("control")
                                                                          : QStringLiteral("host"),
                                    UpdateTrust::builtIn(), parent);
}

// A small JSON object from disk, or none for anything missing, unreadable or malformed.
std::optional<Json> readObject(const QString &path)
{
    // The updater may not have written its files yet, so a failed read is an ordinary case here
    // and the next poll simply tries again.
    try {
        const std::optional<QByteArray> bytes = StateFile::read(path, QStringLiteral("Файл является ссылкой"),
                                                                kLargestStatusFile);
        if (!bytes)
            return std::nullopt;
        const Json value = tryParseJson(*bytes);
        if (!value.is_object())
            return std::nullopt;
        return value;
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

} // namespace

DesktopUpdatesCard::DesktopUpdatesCard(QObject *parent)
    : QObject(parent)
{
    _poll.setInterval(3000);
    connect(&_poll, &QTimer::timeout, this, &DesktopUpdatesCard::pollResult);
}

DesktopUpdatesCard::DesktopUpdatesCard(TessaryController *controller, bool console, QObject *parent)
    : DesktopUpdatesCard(parent)
{
    // Neither setter starts polling: pollResult returns early until start() has set _shown.
    setConsole(console);
    setController(controller);
}

TessaryController *DesktopUpdatesCard::controller() const
{
    return _controller.data();
}

DesktopUpdatesCard::~DesktopUpdatesCard()
{
    dispose();
}

void DesktopUpdatesCard::setController(TessaryController *controller)
{
    if (_controller == controller)
        return;
    // The old controller's signals are cut first, or the card would go on redrawing for a
    // controller it no longer shows.
    if (_controller)
        disconnect(_controller, nullptr, this, nullptr);
    _controller = controller;
    // The card redraws whenever the controller does (busy and uncertain decide installing).
    if (_controller)
        connect(_controller, &TessaryController::changed, this, &DesktopUpdatesCard::changed);
    Q_EMIT changed();
    pollResult();
}

void DesktopUpdatesCard::setConsole(bool console)
{
    if (_console == console)
        return;
    _console = console;
    Q_EMIT changed();
}

void DesktopUpdatesCard::setPollInterval(int ms)
{
    _poll.setInterval(ms);
}

QString DesktopUpdatesCard::installedText()
{
    return QStringLiteral("Установлена ") + DesktopUpdateService::oldVersion() + QStringLiteral(" · ")
           + DesktopRelease::platform();
}

bool DesktopUpdatesCard::showAction() const
{
    // With build 133 installed, a release of build 134 shows the button and one of build 133 does
    // not.
    return _release && _release->build() > DesktopVersion::build();
}

QString DesktopUpdatesCard::actionLabel() const
{
    return _archive ? QStringLiteral("Установить и перезапустить") : QStringLiteral("Скачать обновление");
}

bool DesktopUpdatesCard::showTaskNote() const
{
    return _controller && (_controller->busy || _controller->uncertain);
}

bool DesktopUpdatesCard::actionEnabled() const
{
    // A running task blocks installing but not downloading: before an archive is held, only the
    // card's own busy flag disables the button.
    if (_busy)
        return false;
    return !(_archive && showTaskNote());
}

DesktopUpdateService *DesktopUpdatesCard::service()
{
    // Made once and then kept, with the controller and console flag of that moment, so both have
    // to be set before the first use. Returns null while there is no controller.
    if (!_service && _controller)
        _service = (_factory ? _factory : defaultService)(_controller, _console, this);
    return _service;
}

void DesktopUpdatesCard::setStatus(const QString &status)
{
    if (_status == status)
        return;
    _status = status;
    Q_EMIT changed();
}

void DesktopUpdatesCard::check()
{
    // The controller is required because doCheck uses service() without a null test.
    if (_busy || !_controller)
        return;
    run(std::bind(&DesktopUpdatesCard::doCheck, this));
}

void DesktopUpdatesCard::act()
{
    // showAction() also guarantees that _release is set, which doDownload and doInstall
    // dereference.
    if (!showAction() || !actionEnabled() || !_controller)
        return;
    if (_archive)
        run(std::bind(&DesktopUpdatesCard::doInstall, this));
    else
        run(std::bind(&DesktopUpdatesCard::doDownload, this));
}

QCoro::Task<> DesktopUpdatesCard::doCheck()
{
    // Dropped before asking, so a failed check leaves no button for an old release. An archive
    // already on disk is not lost: the service's download finds it again by its digest.
    _release.reset();
    _archive.reset();
    Q_EMIT changed();
    if (!service()->acceptsUpdates()) {
        setStatus(DesktopUpdateService::noUpdatesText());
        co_return;
    }
    QPointer<DesktopUpdatesCard> self(this);
    // Tasks are made in locals first: GCC 12 mishandles temporaries inside a co_await.
    QCoro::Task<std::optional<DesktopRelease>> checking = service()->check();
    const std::optional<DesktopRelease> found = co_await checking;
    // The card may have been destroyed while the check was waiting, so no member is touched before
    // this test.
    if (!self)
        co_return;
    _release = found;
    if (!found)
        setStatus(QStringLiteral("Для этой платформы пока нет опубликованного обновления."));
    else if (found->build() == DesktopVersion::build())
        setStatus(QStringLiteral("Установлена актуальная версия."));
    else
        setStatus(QStringLiteral("Доступна версия ") + found->version() + QLatin1Char('+')
                  + QString::number(found->build()));
    // Needed besides setStatus, which stays silent when the text is unchanged although _release is
    // new.
    Q_EMIT changed();
}

QCoro::Task<> DesktopUpdatesCard::doDownload()
{
    QPointer<DesktopUpdatesCard> self(this);
    const DesktopRelease release = *_release;
    // Holds a QPointer, since chunks can still arrive after the card is gone. A share of 0.426
    // shows as 43%, and setStatus signals only when the whole percent changes.
    const std::function<void(double)> progress = [self](double share) {
        if (self)
            self->setStatus(QStringLiteral("Загрузка %1%").arg(qRound(share * 100)));
    };
    QCoro::Task<QString> downloading = service()->download(release, progress);
    const QString archive = co_await downloading;
    if (!self)
        co_return;
    // Holding an archive turns the button from downloading to installing.
    _archive = archive;
    setStatus(QStringLiteral("Пакет проверен. Можно установить."));
    Q_EMIT changed();
}

QCoro::Task<> DesktopUpdatesCard::doInstall()
{
    // Installing waits for nothing: while a task runs or its result is unsure, it is refused.
    if (showTaskNote())
        co_return;
    QPointer<DesktopUpdatesCard> self(this);
    QCoro::Task<> installing = service()->install(*_release, *_archive);
    co_await installing;
    // Reached once the updater has been started, not when it is done; its outcome arrives later
    // through pollResult.
    if (self)
        setStatus(QStringLiteral("Обновление запущено отдельно. Дождётся завершения задания; приложение перезапустится."));
}

QCoro::Task<> DesktopUpdatesCard::run(std::function<QCoro::Task<>()> action)
{
    if (_busy || _disposed)
        co_return;
    QPointer<DesktopUpdatesCard> self(this);
    // From now on the result of this or an earlier updater attempt is old news.
    _acted = true;
    // Read before the action starts, because an install points "active.json" at a new attempt. The
    // changed path is how pollResult tells the new attempt from the old one.
    _resultBeforeAction = activeResult();
    _busy = true;
    Q_EMIT changed();
    try {
        QCoro::Task<> running = action();
        co_await running;
    } catch (const std::exception &failure) {
        // A FormatFailure's text stands by itself; other failures get the "Не удалось обновить"
        // prefix.
        if (self) {
            if (dynamic_cast<const FormatFailure *>(&failure))
                self->setStatus(failureText(failure));
            else
                self->setStatus(QStringLiteral("Не удалось обновить: ") + failureText(failure));
        }
    }
    if (self && !self->_disposed) {
        self->_busy = false;
        Q_EMIT self->changed();
    }
}

// An unknown state gives none, and pollResult then leaves the status as it was.
std::optional<QString> DesktopUpdatesCard::stateText(const QString &state)
{
    static const QMap<QString, QString> texts = {
        {QStringLiteral("verified_after_updater_exit"),
         QStringLiteral("Обновление установлено, соединение после перезапуска проверено.")},
        {QStringLiteral("waiting_for_current_turn"), QStringLiteral("Обновление ждёт завершения текущего задания.")},
        {QStringLiteral("rolled_back"),
         QStringLiteral("Обновление не прошло проверку. Восстановлена предыдущая программа.")},
        {QStringLiteral("failed_original_retained"),
         QStringLiteral("Обновление не установлено. Прежняя программа сохранена.")},
        {QStringLiteral("failed_before_stop"), QStringLiteral("Обновление не установлено. Прежняя программа сохранена.")},
        {QStringLiteral("requires_review"),
         QStringLiteral("Установка требует проверки. Автоматический повтор не выполнен.")},
        {QStringLiteral("installed_window_alive"),
         QStringLiteral("Новая программа запущена. Проверьте подключение к вашей сети.")},
    };
    const auto found = texts.find(state);
    if (found == texts.end())
        return std::nullopt;
    return *found;
}

std::optional<QString> DesktopUpdatesCard::activeResult()
{
    DesktopUpdateService *updates = service();
    if (!updates)
        return std::nullopt;
    const std::optional<Json> active = readObject(updates->cache() + QStringLiteral("/active.json"));
    if (!active || !active->contains("result") || !(*active)["result"].is_string())
        return std::nullopt;
    return fromStd((*active)["result"].get<std::string>());
}

void DesktopUpdatesCard::pollResult()
{
    // While an action runs, a poll would overwrite its progress text.
    if (_busy || _disposed || !_shown)
        return;
    const std::optional<QString> result = activeResult();
    if (!result)
        return;
    // An attempt from before the person's own latest action must not cover what that
    // action showed; a newer attempt (the one just installed) is shown as it goes.
    if (_acted && result == _resultBeforeAction)
        return;
    const std::optional<Json> outcome = readObject(*result);
    if (!outcome || !outcome->contains("state") || !(*outcome)["state"].is_string())
        return;
    const std::optional<QString> text = stateText(fromStd((*outcome)["state"].get<std::string>()));
    if (text)
        setStatus(*text);
}

void DesktopUpdatesCard::componentComplete()
{
    start();
}

void DesktopUpdatesCard::start()
{
    if (_disposed || _shown)
        return;
    // Set before pollResult below, which does nothing while the card is not shown.
    _shown = true;
    // A build that cannot verify an update says so before anyone asks.
    if (DesktopUpdateService *updates = service(); updates && !updates->acceptsUpdates())
        setStatus(DesktopUpdateService::noUpdatesText());
    pollResult();
    _poll.start();
}

// Final: start, run and pollResult all refuse once _disposed is set. Repeated calls do no harm,
// and the destructor makes one itself.
void DesktopUpdatesCard::dispose()
{
    _disposed = true;
    _shown = false;
    _poll.stop();
    if (_controller)
        disconnect(_controller, nullptr, this, nullptr);
}

} // namespace tessary
