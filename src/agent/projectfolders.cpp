/*
 * Decides which folders on disk may serve as projects and lists what they hold. Paths are first
 * resolved to their real form, then compared lexically with the project roots and the excluded
 * folder, so those comparisons rely on resolved input. The root scan and the file walk both read
 * directories through one listing helper, which reports links as neither file nor folder. System
 * errors travel as FileSystemFailure, which the scan absorbs root by root, while the other
 * operations let it reach their caller.
 */
#include "agent/projectfolders.h"
#include "common/filepath.h"

#include "agent/desktopplatform.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <vector>

#ifndef TESSARY_EXCLUDED_FOLDER
#define TESSARY_EXCLUDED_FOLDER ""
#endif

namespace tessary {

namespace {

enum class EntryKind { File, Folder, Other };

struct Entry
{
    QString name;
    EntryKind kind;
};

QString systemText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

[[noreturn]] void failFileSystem(const QString &path, int error)
{
    throw FileSystemFailure(QStringLiteral("Путь недоступен: %1 (%2)").arg(path, systemText(error)));
}

EntryKind kindOf(const QByteArray &path)
{
    struct stat info;
    // lstat describes a link itself rather than its target. An entry deleted after readdir
    // returned it fails here, and that fails the whole listing.
    if (::lstat(path.constData(), &info) != 0)
        failFileSystem(QFile::decodeName(path), errno);
    if (S_ISREG(info.st_mode))
        return EntryKind::File;
    if (S_ISDIR(info.st_mode))
        return EntryKind::Folder;
    return EntryKind::Other;
}

// The direct entries of a folder in the order the system lists them, never following a
// symbolic link: a link is Other whatever it points to. A folder that cannot be opened or
// read throws, so a listing is either whole or a failure.
std::vector<Entry> listEntries(const QString &folder)
{
    const QByteArray encoded = QFile::encodeName(folder);
    DIR *dir = ::opendir(encoded.constData());
    if (!dir)
        failFileSystem(folder, errno);
    std::vector<Entry> entries;
    try {
        // readdir returns null both at the end and on an error, and only errno tells them apart,
        // so it must be zero before each call.
        errno = 0;
        while (const dirent *item = ::readdir(dir)) {
            const QByteArray name(item->d_name);
            if (name != "." && name != "..") {
                const EntryKind kind = kindOf(encoded + '/' + name);
                entries.push_back({QFile::decodeName(name), kind});
            }
            // The lstat and allocations of this round may have left errno set, which would make a
            // normal end look like a read error.
            errno = 0;
        }
        if (errno != 0)
            failFileSystem(folder, errno);
    } catch (...) {
        ::closedir(dir);
        throw;
    }
    ::closedir(dir);
    return entries;
}

QString normalised(const QString &path)
{
    // A relative path is taken from the process's current directory. cleanPath then works on the
    // text alone: "/a/../b" becomes "/b" without asking the disk.
    const QString absolute = QDir::isAbsolutePath(path) ? path : QDir::current().absoluteFilePath(path);
    return QDir::cleanPath(absolute);
}

QString lastPiece(const QString &path)
{
    return path.section(QLatin1Char('/'), -1);
}

bool withinAnyRoot(const QString &path, const QStringList &roots)
{
    for (const QString &root : roots) {
        if (ProjectFolders::pathWithin(path, root))
            return true;
    }
    return false;
}

// The excluded folder as configured and, when it exists, with its links resolved: the
// setting may name the folder through a link, and both spellings are refused.
QStringList excludedForms(const QString &excludedFolder)
{
    if (excludedFolder.isEmpty())
        return {};
    QStringList forms{normalised(excludedFolder)};
    // canonicalFilePath is empty for a folder that does not exist, and then only the configured
    // spelling is compared.
    const QString real = QFileInfo(excludedFolder).canonicalFilePath();
    if (!real.isEmpty() && real != forms.first())
        forms.append(real);
    return forms;
}

bool skippedRootEntry(const QString &name)
{
    static const QStringList skipped{QStringLiteral("node_modules"), QStringLiteral("build"),
                                     QStringLiteral("releases"), QStringLiteral("velmiran_snapshot")};
    return name.startsWith(QLatin1Char('.')) || skipped.contains(name);
}

bool skippedFileEntry(const QString &name)
{
    return name.startsWith(QLatin1Char('.')) || name == QLatin1String("node_modules")
        || name == QLatin1String("build");
}

// One step of the root scan: a folder under a root becomes a record unless it is
// excluded or, once its links are resolved, lies in no root at all.
void consider(const QString &path, const QStringList &roots, const QString &excludedFolder,
              QMap<QString, Json> &found)
{
    const QString resolved = ProjectFolders::resolve(path);
    if (ProjectFolders::excluded(resolved, excludedFolder) || !withinAnyRoot(resolved, roots))
        return;
    // Keying by resolved path gives a folder reached through two overlapping roots a single
    // record, and keeps the map ordered by directory.
    found.insert(resolved, ProjectFolders::folderRecord(resolved));
}

void scanRoot(const QString &root, const QStringList &roots, const QString &excludedFolder,
              QMap<QString, Json> &found)
{
    // Roots must be stored in resolved form. One whose path now leads elsewhere through a link is
    // passed over, and a missing one throws out of resolve.
    if (ProjectFolders::resolve(root) != root)
        return;
    consider(root, roots, excludedFolder, found);
    for (const Entry &entry : listEntries(root)) {
        if (entry.kind == EntryKind::Folder && !skippedRootEntry(entry.name))
            consider(root + QLatin1Char('/') + entry.name, roots, excludedFolder, found);
        // The count covers the records of all roots so far. Entries come in system order, so that
        // order decides which folders are kept once the limit is reached.
        if (found.size() >= ProjectFolders::maxScannedFolders)
            break;
    }
}

} // namespace

QString ProjectFolders::builtExcludedFolder()
{
    return QStringLiteral(TESSARY_EXCLUDED_FOLDER);
}

QString ProjectFolders::directoryId(const QString &resolvedPath)
{
    // For example, "/a" has the bytes 2f 61 and becomes "folder-2f61".
    return QStringLiteral("folder-") + QString::fromLatin1(resolvedPath.toUtf8().toHex());
}

bool ProjectFolders::excluded(const QString &path, const QString &excludedFolder)
{
    for (const QString &form : excludedForms(excludedFolder)) {
        // The second test refuses parents: with "/home/u/x" excluded, "/home/u" is refused too,
        // since a project there would contain it.
        if (pathWithin(path, form) || pathWithin(form, path))
            return true;
    }
    return false;
}

bool ProjectFolders::pathWithin(const QString &path, const QString &root)
{
    return hostPathWithin(path, root);
}

bool ProjectFolders::filesystemRoot(const QString &path)
{
    return hostFilesystemRoot(normalised(path));
}

QString ProjectFolders::resolve(const QString &path)
{
    const std::optional<QString> resolved = filepath::real(path);
    // errno must be read right after the call above; anything placed between could replace the
    // reported cause.
    if (!resolved)
        failFileSystem(path, errno);
    return *resolved;
}

Json ProjectFolders::folderRecord(const QString &resolvedPath)
{
    Json record = Json::object();
    record["id"] = toStd(directoryId(resolvedPath));
    record["name"] = toStd(lastPiece(resolvedPath));
    record["directory"] = toStd(resolvedPath);
    record["external"] = true;
    return record;
}

void ProjectFolders::validateDirectory(const std::optional<QString> &directory, const QStringList &roots,
                                       const QString &excludedFolder)
{
    if (!directory)
        return;
    if (!QFileInfo(*directory).isDir())
        throw Failure(QStringLiteral("Папка проекта недоступна"));
    const QString resolved = resolve(*directory);
    // isDir follows links, so a link to a folder gets this far; the comparison with its resolved
    // form refuses it.
    if (resolved != *directory || excluded(resolved, excludedFolder) || !withinAnyRoot(resolved, roots))
        throw Failure(QStringLiteral("Папка недоступна или больше не разрешена на компьютере"));
}

QString ProjectFolders::checkProjectRoot(const QString &path, const QString &excludedFolder)
{
    if (path.isEmpty() || !QFileInfo(path).isDir())
        throw Failure(QStringLiteral("Укажите существующую папку"));
    const QString resolved = resolve(path);
    bool insideExcluded = false;
    // Unlike excluded(), this tests one direction only, so a root may contain the excluded folder.
    // With "/home/u/x" excluded, root "/home/u" is accepted; the scan then gives no record for
    // "/home/u" itself but can still offer "/home/u/site".
    for (const QString &form : excludedForms(excludedFolder))
        insideExcluded = insideExcluded || pathWithin(resolved, form);
    if (insideExcluded || filesystemRoot(resolved))
        throw Failure(QStringLiteral("Эту папку нельзя подключить"));
    return resolved;
}

Json ProjectFolders::scanRoots(const QStringList &roots, const QString &excludedFolder)
{
    QMap<QString, Json> found;
    for (const QString &root : roots) {
        try {
            // Records are added to the shared map as they are found, so those gathered before a
            // failure stay.
            scanRoot(root, roots, excludedFolder, found);
        } catch (const FileSystemFailure &) {
            // A root that vanished or cannot be listed offers nothing more this time.
        }
    }
    Json records = Json::array();
    for (const Json &record : std::as_const(found))
        records.push_back(record);
    return records;
}

void ProjectFolders::prepareProjectFolder(const QString &folder, bool managed)
{
    if (QFileInfo(folder).isDir())
        return;
    if (!managed)
        throw Failure(QStringLiteral("Папка проекта удалена"));
    if (!QDir().mkpath(folder))
        throw FileSystemFailure(QStringLiteral("%1: не удалось создать папку").arg(folder));
}

QStringList ProjectFolders::listFiles(const QString &folder)
{
    QStringList files;
    walk(folder, folder, 0, files);
    files.sort();
    return files;
}

void ProjectFolders::walk(const QString &base, const QString &folder, int depth, QStringList &files)
{
    // The project folder is depth 0, so "a/b/c/f" is listed and "a/b/c/d/f" is not. The size is
    // tested on entering a folder, not per file, so the result can hold more than fileListLimit
    // names.
    if (depth > maxFileDepth || files.size() > fileListLimit)
        return;
    for (const Entry &entry : listEntries(folder)) {
        if (skippedFileEntry(entry.name))
            continue;
        const QString path = folder + QLatin1Char('/') + entry.name;
        // Dropping the base and its slash turns "/p/site/css/a.css" under "/p/site" into
        // "css/a.css"; the base must therefore have no trailing slash. Links match neither branch,
        // so the walk cannot loop through them.
        if (entry.kind == EntryKind::File)
            files.append(path.mid(base.size() + 1));
        else if (entry.kind == EntryKind::Folder)
            walk(base, path, depth + 1, files);
    }
}

} // namespace tessary
