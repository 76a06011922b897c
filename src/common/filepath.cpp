/*
 * Compares what the disk resolves a path to with what its text alone says. real asks the system
 * and normalisedAbsolute works on text; isCanonical calls both, and equal results mean no link was
 * crossed.
 */
#include "filepath.h"

#include <QDir>
#include <QFile>
#include <climits>
#include <cstdlib>

namespace tessary::filepath {

std::optional<QString> real(const QString &path)
{
    char resolved[PATH_MAX];
    if (!::realpath(QFile::encodeName(path).constData(), resolved))
        return std::nullopt;
    return QFile::decodeName(resolved);
}

QString normalisedAbsolute(const QString &path)
{
    return QDir::cleanPath(QDir::current().absoluteFilePath(path));
}

bool isCanonical(const QString &path)
{
    const std::optional<QString> resolved = real(path);
    return resolved && *resolved == normalisedAbsolute(path);
}

QString lexicalParent(const QString &path)
{
    QString trimmed = path;
    while (trimmed.size() > 1 && trimmed.endsWith(QLatin1Char('/')))
        trimmed.chop(1);
    // "/a//b/" arrives here as "/a//b"; the cut at the last slash leaves "/a/", which the second
    // loop shortens to "/a".
    const qsizetype slash = trimmed.lastIndexOf(QLatin1Char('/'));
    if (slash < 0)
        return QStringLiteral(".");
    QString parent = trimmed.left(slash);
    while (parent.size() > 1 && parent.endsWith(QLatin1Char('/')))
        parent.chop(1);
    return parent.isEmpty() ? QStringLiteral("/") : parent;
}

} // namespace tessary::filepath
