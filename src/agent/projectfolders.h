#pragma once

#include "common/failure.h"
#include "common/json.h"

#include <QString>
#include <QStringList>
#include <optional>

namespace tessary {

// A failure of the file system itself (a missing path, a folder that cannot be listed).
// The root scan absorbs exactly these and nothing else.
class FileSystemFailure : public Failure
{
public:
    using Failure::Failure;
};

// Folder rules of the workspace: which folders may become projects, their ids, the scan
// of the project roots and the bounded list of a project's files. Plain functions on the
// file system; the controller owns the state they read and write.
class ProjectFolders
{
public:
    // The folder that is never accepted, fixed when the program is built (empty: none).
    static QString builtExcludedFolder();

    // "folder-" + the UTF-8 bytes of the resolved path as lowercase hexadecimal.
    static QString directoryId(const QString &resolvedPath);
    // True when the path is the excluded folder, lies inside it, or contains it.
    static bool excluded(const QString &path, const QString &excludedFolder = builtExcludedFolder());

    // Lexical tests on normalised absolute paths; links are not resolved.
    static bool pathWithin(const QString &path, const QString &root);
    static bool filesystemRoot(const QString &path);

    // The path with every symbolic link resolved; a missing path throws FileSystemFailure.
    static QString resolve(const QString &path);

    // {"id", "name", "directory", "external": true} for an already resolved folder.
    static Json folderRecord(const QString &resolvedPath);

    // The check every use of a project folder passes first. A managed project (no own
    // directory) always passes.
    static void validateDirectory(const std::optional<QString> &directory, const QStringList &roots,
                                  const QString &excludedFolder = builtExcludedFolder());

    // The resolved form of a folder the user connects as a project root, or the refusal.
    static QString checkProjectRoot(const QString &path, const QString &excludedFolder = builtExcludedFolder());

    // The folder records found under the roots, sorted by "directory".
    static Json scanRoots(const QStringList &roots, const QString &excludedFolder = builtExcludedFolder());

    // Before listing: a vanished own folder is refused, a managed one is made again.
    static void prepareProjectFolder(const QString &folder, bool managed);
    // The project's files, relative to its folder and sorted; see the walk for the bounds.
    static QStringList listFiles(const QString &folder);

    static constexpr int maxScannedFolders = 80;
    static constexpr int maxFileDepth = 3;
    static constexpr int fileListLimit = 120;

private:
    static void walk(const QString &base, const QString &folder, int depth, QStringList &files);
};

} // namespace tessary
