/*
 * Keeps JSON journals on disk through StateFile, which does the reading and replacing; a link
 * where a folder belongs ends in a Failure.
 */
#include "relay/resourcejournal.h"

#include "common/failure.h"
#include "common/statefile.h"

#include <QDir>
#include <QFile>

namespace tessary {
namespace {

const QString unsafeJournal = QStringLiteral("Небезопасный журнал ресурсов");

} // namespace

QString ResourceJournal::folder(const QString &root, const QString &name)
{
    const QString path = root + QLatin1Char('/') + name;
    // Both levels are checked before the folder is made, since a linked root would carry the new
    // folder elsewhere.
    if (StateFile::isSymlink(root) || StateFile::isSymlink(path))
        throw Failure(unsafeJournal);
    StateFile::ensurePrivateDir(path);
    return path;
}

void ResourceJournal::write(const QString &path, const Json &journal)
{
    StateFile::replaceOwnerOnly(path, compactJsonBytes(journal), unsafeJournal);
}

std::optional<Json> ResourceJournal::read(const QString &path)
{
    const std::optional<QByteArray> bytes = StateFile::read(path, unsafeJournal, 4 * StateFile::MiB);
    // A missing file is an ordinary result, unlike one that doesn't parse.
    if (!bytes)
        return std::nullopt;
    return parseJsonObject(*bytes, StateFile::notJsonText(path));
}

void ResourceJournal::remove(const QString &path)
{
    QFile::remove(path);
}

} // namespace tessary
