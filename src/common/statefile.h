#pragma once

#include <QByteArray>
#include <QRegularExpression>
#include <QString>
#include <QCoroTask>
#include <optional>

namespace tessary {

// Crash-safe state files. A replace writes the whole file to a sibling, flushes it to
// disk and renames it over the old one, so a crash leaves the old file or the new one.
// Every path that must not be a symbolic link is checked without following it, and
// files are opened with O_NOFOLLOW so the check and the open cannot be raced. No open
// ever waits: a FIFO or a device put where a state file belongs is refused at once.
class StateFile
{
public:
    static constexpr qint64 KiB = 1024;
    static constexpr qint64 MiB = 1024 * KiB;

    static bool exists(const QString &path);   // a link counts, dangling or not
    static bool isSymlink(const QString &path);
    // Throws Failure(message) when the path itself is a symbolic link.
    static void refuseSymlink(const QString &path, const QString &message);

    // The whole file, or nothing when it does not exist. A link is refused with
    // `linkMessage`; anything but a regular file (a folder, a FIFO, a device) and a file
    // larger than `maxBytes` are refused with a failure that names the file.
    static std::optional<QByteArray> read(const QString &path, const QString &linkMessage, qint64 maxBytes);

    // The failure for a file whose text is not JSON; it names the file.
    static QString notJsonText(const QString &path);

    // Whole-file replace through path + tmpSuffix. The target and the temporary sibling
    // are refused when they are links; a leftover temporary is overwritten, never used.
    static void replace(const QString &path, const QByteArray &bytes,
                        const QString &linkMessage, const QString &tmpSuffix = QStringLiteral(".tmp"));

    // The same for a file that holds conversations, prompts, jobs or facts about the
    // device: the temporary file is mode 600 before it receives a byte, so the file
    // never is anything else.
    static void replaceOwnerOnly(const QString &path, const QByteArray &bytes, const QString &linkMessage,
                                 const QString &tmpSuffix = QStringLiteral(".tmp"));

    // The same for a file only its owner may read: the temporary file is created empty
    // with mode 600, "chmod 600" is run on it, and only then does it receive the bytes.
    // A failed "chmod" throws Failure(chmodMessage) and the old file stays.
    static QCoro::Task<> replacePrivate(QString path, QByteArray bytes, QString linkMessage,
                                        QString chmodMessage, QString tmpSuffix = QStringLiteral(".tmp"));

    // Rewrites an existing or new file in place and flushes it (journals, status files).
    static void rewriteInPlace(const QString &path, const QByteArray &bytes, const QString &linkMessage);
    // The same, and the file is made mode 600 before it receives a byte.
    static void rewriteOwnerOnly(const QString &path, const QByteArray &bytes, const QString &linkMessage);

    // Before a rewrite: copy the current file to `backupPath` when it parses as JSON,
    // else to `damagedPath`; the copies are owner-only, as what they copy may be. A file
    // larger than `maxBytes` is not read but moved to `damagedPath` whole, since the
    // rewrite is about to replace it anyway. Nothing happens when there is no file.
    static void keepBackup(const QString &path, const QString &backupPath, const QString &damagedPath,
                           qint64 maxBytes);

    // Runs the "chmod" program on `path` and gives its exit code (-1 when it could not run).
    static QCoro::Task<int> chmod(QString mode, QString path);

    // Creates the folder with its parents and sets mode 700 on it.
    static void ensurePrivateDir(const QString &path);

    // Removes what a crash left in `folder`: the regular files whose whole names `name`
    // matches (a link or a folder of such a name stays). Gives how many went.
    static int removeLeftovers(const QString &folder, const QRegularExpression &name);

private:
    static void writeAndSync(int fd, const QByteArray &bytes, const QString &path);
    static int openNoFollow(const QString &path, int flags, int mode = 0644);
    // Opens a regular file for a whole rewrite: created when missing, emptied, and with
    // `ownerOnly` made mode 600 first.
    static int openForRewrite(const QString &path, bool ownerOnly, const QString &linkMessage);
    static void replaceWith(const QString &path, const QByteArray &bytes, const QString &linkMessage,
                            const QString &tmpSuffix, bool ownerOnly);
};

} // namespace tessary
