/*
 * Turns the engine's jobs and runs into Russian card texts for a QML screen and passes the
 * screen's actions back to the engine. Setting a controller also picks up its engine, and a change
 * in either is re-emitted as changed, so the getters compute their answers afresh instead of
 * caching them. Actions on existing jobs and runs go through act, which turns an exception into
 * the error line. Adding a job takes a sequence: beginAdd captures the open chat,
 * setDraftFirstTime may move the start, create checks that the same chat is still open, and endAdd
 * drops the draft.
 */
#include "tools/automationsettingsstate.h"

#include "agent/tessarycontroller.h"
#include "common/failurekinds.h"
#include "common/isotime.h"
#include "tools/automationengine.h"

#include <QHash>
#include <QTimeZone>

namespace tessary {

namespace {

// What the error line shows of a refusal: a format failure its own words, anything else
// its printed form.
QString screenText(const std::exception &error)
{
    if (const auto *format = dynamic_cast<const FormatFailure *>(&error))
        return format->message();
    return printedFailure(error);
}

} // namespace

AutomationSettingsState::AutomationSettingsState(QObject *parent)
    : QObject(parent)
{
}

AutomationSettingsState::~AutomationSettingsState() = default;

TessaryController *AutomationSettingsState::controller() const
{
    return _controller.data();
}

void AutomationSettingsState::setController(TessaryController *controller)
{
    // Setting the same controller again neither reloads the journal nor emits changed.
    if (_controller == controller)
        return;
    // The old objects must be disconnected before the pointers are replaced, or their changes
    // would keep refreshing this screen. Both are QPointers, so one that has been destroyed reads
    // as null and is skipped.
    if (_controller)
        disconnect(_controller, nullptr, this, nullptr);
    if (_engine)
        disconnect(_engine, nullptr, this, nullptr);
    _controller = controller;
    _engine = controller ? controller->automations() : nullptr;
    if (_controller)
        connect(_controller, &TessaryController::changed, this, &AutomationSettingsState::changed);
    if (_engine) {
        connect(_engine, &AutomationEngine::changed, this, &AutomationSettingsState::changed);
        // Loading comes after the connection, so a change the engine signals while reading is not
        // missed.
        _engine->load();
    }
    // Emitted for a null controller too, so that bindings drop the previous controller's cards.
    Q_EMIT changed();
}

AutomationEngine *AutomationSettingsState::engine() const
{
    return _engine.data();
}

QDateTime AutomationSettingsState::now() const
{
    return _clock ? _clock() : QDateTime::currentDateTime();
}

QString AutomationSettingsState::fault() const
{
    return engine() ? engine()->faultText() : QString();
}

bool AutomationSettingsState::unresolved() const
{
    return engine() && engine()->unresolved();
}

bool AutomationSettingsState::canAdd() const
{
    // An engine with a recorded fault takes no new jobs from this screen, even when a chat is
    // open.
    if (!engine() || engine()->fault() || !_controller)
        return false;
    const auto selected = _controller->project();
    return selected && selected->threadId.has_value();
}

QString AutomationSettingsState::localText(const QDateTime &time)
{
    if (!time.isValid())
        return {};
    return time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

QString AutomationSettingsState::runStatusText(const QString &status)
{
    static const QHash<QString, QString> texts = {
        {QStringLiteral("accepted"), QStringLiteral("Запускается")},
        {QStringLiteral("running"), QStringLiteral("Выполняется")},
        {QStringLiteral("unknown"), QStringLiteral("Результат неизвестен")},
        {QStringLiteral("completed"), QStringLiteral("Ответ получен")},
        {QStringLiteral("failed"), QStringLiteral("Ошибка выполнения")},
        {QStringLiteral("interrupted"), QStringLiteral("Остановлено")},
        {QStringLiteral("expired"), QStringLiteral("Время пропущено")},
        {QStringLiteral("acknowledged"), QStringLiteral("Проверено владельцем")},
    };
    // A status outside the table is shown as needing a check, not as blank text.
    return texts.value(status, QStringLiteral("Требуется проверка"));
}

QString AutomationSettingsState::repeatText(const std::optional<qint64> &intervalSeconds)
{
    if (!intervalSeconds)
        return QStringLiteral("разово");
    // Whole minutes by integer division: 3600 gives 60, 86400 gives 1440, and 90 would give 1.
    return QStringLiteral("каждые %1 мин").arg(*intervalSeconds / 60);
}

QString AutomationSettingsState::noChatText()
{
    return QStringLiteral("Сначала откройте рабочий чат и подключите помощника");
}

QString AutomationSettingsState::chatChangedText()
{
    return QStringLiteral("Открытый чат изменился. Откройте форму заново.");
}

QString AutomationSettingsState::jobStateText(const QString &jobId, bool enabled, bool repeating) const
{
    // Relies on runs() being newest first: the first match is the job's latest run. The engine is
    // used unchecked here because jobs(), the sole caller, returns early without one.
    std::optional<ScheduledRun> newest;
    for (const ScheduledRun &run : engine()->runs()) {
        if (run.jobId() == jobId) {
            newest = run;
            break;
        }
    }
    const QString status = newest ? newest->status() : QString();
    // An unresolved run outranks the switch, so even an enabled job shows the state of that run.
    if (newest && newest->isUnresolved())
        return runStatusText(status);
    if (enabled)
        return QStringLiteral("Включено");
    // From here on the job is switched off. A one-off job may be off because its run finished or
    // its time passed, while a repeating one is simply paused, whatever its last run did.
    if (!repeating && status == QLatin1String("completed"))
        return QStringLiteral("Завершено");
    if (repeating)
        return QStringLiteral("На паузе");
    if (status == QLatin1String("expired"))
        return QStringLiteral("Время пропущено");
    return QStringLiteral("На паузе");
}

QString AutomationSettingsState::chatText(const QString &projectId, const QString &threadId) const
{
    const auto selected = _controller ? _controller->project() : nullptr;
    // Both project and thread must match. A project with no thread never matches, since an empty
    // optional is unequal to any string.
    if (selected && selected->id == projectId && selected->threadId == threadId)
        return QStringLiteral("Текущий чат");
    return QStringLiteral("Ждёт выбора своего чата");
}

QVariantList AutomationSettingsState::jobs() const
{
    QVariantList list;
    if (!engine())
        return list;
    for (const ScheduledJob &job : engine()->jobs()) {
        const QString subtitle = jobStateText(job.id, job.enabled, job.intervalSeconds.has_value())
            + QStringLiteral(" · ") + localText(job.nextAt) + QStringLiteral(" · ") + repeatText(job.intervalSeconds)
            + QLatin1Char('\n') + job.prompt + QLatin1Char('\n') + chatText(job.projectId, job.threadId);
        list.append(QVariantMap{{QStringLiteral("id"), job.id},
                                {QStringLiteral("title"), job.title},
                                {QStringLiteral("subtitle"), subtitle},
                                {QStringLiteral("prompt"), job.prompt},
                                {QStringLiteral("enabled"), QVariant(job.enabled)}});
    }
    return list;
}

QVariantList AutomationSettingsState::runs() const
{
    QVariantList list;
    if (!engine())
        return list;
    for (const ScheduledRun &run : engine()->runs()) {
        const Json &record = run.toJson();
        const auto started = parseIsoTime(jsonString(record, "started_at"));
        const QString when = started && started->isValid() ? localText(*started) : QStringLiteral("Время неизвестно");
        // The unknown flag is set for that one status alone, not for every unresolved run: an
        // accepted or running one leaves it false.
        list.append(QVariantMap{
            {QStringLiteral("id"), run.id()},
            {QStringLiteral("title"), jsonString(record, "title") + QStringLiteral(" · ") + runStatusText(run.status())},
            {QStringLiteral("subtitle"), when + QStringLiteral("\nРезультат поручения — в связанном чате.")},
            {QStringLiteral("unknown"), QVariant(run.status() == QLatin1String("unknown"))}});
    }
    return list;
}

void AutomationSettingsState::act(const std::function<void()> &action)
{
    try {
        // A success also wipes the message left by an earlier refusal. Without an engine the
        // callers' lambdas do nothing, which counts as success here.
        action();
        _error.clear();
    } catch (const std::exception &failure) {
        _error = screenText(failure);
    }
    Q_EMIT changed();
}

void AutomationSettingsState::setJobEnabled(const QString &jobId, bool on)
{
    act([&] {
        if (engine())
            engine()->enable(jobId, on);
    });
}

void AutomationSettingsState::removeJob(const QString &jobId)
{
    act([&] {
        if (engine())
            engine()->remove(jobId);
    });
}

void AutomationSettingsState::acknowledge(const QString &runId)
{
    act([&] {
        if (engine())
            engine()->acknowledgeUnknown(runId);
    });
}

bool AutomationSettingsState::beginAdd()
{
    const auto selected = _controller ? _controller->project() : nullptr;
    if (!selected || !selected->threadId) {
        // Thrown inside act so that this refusal reaches the error line and emits changed the same
        // way as an engine refusal.
        act([] { throw StateFailure(noChatText()); });
        return false;
    }
    // Project and thread are stored together, and only once both exist; create relies on this when
    // it dereferences the thread after testing just the project.
    _draftProject = selected->id;
    _draftThread = selected->threadId;
    _draftChat = QStringLiteral("Чат: ") + (selected->title && !selected->title->isEmpty() ? *selected->title : selected->name);
    // Proposes a start five minutes ahead: at 12:00:20 the draft holds 12:05:20 and shows 12:05.
    _draftFirst = now().toLocalTime().addSecs(300);
    _draftError.clear();
    Q_EMIT draftChanged();
    return true;
}

void AutomationSettingsState::setDraftFirstTime(int year, int month, int day, int hour, int minute)
{
    const QDateTime chosen(QDate(year, month, day), QTime(hour, minute, 0), QTimeZone::systemTimeZone());
    // An impossible date such as 30 February leaves the earlier draft time in place and emits
    // nothing.
    if (!chosen.isValid())
        return;
    _draftFirst = chosen;
    Q_EMIT draftChanged();
}

bool AutomationSettingsState::create(const QString &title, const QString &prompt, int repeat)
{
    // Any value other than 1 or 2 means a single run, expressed as no interval.
    const std::optional<qint64> interval = repeat == 1 ? std::optional<qint64>(3600)
        : repeat == 2                                  ? std::optional<qint64>(86400)
                                                       : std::nullopt;
    try {
        const auto selected = _controller ? _controller->project() : nullptr;
        // The chat may have been switched while the dialog was open, so the captured ids are
        // compared with the current ones. Without a draft, as after endAdd, this refuses as well.
        if (!engine() || !_draftProject || !selected || selected->id != *_draftProject
            || selected->threadId != _draftThread)
            throw StateFailure(chatChangedText());
        // If the engine throws, the draft stays intact and the user can correct it and try again.
        // Success does not end the draft either; endAdd does.
        engine()->add(interval, _draftFirst, *_draftProject, prompt, *_draftThread, title);
        _draftError.clear();
        Q_EMIT draftChanged();
        return true;
    } catch (const std::exception &failure) {
        _draftError = printedFailure(failure);
        Q_EMIT draftChanged();
        return false;
    }
}

void AutomationSettingsState::endAdd()
{
    // The chat label and first time may stay behind, since beginAdd overwrites both before the
    // next draft is announced.
    _draftProject.reset();
    _draftThread.reset();
    _draftError.clear();
    _error.clear();
    Q_EMIT draftChanged();
    Q_EMIT changed();
}

} // namespace tessary
