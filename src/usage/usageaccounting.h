#pragma once

#include "common/json.h"
#include "usage/usagerow.h"

#include <QDateTime>
#include <QFuture>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QVariant>
#include <QCoroTask>
#include <memory>
#include <optional>
#include <vector>

namespace tessary {

class NetworkLink;
class TessaryController;
struct UsageLedgerLoad;

// What the journal told of one audited part of a row.
struct AuditFinding
{
    QString part;
    QString thread;
    QString turn;
    Json result;
    Json provider;
};

// The token-usage ledger of one relay link: one row per agent request, kept in the
// profile's "token-usage-v1.json", checked against the agent's own session journals and
// synced to the relay once per revision. One shared, counted instance per link: the studio
// hub and the remote console acquire it when they start and release it when they end; the
// last release saves and drops it. A headless node keeps none. A console's ledger counts
// nothing: it only asks whether the report may be seen and fetches it.
class UsageAccounting : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool canView READ canView NOTIFY changed)
    Q_PROPERTY(bool aiAccountTracking READ aiAccountTracking NOTIFY changed)
public:
    static constexpr int syncIntervalMs = 30000;
    static constexpr qint64 accessIntervalMs = 60000;
    static constexpr qint64 accountCacheMs = 60000;
    static constexpr int accountReadLimitMs = 5000;
    static constexpr int batchRows = 40;
    static constexpr int auditsPerSync = 3;
    static constexpr int auditedParts = 12;
    static constexpr int reportPage = 50;

    static constexpr qint64 fileLimit = 33554432;
    static constexpr int keptRows = 1500;
    static constexpr int saveDelayMs = 400;
    // A save that keeps failing waits longer each time, up to this.
    static constexpr int longestSaveDelayMs = 60000;

    static QString fileName() { return QStringLiteral("token-usage-v1.json"); }
    static QString damagedName() { return QStringLiteral("token-usage-v1.damaged.json"); }

    // The link's ledger, made on first use; one more holder.
    static UsageAccounting *acquire(NetworkLink *link);
    // One holder less; the last one disposes the ledger after a final save.
    void release();

    // Completes once the file has been read (or could not be).
    QCoro::Task<> initialized();

    std::optional<QString> identity() const;
    // The network account new rows are booked to (see the .cpp).
    std::optional<QString> scope() const;
    bool canView() const { return _canView; }
    bool aiAccountTracking() const { return _aiAccountTracking; }
    bool loaded() const { return _loaded; }
    bool dirty() const { return _dirty; }
    bool saving() const { return _saving; }
    bool disposed() const { return _disposed; }
    qint64 references() const { return _references; }
    std::optional<QString> fileScope() const { return _fileScope; }
    std::optional<QString> fileDevice() const { return _fileDevice; }
    QString file() const;

    // Rows in ledger order (the order of the file and of pruning).
    const std::vector<QString> &rowKeys() const { return _order; }
    const Json *row(const QString &key) const;
    // A row made or replaced under its key; a new key goes to the end.
    void putRow(const QString &key, Json row);
    // The row to change in place, or none.
    Json *editRow(const QString &key);
    std::optional<QString> threadRow(const QString &thread) const;
    std::optional<QString> partRow(const QString &part) const;
    std::optional<QString> childRow(const QString &thread) const;
    std::optional<Json> threadTotal(const QString &thread) const;
    bool auditing(const QString &key) const { return _auditing.contains(key); }
    bool syncing() const { return _syncing; }

    // One change of a row: its revision rises and a save is due.
    void touch(const QString &key);
    void scheduleSave();

    static std::optional<Json> usageCounts(const Json &value);
    static Json zero();
    static std::optional<Json> difference(const Json &first, const Json &second);
    static QString safeModel(const Json &value);
    // The request id of a root turn: lower-case hex SHA-256 of "thread:turn".
    static QString requestId(const QString &thread, const QString &rootTurn);
    // Seconds since the epoch with millisecond precision.
    static double seconds(qint64 msecs);

    // Event processing (usageevents.cpp): one event of the agent bridge.
    void _event(const Json &message);
    // Rebuilds a row's counts, quality and largest step from its parts; counts never fall.
    static void _recount(Json &row);
    QCoro::Task<> _bindAIAccount(QString key);

    // The journal audit of one row (usageaudit.cpp): its parts re-read from the agent's own
    // session journals. Never fails outward.
    QCoro::Task<> _audit(QString key);

    // Relay sync and report (usagesync.cpp). `sync` is one forced step; `report` one page
    // of the relay's usage report, whose failures reach the caller.
    QCoro::Task<> sync();
    QCoro::Task<> _tick(bool force = false);
    QCoro::Task<Json> report(QDateTime start, QDateTime end, QString operation, qint64 offset,
                             std::optional<QString> accountId, std::optional<qint64> userId);
    static QString reportPath(const QDateTime &start, const QDateTime &end, const QString &operation, qint64 offset,
                              const std::optional<QString> &accountId, const std::optional<qint64> &userId);
    // The agent account attached to rows: cached 60 seconds unless `fresh`, one read at a
    // time, at most 5 seconds; none when it cannot be read.
    QCoro::Task<std::optional<Json>> _readAIAccount(bool fresh = false);
    static Json usageAIAccount(const Json &account);
    Json _wire(const Json &row) const;
    void _receipt(const QString &key, const Json &record);

    // The page's view of the identity: the text, or an invalid variant.
    Q_INVOKABLE QVariant identityValue() const;

