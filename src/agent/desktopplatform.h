#pragma once

#include <QCoroTask>
#include <QString>
#include <optional>

namespace tessary {

// The few ways the program reaches the desktop: the desktop's opener for web addresses and
// folders, and the dialog program for choosing a file. Programs are run directly, never
// through a shell, so a target reaches them as exactly one argument whatever it contains.
class DesktopPlatform
{
public:
    // Only https addresses, and http on 127.0.0.1; anything else fails "Неподдерживаемый адрес"
    // before a program is started.
    static QCoro::Task<> openUrl(QString url);
    // Opens the folder at its path with every symbolic link resolved.
    static QCoro::Task<> openDirectory(QString folder);
    // The chosen path, or none when the user cancelled.
    static QCoro::Task<std::optional<QString>> chooseFile(QString title = QStringLiteral("Выберите файл для телефона"));
    static QCoro::Task<std::optional<QString>> chooseDocumentDestination(QString proposedName);

    static bool isAcceptedUrl(const QString &url);

    // How long the opener and a dialog may run before they are stopped and the operation
    // fails; a dialog waits for a person, so it gets far longer.
    static inline int openerTimeoutMs = 5 * 60 * 1000;
    static inline int dialogTimeoutMs = 60 * 60 * 1000;
};

// True when `path` is `root` or lies inside it, compared as normalised absolute paths
// without resolving links.
bool hostPathWithin(const QString &path, const QString &root);
// True when the path's lexical parent is the path itself ("/" for absolute paths).
bool hostFilesystemRoot(const QString &path);

} // namespace tessary
