#pragma once

#include "tools/scheduledjob.h"
#include "tools/scheduledrun.h"

#include <QCoroTask>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QVariantList>
#include <chrono>
#include <functional>
#include <map>
#include <optional>

namespace tessary {

// The scheduled jobs of one profile and the journal of their runs ("automations.json").
// Every tick starts at most one due job through `runner` and follows its turn through
// `admits`, `bind` and `complete`; a run whose outcome is not confirmed becomes "unknown"
// and holds every job back until the owner acknowledges it. The engine reaches the
// workspace only through its two callbacks.
class AutomationEngine : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QVariantList jobs READ jobList NOTIFY changed)
    Q_PROPERTY(QVariantList runs READ runList NOTIFY changed)
    Q_PROPERTY(QString fault READ faultText NOTIFY changed)
    Q_PROPERTY(bool unresolved READ unresolved NOTIFY changed)

public:
    // Starts the job's turn; completes when the attempt is over. Its result is ignored.
    using Runner = std::function<QCoro::Task<>(ScheduledJob job, QString runId)>;
    // Whether the workspace may start this job right now; asked without waiting.
    using CanRun = std::function<bool(const ScheduledJob &job)>;
    using Clock = std::function<QDateTime()>;

    AutomationEngine(QString directory, Runner runner, CanRun canRun, QObject *parent = nullptr);
    ~AutomationEngine() override;

    // Tests drive time and the tick period; production uses the UTC wall clock and 5 s.
    void setClock(Clock clock) { _clock = std::move(clock); }
    void setTickInterval(std::chrono::milliseconds interval);

    void start();
    void load();
    QCoro::Task<> tick();
    ScheduledJob add(std::optional<qint64> intervalSeconds, QDateTime firstTime, QString projectId, QString prompt,
                     QString threadId, QString title);
    void enable(const QString &jobId, bool on);
    void remove(const QString &jobId);
    void acknowledgeUnknown(const QString &runId);
    bool admits(const QString &runId, const QString &projectId, const QString &threadId) const;
    void bind(const QString &runId, const QString &threadId, const QString &turnId);
    void complete(const QString &threadId, const QString &turnId, const QString &status);
    void dispose();

    // The newest unresolved run, or none.
    std::optional<ScheduledRun> active() const;
    bool unresolved() const;
    const QList<ScheduledJob> &jobs() const { return _jobs; }
    // Copies, newest first.
    QList<ScheduledRun> runs() const;
    QString file() const;
    std::optional<QString> fault() const { return _fault; }
    bool isDisposed() const { return _disposed; }
    bool isTicking() const { return _ticking; }
    bool hasTimer() const { return _timer != nullptr; }
    int parkedCompletions() const { return int(_parkedCompletions.size()); }

    QVariantList jobList() const;
    QVariantList runList() const;
    QString faultText() const { return _fault.value_or(QString()); }

    static QString loadFaultText();
    static QString saveFaultText();
    static QString tickFaultText();
    static QString unsafeJournalText();
    static constexpr int maxJobs = 50;
    static constexpr int maxRuns = 200;
    static constexpr int maxParked = 8;
    static constexpr qint64 maxLatenessMs = 900 * 1000;
    static constexpr qint64 maxFileBytes = 1048576;

Q_SIGNALS:
    void changed();

private:
    void readJournal();
    void _save();
    void notify();
    void requireHealthy() const;
    void switchOffJob(const QString &jobId);
    void _advance(ScheduledJob &job, const QDateTime &now) const;
    int activeIndex() const;
    int jobIndex(const QString &jobId) const;
    bool jobHasUnresolvedRun(const QString &jobId) const;
    QDateTime now() const;
    void startTick();
    QCoro::Task<> runTick();

    QString _directory;
    Runner _runner;
    CanRun _canRun;
    Clock _clock;
    std::chrono::milliseconds _tickInterval{5000};
    QList<ScheduledJob> _jobs;
    QList<ScheduledRun> _runs;
    std::map<QString, QString> _parkedCompletions;
    QTimer *_timer = nullptr;
    bool _loaded = false;
    bool _ticking = false;
    bool _disposed = false;
    std::optional<QString> _fault;
};

} // namespace tessary