Q_SIGNALS:
    void changed();
    void loadFinished();
    void saveFinished();

private:
    explicit UsageAccounting(NetworkLink *link);
    ~UsageAccounting() override;

    struct AccountRead;

    void load();
    QCoro::Task<> doLoad();
    void applyLoad(UsageLedgerLoad &content);
    std::optional<QString> keptScope() const;
    void _linkChanged();
    TessaryController *controller() const;
    bool _controlOnly() const;
    void makeRow(const QString &key, const QString &scope, const QString &thread, const QString &rootTurn);
    void turnStarted(const QString &thread, const Json &params);
    void threadEvent(const QString &method, const QString &thread, const Json &params);
    void tokenUsage(const QString &thread, const std::optional<QString> &key, const std::optional<QString> &part,
                    const Json &params);
    void invalidateAccount();
    void accountChanged();
    void disconnected();
    QCoro::Task<> startAccountRead(std::shared_ptr<AccountRead> read);
    QCoro::Task<> upload(QString id, QString scope);
    QCoro::Task<> repair(QString id, std::vector<QString> batch);
    QCoro::Task<bool> checkAccess(QString id);
    void acknowledge(const Json &answer, const std::vector<QString> &batch);
    void startAudits(const QString &scope);
    void mergeAudit(const QString &key, const Json &audited, const std::vector<AuditFinding> &findings);
    QCoro::Task<> save();
    QCoro::Task<QString> write(QString path, QByteArray bytes);
    QCoro::Task<> finalSave();
    void saveAtExit();
    void letGo(const std::vector<std::pair<QString, UsageRow>> &removed);
    void removeRows(const QHash<QString, bool> &gone);
    int currentSaveDelay() const;
    void notify();

    QPointer<NetworkLink> _link;
    NetworkLink *_registryKey;
    std::vector<QString> _order;
    QHash<QString, UsageRow> _rows;
    QHash<QString, QString> _threadRows;
    QHash<QString, QString> _childRows;
    QHash<QString, QString> _partRows;
    QHash<QString, Json> _threadTotals;
    QSet<QString> _auditing;
    qint64 _references = 0;
    bool _disposed = false;
    bool _loading = false;
    bool _loaded = false;
    bool _saving = false;
    // The program has ended: what the last moment wrote is final.
    bool _ended = false;
    bool _dirty = false;
    bool _syncing = false;
    bool _stepAgain = false;   // a step was asked for while one ran
    bool _canView = false;
    bool _aiAccountTracking = false;
    std::optional<Json> _aiAccount;
    qint64 _aiAccountUntil = 0;
    std::shared_ptr<AccountRead> _aiAccountRead;
    qint64 _aiAccountGeneration = 0;
    std::optional<QString> _accessIdentity;
    std::optional<QString> _fileScope;
    std::optional<QString> _fileDevice;
    // The file on disk could not be read whole: its bytes are kept aside before the first
    // save replaces them.
    bool _keepDamaged = false;
    int _failedSaves = 0;
    // The file work on a worker thread now, if any: the program's end waits for it.
    QFuture<void> _fileWork;
    qint64 _accessDue = 0;
    qint64 _ingestDue = 0;
    QTimer _timer;
    // A link change asks for a sync step on the next turn of the event loop, so that a
    // burst of changes makes one step and none runs inside the change itself.
    QTimer _tickSoon;
    QTimer _saveTimer;
    QMetaObject::Connection _events;
};

} // namespace tessary
