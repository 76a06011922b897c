#pragma once

#include "common/savechain.h"
#include "studio/appearancepalette.h"

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

namespace tessary {

// The chosen colour theme, shared by every window of the process and kept in
// "appearance-v1.json" of the data directory. Made in QML without arguments it is an
// in-memory controller that never touches the disk.
class AppearanceController : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString theme READ theme NOTIFY themeChanged)
    Q_PROPERTY(QVariant palette READ paletteVariant NOTIFY themeChanged)
    Q_PROPERTY(bool persisted READ persisted CONSTANT)
public:
    explicit AppearanceController(QObject *parent = nullptr);
    explicit AppearanceController(QString dataDirectory, QObject *parent = nullptr);

    QString theme() const { return _theme; }
    const AppearancePalette *palette() const;
    QVariant paletteVariant() const;
    bool persisted() const { return !_file.isEmpty(); }
    QString filePath() const { return _file; }
    bool disposed() const { return _disposed; }

    // Reads the saved theme; a missing, oversized or damaged file leaves no theme.
    void load();
    // Stores the theme and puts it in effect. Saves run one after another in call order.
    QCoro::Task<> apply(QString themeId);
    Q_INVOKABLE void dispose();

    // For screens: starts `apply` and reports the outcome through `applyFinished`.
    Q_INVOKABLE void applyTheme(const QString &themeId);

Q_SIGNALS:
    void themeChanged();
    void applyFinished(const QString &themeId, const QString &error);

private:
    QCoro::Task<> applyStep(QString themeId);
    QCoro::Task<> applyAndReport(QString themeId);
    void writeFile(const QString &themeId) const;

    QString _file;
    QString _theme;
    bool _disposed = false;
    SaveChain *_chain = nullptr;
};

} // namespace tessary
