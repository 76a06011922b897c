#pragma once

#include "common/json.h"
#include "studio/updatesignature.h"

#include <QDateTime>
#include <QString>
#include <QUrl>

namespace tessary {

// A release of the desktop program whose signed manifest passed every check: the release
// description exactly as signed, with typed access to what the download and install use.
struct DesktopRelease
{
    Json description;

    qint64 build() const;
    QString sha() const;
    qint64 size() const;
    QUrl url() const;
    QString version() const;
    qint64 expires() const;

    // The running program's platform (its version and build are DesktopVersion's).
    static QString platform() { return QStringLiteral("linux"); }
    static QString architecture() { return QStringLiteral("x64"); }
    // The executable people start, which a package must hold and the updater replaces and
    // restarts (the updater's MAIN_PROGRAM).
    static QString mainProgram() { return QStringLiteral("tessary"); }

    static constexpr qint64 largestManifest = 2097152;
    static constexpr qint64 largestArchive = 314572800;
    static constexpr qint64 largestPackage = 734003200;
    static constexpr int mostFiles = 4000;
};

// Checks a signed manifest against `trust` (its key; `base` is the endpoint the manifest
// came from), the time `now` and the installation's channel ("host" or "control"), and
// gives the release, or throws FormatFailure with the reason.
DesktopRelease verifyDesktopRelease(const QString &manifest, const QUrl &base, const QDateTime &now,
                                    const QString &channel, const UpdateTrust &trust = UpdateTrust::builtIn());

// Whether a file path of a release may be written into the installation.
bool safeUpdatePath(const QString &path);

} // namespace tessary
