/*
 * Keeps scheduled jobs and their runs in a JSON journal and starts due jobs one at a time. A timer
 * calls tick, which picks one job, writes an "accepted" run to disk and only then hands it to the
 * runner. bind ties that run to the agent's turn and marks it "running", and complete records how
 * the turn ended. An unresolved run holds back every further tick, and so does a fault from a
 * failed load, save or tick, which also makes the editing calls throw. Editing calls load the
 * journal themselves, so they work before start.
 */
#include "tools/automationengine.h"

#include "common/crypto.h"
#include "common/failurekinds.h"
#include "common/jsonvariant.h"
#include "common/statefile.h"

#include <QDir>
#include <algorithm>

namespace tessary {

namespace {

QString newId()
{
    // 16 random bytes in hex give a 32-character id.
    return QString::fromLatin1(crypto::secureRandom(16).toHex());
}

bool finalTurnStatus(const QString &status)
{
    // Any other status is ignored by complete, so a progress report cannot end a run.
    return status == QLatin1String("completed") || status == QLatin1String("failed")
        || status == QLatin1String("interrupted");
}

} // namespace

QString AutomationEngine::loadFaultText()
{
    return QStringLiteral("Расписание повреждено или результат неизвестен. Автозапуск остановлен; исходный файл сохранён.");
}

QString AutomationEngine::saveFaultText()
{
    return QStringLiteral("Не удалось сохранить журнал. Автозапуск остановлен.");
}

QString AutomationEngine::tickFaultText()
{
    return QStringLiteral("Автозапуск остановлен для проверки журнала.");
}

QString AutomationEngine::unsafeJournalText()
{
    return QStringLiteral("Небезопасный журнал расписания");
}

AutomationEngine::AutomationEngine(QString directory, Runner runner, CanRun canRun, QObject *parent)
    : QObject(parent)
    , _directory(std::move(directory))
    , _runner(std::move(runner))
    , _canRun(std::move(canRun))
{
}

AutomationEngine::~AutomationEngine() = default;

void AutomationEngine::setTickInterval(std::chrono::milliseconds interval)
{
    _tickInterval = interval;
    // A running timer takes the new interval at once; without one, start reads the stored value.
    if (_timer)
        _timer->setInterval(int(interval.count()));
}

QString AutomationEngine::file() const
{
    return _directory + QStringLiteral("/automations.json");
}

QDateTime AutomationEngine::now() const
{
    // A supplied clock replaces the system time. Both come out as UTC, the form add also stores
    // times in.
    return _clock ? _clock().toUTC() : QDateTime::currentDateTimeUtc();
}

void AutomationEngine::notify()
{
    if (!_disposed)
        Q_EMIT changed();
}

void AutomationEngine::start()
{
    load();
    // A second call must not create another timer, and a disposed engine must not get a new one.
    if (_timer || _disposed)
        return;
    _timer = new QTimer(this);
    _timer->setInterval(int(_tickInterval.count()));
    connect(_timer, &QTimer::timeout, this, &AutomationEngine::startTick);
    _timer->start();
}

void AutomationEngine::startTick()
{
    // Fire and forget: the tick catches its own failures and ends on its own.
    auto task = tick();
    Q_UNUSED(task);
}

void AutomationEngine::load()
{
    if (_loaded)
        return;
    _loaded = true; // a failed load is never retried
    try {
        readJournal();
    } catch (const std::exception &) {
        // The failure is kept rather than thrown, so callers must look at _fault or call
        // requireHealthy after load.
        _fault = loadFaultText();
    }
}

void AutomationEngine::readJournal()
{
    if (!QDir().mkpath(_directory))
        throw Failure(QStringLiteral("Не удалось создать папку %1").arg(_directory));
    StateFile::refuseSymlink(file(), unsafeJournalText());
    const auto bytes = StateFile::read(file(), unsafeJournalText(), maxFileBytes);
    // No file yet means an empty schedule, not a fault.
    if (!bytes)
        return;
    const Json journal = parseJsonObject(*bytes);
    const auto jobs = journal.find("jobs");
    const auto runs = journal.find("runs");
    // The size limits are the ones add and runTick keep to when writing, so a longer list is
    // refused as damaged.
    if (!journal.contains("schema") || journal["schema"] != Json(1) || jobs == journal.end() || !jobs->is_array()
        || jobs->size() > maxJobs || runs == journal.end() || !runs->is_array() || runs->size() > maxRuns)
        throw Failure(loadFaultText());
    for (const Json &entry : *jobs) {
        ScheduledJob job = ScheduledJob::read(entry);
        // Jobs are looked up by id everywhere, so a duplicate makes the whole journal invalid.
        if (jobIndex(job.id) >= 0)
            throw Failure(loadFaultText());
        _jobs.append(job);
    }
    // Runs are read after jobs because switchOffJob can only find a job that is already in _jobs.
    for (const Json &entry : *runs) {
        ScheduledRun run = ScheduledRun::read(entry);
        const QString status = run.status();
        // A run cut off by the end of the previous process: its outcome cannot be known.
        if (status == QLatin1String("accepted") || status == QLatin1String("running")) {
            run.setStatus(QStringLiteral("unknown"));
            // Keeps a repeating job from starting again while nobody knows what its last run did.
            switchOffJob(run.jobId());
        }
        _runs.append(run);
    }
    // Writes the changed statuses back, so the file agrees with memory before anything else
    // happens.
    if (unresolved())
        _save();
}

void AutomationEngine::_save()
{
    try {
        StateFile::refuseSymlink(file(), unsafeJournalText());
        Json journal = Json::object();
        journal["schema"] = 1;
        Json jobs = Json::array();
        for (const ScheduledJob &job : std::as_const(_jobs))
            jobs.push_back(job.toJson());
        Json runs = Json::array();
        for (const ScheduledRun &run : std::as_const(_runs))
            runs.push_back(run.toJson());
        journal["jobs"] = std::move(jobs);
        journal["runs"] = std::move(runs);
        // Whole through a sibling: a rewrite in place that is cut off leaves an empty
        // journal, and every job with it. Prompts are private: owner-only.
        StateFile::replaceOwnerOnly(file(), compactJsonBytes(journal), unsafeJournalText());
    } catch (...) {
        // Set for every kind of failure and then rethrown: the caller learns of it now, and later
        // ticks and edits stop at the fault. The change that was being saved stays in memory.
        _fault = saveFaultText();
        throw;
    }
}

void AutomationEngine::requireHealthy() const
{
    if (_fault)
        throw StateFailure(*_fault);
}

void AutomationEngine::switchOffJob(const QString &jobId)
{
    // Changes memory only; writing the journal is left to the caller. An unknown id changes
    // nothing.
    for (ScheduledJob &job : _jobs) {
        if (job.id == jobId)
            job.enabled = false;
    }
}

int AutomationEngine::activeIndex() const
{
    // Searches from the newest run, since _runs is kept oldest first.
    for (int i = int(_runs.size()) - 1; i >= 0; --i) {
        if (_runs[i].isUnresolved())
            return i;
    }
    return -1;
}

int AutomationEngine::jobIndex(const QString &jobId) const
{
    for (int i = 0; i < _jobs.size(); ++i) {
        if (_jobs[i].id == jobId)
            return i;
    }
    return -1;
}

bool AutomationEngine::jobHasUnresolvedRun(const QString &jobId) const
{
    return std::any_of(_runs.cbegin(), _runs.cend(),
                       [&](const ScheduledRun &run) { return run.jobId() == jobId && run.isUnresolved(); });
}

std::optional<ScheduledRun> AutomationEngine::active() const
{
    const int index = activeIndex();
    if (index < 0)
        return std::nullopt;
    return _runs[index];
}

bool AutomationEngine::unresolved() const
{
    return activeIndex() >= 0;
}

QList<ScheduledRun> AutomationEngine::runs() const
{
    QList<ScheduledRun> newestFirst(_runs.crbegin(), _runs.crend());
    return newestFirst;
}

void AutomationEngine::_advance(ScheduledJob &job, const QDateTime &now) const
{
    // Expects nextAt not to be later than now, which runTick ensures by passing only due jobs.
    if (!job.intervalSeconds) {
        job.enabled = false; // used up, whether it ran or was missed
        return;
    }
    const qint64 interval = *job.intervalSeconds;
    // Skips all missed times at once and lands strictly after now. With an interval of 3600,
    // nextAt 10:00 and now 12:30, secsTo is 9000, k is 2 and the next time is 13:00. Exactly on
    // time k is 0, which gives 11:00.
    const qint64 k = job.nextAt.secsTo(now) / interval;
    job.nextAt = job.nextAt.addSecs(interval * (k + 1));
}

QCoro::Task<> AutomationEngine::tick()
{
    // The flag stays set while the runner is awaited, so timer ticks during a long run return at
    // once.
    if (_ticking || _disposed)
        co_return;
    load();
    if (_fault || unresolved())
        co_return;
    _ticking = true;
    QPointer<AutomationEngine> self(this);
    bool failed = false;
    try {
        co_await runTick();
    } catch (const std::exception &) {
        failed = true;
    }
    // The runner may take long enough for the engine to be destroyed, so members are touched only
    // after this check.
    if (!self)
        co_return;
    if (failed) {
        // A failed save has already set its own, more exact text, which is kept.
        if (!_fault)
            _fault = tickFaultText();
        notify();
    }
    _ticking = false;
}

QCoro::Task<> AutomationEngine::runTick()
{
    QPointer<AutomationEngine> self(this);
    const QDateTime now = this->now();
    QList<int> due;
    for (int i = 0; i < _jobs.size(); ++i) {
        if (_jobs[i].enabled && _jobs[i].nextAt <= now)
            due.append(i);
    }
    // The longest overdue job comes first; jobs with equal times keep their order in the list.
    std::stable_sort(due.begin(), due.end(), [this](int a, int b) { return _jobs[a].nextAt < _jobs[b].nextAt; });
    int chosen = -1;
    bool expired = false;
    for (int index : std::as_const(due)) {
        expired = _jobs[index].nextAt.msecsTo(now) > maxLatenessMs;
        // A job that is too late is taken without asking _canRun, since it will only be recorded.
        // A job that is due but not ready is passed over, so it does not hold up the ones after
        // it.
        if (expired || (_canRun && _canRun(_jobs[index]))) {
            chosen = index;
            break;
        }
    }
    if (chosen < 0)
        co_return; // not ready yet: later ticks try again until the job is late enough to be missed

    ScheduledJob &job = _jobs[chosen];
    const QString runId = newId();
    const QString status = expired ? QStringLiteral("expired") : QStringLiteral("accepted");
    // Makes room for one more within the limit readJournal accepts. tick comes here only when no
    // run is unresolved, so the oldest one dropped is settled.
    if (_runs.size() >= maxRuns)
        _runs.removeFirst();
    // Must come before _advance, because the run records the time the job was due, not its next
    // one.
    _runs.append(ScheduledRun::make(runId, job.id, job.title, job.threadId, job.nextAt, now, status));
    _advance(job, now);
    // Saved before the runner starts: if the process dies during the run, the next load finds
    // "accepted" and marks it "unknown" instead of running the job a second time. A failed save
    // throws, so the runner is never called.
    _save();
    notify();
    if (expired)
        co_return;

    // A copy, because jobs may be added or removed during the await and the reference into _jobs
    // would no longer be valid.
    const ScheduledJob handed = job;
    try {
        co_await _runner(handed, runId);
    } catch (...) {
        // The runner's own failure says nothing the run's status does not already say.
    }
    if (!self)
        co_return;
    // The run is looked up again by id, since the list may have changed meanwhile. If it is still
    // "accepted", bind never tied it to a turn and its outcome is unknown; a "running" one is left
    // for complete.
    for (ScheduledRun &run : _runs) {
        if (run.id() == runId && run.status() == QLatin1String("accepted")) {
            run.setStatus(QStringLiteral("unknown"));
            switchOffJob(run.jobId());
            _save();
            notify();
        }
    }
}

ScheduledJob AutomationEngine::add(std::optional<qint64> intervalSeconds, QDateTime firstTime, QString projectId,
                                   QString prompt, QString threadId, QString title)
{
    load();
    requireHealthy();
    if (_jobs.size() >= maxJobs)
        throw StateFailure(QStringLiteral("Не более 50 заданий"));
    // The time must lie strictly after now; a time equal to now is refused.
    if (!firstTime.isValid() || !(firstTime.toUTC() > now()))
        throw FormatFailure(QStringLiteral("Выберите будущее время"));
    ScheduledJob draft;
    draft.id = newId();
    draft.title = title.trimmed();
    draft.prompt = prompt.trimmed();
    draft.projectId = projectId;
    draft.threadId = threadId;
    draft.nextAt = firstTime.toUTC();
    draft.intervalSeconds = intervalSeconds;
    draft.enabled = true;
    // Writing the draft to JSON and reading it back puts a new job through the same reader as one
    // from the file. If read throws, nothing has been added yet.
    const ScheduledJob job = ScheduledJob::read(draft.toJson());
    _jobs.append(job);
    _save();
    notify();
    return job;
}

void AutomationEngine::enable(const QString &jobId, bool on)
{
    load();
    requireHealthy();
    const auto matches = std::count_if(_jobs.cbegin(), _jobs.cend(), [&](const ScheduledJob &job) { return job.id == jobId; });
    if (matches != 1)
        throw StateFailure(QStringLiteral("Задание не найдено"));
    ScheduledJob &job = _jobs[jobIndex(jobId)];
    // Only switching on has conditions; switching off needs just a known job.
    if (on) {
        if (jobHasUnresolvedRun(jobId))
            throw StateFailure(QStringLiteral("Сначала проверьте предыдущий результат"));
        // A one-off job that was used up keeps its past time, so it cannot be revived here. The
        // same holds for a repeating job whose time went by while it was off.
        if (!(job.nextAt > now()))
            throw StateFailure(QStringLiteral("Создайте новое расписание с будущим временем"));
    }
    job.enabled = on;
    _save();
    notify();
}

void AutomationEngine::remove(const QString &jobId)
{
    load();
    requireHealthy();
    // An unresolved run still needs its job: admits looks up the project there. Otherwise an
    // unknown id removes nothing, and past runs stay in the journal.
    if (jobHasUnresolvedRun(jobId))
        throw StateFailure(QStringLiteral("Результат ещё не проверен"));
    _jobs.removeIf([&](const ScheduledJob &job) { return job.id == jobId; });
    _save();
    notify();
}

void AutomationEngine::acknowledgeUnknown(const QString &runId)
{
    load();
    requireHealthy();
    const auto matches = std::count_if(_runs.cbegin(), _runs.cend(), [&](const ScheduledRun &run) { return run.id() == runId; });
    if (matches != 1)
        throw StateFailure(QStringLiteral("Запуск не найден"));
    auto run = std::find_if(_runs.begin(), _runs.end(), [&](const ScheduledRun &item) { return item.id() == runId; });
    if (run->status() != QLatin1String("unknown"))
        throw StateFailure(QStringLiteral("Нельзя подтверждать активное задание"));
    // Settles the run only; a job that was switched off stays off until enable is called.
    run->setStatus(QStringLiteral("acknowledged"));
    _save();
    notify();
}

bool AutomationEngine::admits(const QString &runId, const QString &projectId, const QString &threadId) const
{
    const int index = activeIndex();
    if (_fault || index < 0)
        return false;
    const ScheduledRun &run = _runs[index];
    // Only "accepted" passes, so once bind has marked the run "running" it admits nothing more.
    if (run.id() != runId || run.threadId() != threadId || run.status() != QLatin1String("accepted"))
        return false;
    // The run itself does not carry the project, so that is compared on its job.
    return std::any_of(_jobs.cbegin(), _jobs.cend(), [&](const ScheduledJob &job) {
        return job.id == run.jobId() && job.projectId == projectId && job.threadId == threadId;
    });
}

void AutomationEngine::bind(const QString &runId, const QString &threadId, const QString &turnId)
{
    const int index = activeIndex();
    if (index < 0 || turnId.isEmpty())
        return;
    ScheduledRun &run = _runs[index];
    if (run.id() != runId || run.threadId() != threadId)
        return;
    // Repeating the same turn id is harmless, but a run already tied to one turn is never moved to
    // another.
    if (run.turnId() && *run.turnId() != turnId)
        return;
    try {
        run.setTurnId(turnId);
        run.setStatus(QStringLiteral("running"));
        _save();
        const auto parked = _parkedCompletions.find(threadId + QLatin1Char('/') + turnId);
        if (parked != _parkedCompletions.end()) {
            // Copied before the erase, which destroys the stored text. complete can now match the
            // turn, since its id was set above.
            const QString status = parked->second;
            _parkedCompletions.erase(parked);
            complete(threadId, turnId, status);
        }
    } catch (const std::exception &) {
        // The fault is set by the failed save; the caller's turn goes on regardless.
    }
    notify();
}

void AutomationEngine::complete(const QString &threadId, const QString &turnId, const QString &status)
{
    if (!finalTurnStatus(status))
        return;
    const int index = activeIndex();
    if (index < 0)
        return;
    ScheduledRun &run = _runs[index];
    if (run.threadId() != threadId)
        return;
    if (!run.turnId()) {
        // The turn's end came before the agent's answer to the start: keep it for bind.
        const QString key = threadId + QLatin1Char('/') + turnId;
        // A key already parked may be updated even when the store is full; a new one is then
        // dropped.
        if (_parkedCompletions.count(key) || int(_parkedCompletions.size()) < maxParked)
            _parkedCompletions[key] = status;
        return;
    }
    if (*run.turnId() != turnId)
        return;
    try {
        run.setStatus(status);
        run.setFinishedAt(now());
        // A failed or interrupted run stops its job from repeating until it is enabled again.
        if (status != QLatin1String("completed"))
            switchOffJob(run.jobId());
        _save();
    } catch (const std::exception &) {
        // Kept in memory; the fault stops further runs.
    }
    notify();
}

void AutomationEngine::dispose()
{
    // Set first, so notify stays silent from here on. A tick already waiting for its runner is not
    // cancelled and may still save the journal.
    _disposed = true;
    if (_timer) {
        _timer->stop();
        _timer->deleteLater();
        _timer = nullptr;
    }
    disconnect(this, &AutomationEngine::changed, nullptr, nullptr);
}

QVariantList AutomationEngine::jobList() const
{
    QVariantList list;
    for (const ScheduledJob &job : _jobs)
        list.append(jsonToVariant(job.toJson()));
    return list;
}

QVariantList AutomationEngine::runList() const
{
    QVariantList list;
    // Walks backwards to list the newest run first, in the same order as runs().
    for (auto it = _runs.crbegin(); it != _runs.crend(); ++it)
        list.append(jsonToVariant(it->toJson()));
    return list;
}

} // namespace tessary
