#pragma once

#include "studio/desktoprelease.h"
#include "studio/updatesignature.h"

#include <QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <optional>

namespace tessary {

// Updates of the desktop program: checks the signed manifest of this installation's
// channel, downloads the archive into the data directory's "desktop-updates" cache with
// its SHA-256 checked, and hands it to the updater, which runs as a transient user
// service ("systemd-run --user") so that it outlives the program it replaces.
class DesktopUpdateService : public QObject
{
    Q_OBJECT
public:
    // `channel` is "host" for a studio or node installation, "control" for a console.
    DesktopUpdateService(QString profileDirectory, QString channel, UpdateTrust trust = UpdateTrust::builtIn(),
                         QObject *parent = nullptr);

    QString profileDirectory() const { return _profileDirectory; }
    QString channel() const { return _channel; }
    QUrl base() const { return _trust.base; }
    // "desktop-updates" in the data directory (the profile directory's parent).
    QString cache() const;
    QString manifestAddress() const;

    // Whether this build can verify a release at all (it has the release key). Without
    // one, `check` asks nothing and fails with `noUpdatesText`.
    bool acceptsUpdates() const { return _trust.hasKey(); }
    static QString noUpdatesText() { return QStringLiteral("Эта сборка не принимает обновления."); }

    // The published release of this channel, none when there is none (404).
    QCoro::Task<std::optional<DesktopRelease>> check();
    // The verified archive in the cache, downloaded unless a valid one is there already.
    // `progress` hears the share downloaded, 0 to 1.
    QCoro::Task<QString> download(DesktopRelease release, std::function<void(double)> progress);
    // The file's length is the release's size and its SHA-256 the release's.
    static QCoro::Task<bool> validArchive(QString file, DesktopRelease release);
    // Prepares an attempt directory and starts the updater; completes once it runs.
    QCoro::Task<> install(DesktopRelease release, QString archive);

    // Where the updater scripts are taken from, the installation it replaces, and the
    // program it waits for; by default the asset bundle beside the executable, the
    // executable's folder and this process.
    void setAssetsDirectory(QString directory) { _assets = std::move(directory); }
    void setTargetDirectory(QString directory) { _target = std::move(directory); }
    void setProcessId(qint64 pid) { _pid = pid; }
    // The wall clock of the expiry checks; tests set it.
    void setClock(std::function<QDateTime()> clock) { _clock = std::move(clock); }
    void setLimits(std::chrono::milliseconds connect, std::chrono::milliseconds answer,
                   std::chrono::milliseconds manifestPause, std::chrono::milliseconds archivePause);

    static QStringList updaterFiles();
    static QString oldVersion();
    // The argument as the service manager must be given it to pass it on unchanged.
    static QString systemdLiteral(const QString &argument);

    // An update cut short while it replaced the installation's files (the updater killed,
    // the computer down) is rolled back at the program's start by that attempt's own
    // updater; nothing happens when the last attempt finished. `dataDirectory` holds the
    // update cache.
    static QCoro::Task<> recoverInterrupted(QString dataDirectory, int timeoutMs = 120000);
    // The last attempt's folder when its replacement of files never finished.
    static std::optional<QString> interruptedAttempt(const QString &cache);

private:
    QCoro::Task<QString> fetchArchive(DesktopRelease release, std::function<void(double)> progress, QString partial);
    QString newAttemptDirectory() const;
    void writeRequest(const QString &attempt, const DesktopRelease &release, const QString &archive) const;
    QDateTime now() const;

    QString _profileDirectory;
    QString _channel;
    UpdateTrust _trust;
    QString _assets;
    QString _target;
    qint64 _pid;
    std::function<QDateTime()> _clock;
    std::chrono::milliseconds _connect{15000};
    std::chrono::milliseconds _answer{20000};
    std::chrono::milliseconds _manifestPause{20000};
    std::chrono::milliseconds _archivePause{30000};
};

} // namespace tessary
