#pragma once

#include "common/json.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QCoroTask>
#include <optional>
#include <vector>

namespace tessary {

class NetworkLink;

// The token-usage ledger of one relay link: one row per agent request, kept in the
// profile's "token-usage-v1.json". One shared, counted instance per link: the studio hub
// and the remote console acquire it when their screen starts and release it when it goes;
// the last release saves and drops it. A headless node keeps none.
class UsageAccounting : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool canView READ canView NOTIFY changed)
    Q_PROPERTY(bool aiAccountTracking READ aiAccountTracking NOTIFY changed)
public:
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
    std::optional<QString> threadRow(const QString &thread) const;
    std::optional<QString> partRow(const QString &part) const;

    // One change of a row: its revision rises and a save is due.
    void touch(const QString &key);
    void scheduleSave();

    static std::optional<Json> usageCounts(const Json &value);
    static Json zero();
    static std::optional<Json> difference(const Json &first, const Json &second);
    static QString safeModel(const Json &value);

Q_SIGNALS:
    void changed();
    void loadFinished();
    void saveFinished();

private:
    explicit UsageAccounting(NetworkLink *link);
    ~UsageAccounting() override;

    void load();
    void readRows(const Json &rows);
    void linkChanged();
    QCoro::Task<> save();
    QCoro::Task<> finalSave();
    void saveAtExit();
    QCoro::Task<> keepDamagedCopy();
    QByteArray encodeFile();
    void prune();
    void dropForeignRows(qint64 size);
    void removeRows(const QHash<QString, bool> &gone);
    int currentSaveDelay() const;
    void notify();

    QPointer<NetworkLink> _link;
    NetworkLink *_registryKey;
    std::vector<QString> _order;
    QHash<QString, Json> _rows;
    QHash<QString, QString> _threadRows;
    QHash<QString, QString> _partRows;
    qint64 _references = 0;
    bool _disposed = false;
    bool _loaded = false;
    bool _saving = false;
    bool _dirty = false;
    bool _canView = false;
    bool _aiAccountTracking = false;
    std::optional<QString> _accessIdentity;
    std::optional<QString> _fileScope;
    std::optional<QString> _fileDevice;
    // The file on disk could not be read whole: its bytes are kept aside before the first
    // save replaces them.
    bool _keepDamaged = false;
    int _failedSaves = 0;
    QTimer _saveTimer;
};

} // namespace tessary
