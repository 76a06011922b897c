#pragma once

#include "agent/chatattachment.h"

#include <QCoroTask>
#include <QString>

namespace tessary {

// The composer's copies of attached files, under the profile's "desktop_attachments"
// (mode 700): one folder per attachment (mode 700) named by the time in microseconds and
// a secure random number, holding the copy under the file's own name (mode 600). The
// copies stay after sending.
class DesktopAttachments
{
public:
    static constexpr qint64 maxSize = 26214400;   // 25 MiB

    // Checks the chosen file and copies it; the attachment names the copy. Throws
    // Failure with the reason the composer shows after "Не удалось прикрепить файл: ".
    static QCoro::Task<ChatAttachment> copy(QString profileDirectory, QString path, QString name);

    static QString folderPath(const QString &profileDirectory);
    static QString unusableFileText();

private:
    static QString preparedFolder(const QString &profileDirectory);
    static QString newEntryFolder(const QString &folder);
    static void copyBytes(const QString &source, const QString &target);
};

} // namespace tessary
