#pragma once

#include "course/exercises/exercisemodel.h"

#include <QStringList>
#include <map>
#include <optional>

namespace tessary {

// A page with a list of records, two learning browsers with storage of their own, and an
// exported copy ("backup.json"). Success: a reload kept a non-empty list, the copy refilled
// an empty list, and the bad file was rejected.
class DataSimulation : public ExerciseModel
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool persistent READ persistent NOTIFY changed)
    Q_PROPERTY(QString origin READ origin NOTIFY changed)
    Q_PROPERTY(QStringList records READ records NOTIFY changed)
    Q_PROPERTY(QStringList shownRecords READ shownRecords NOTIFY changed)
    Q_PROPERTY(QString countLine READ countLine NOTIFY changed)
    Q_PROPERTY(bool reloadChecked READ reloadChecked NOTIFY changed)
    Q_PROPERTY(bool restoreChecked READ restoreChecked NOTIFY changed)
    Q_PROPERTY(bool badFileChecked READ badFileChecked NOTIFY changed)
public:
    static const QString kThisBrowser;
    static const QString kOtherBrowser;

    explicit DataSimulation(QObject *parent = nullptr);

    bool persistent() const { return _persistent; }
    QString origin() const { return _origin; }
    QStringList records() const { return _records; }
    // The first five records, as the screen lists them.
    QStringList shownRecords() const { return _records.mid(0, 5); }
    QString countLine() const;
    std::optional<QStringList> stored(const QString &origin) const;
    std::optional<QStringList> backupCopy() const { return _backupCopy; }
    bool reloadChecked() const { return _reloadChecked; }
    bool restoreChecked() const { return _restoreChecked; }
    bool badFileChecked() const { return _badFileChecked; }
    bool succeeded() const override { return _reloadChecked && _restoreChecked && _badFileChecked; }

    Q_INVOKABLE void add();
    Q_INVOKABLE void reload();
    Q_INVOKABLE void switchOrigin();
    Q_INVOKABLE void exportCopy();
    Q_INVOKABLE void clear();
    Q_INVOKABLE void importData(bool invalid = false);
    Q_INVOKABLE void setPersistent(bool value);

private:
    void save();
    QStringList storedOrEmpty(const QString &origin) const;

    bool _persistent = false;
    QString _origin;
    QStringList _records;
    std::map<QString, QStringList> _storage;
    std::optional<QStringList> _backupCopy;
    bool _reloadChecked = false;
    bool _restoreChecked = false;
    bool _badFileChecked = false;
};

} // namespace tessary
