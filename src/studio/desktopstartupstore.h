#pragma once

#include "studio/desktopstartupchoice.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <optional>

namespace tessary {

// The first-run decision in "desktop-startup.json" of the data directory. Installations
// older than the file are recognised by their profile folders instead.
class DesktopStartupStore
{
public:
    explicit DesktopStartupStore(QString dataDirectory);

    QString dataDirectory() const { return _dataDirectory; }
    QString filePath() const;

    // The saved or inferred choice, or none. Throws Failure on a link or damaged content.
    std::optional<DesktopStartupChoice> read() const;

    // Writes the choice through "desktop-startup.json.new" (mode 600) and a rename. A
    // leftover ".new" blocks every save until it is removed by hand: it may be the only
    // trace of an interrupted save, so it is never overwritten.
    QCoro::Task<> save(DesktopStartupChoice choice) const;

    // The first-run window's handler: refuses when a choice appeared since the window
    // opened (another window made one), else saves.
    QCoro::Task<> saveUnlessChosen(DesktopStartupChoice choice) const;

    // Seeds the studio's full-access switch once; an existing "desktop-input.json" stays.
    void initializePermissions(const QString &profileDirectory, const DesktopStartupChoice &choice) const;

    static QByteArray encode(const DesktopStartupChoice &choice);
    static QString alreadyChosenText();

private:
    std::optional<DesktopStartupChoice> inferred() const;
    static bool profilePresent(const QString &profileDirectory);

    QString _dataDirectory;
};

} // namespace tessary
