#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QImage>
#include <QString>

namespace tessary {

// Reads of files that a person or a local service names, off the window's thread and
// never larger than the caller allows. Failures are Failure with the caller's texts.
class BoundedFileRead
{
public:
    struct Texts
    {
        QString tooLarge;     // the file is larger than the limit
        QString unreadable;   // it cannot be opened or read, or is not a regular file
        QString outside;      // (confined reads) it is not inside the folder, or a link is on the way
    };

    // The whole file a person chose (links are theirs to make and are followed). Its size
    // is checked before reading, and the read itself takes at most `limit` + 1 bytes, so
    // a file that grows meanwhile is refused all the same.
    static QCoro::Task<QByteArray> read(QString path, qint64 limit, Texts texts);

    // An image file that a service names by its path, which must lie inside `root`: the
    // path is walked from the folder one component at a time by descriptor, and a link
    // anywhere below the folder refuses it.
    static QCoro::Task<QImage> confinedImage(QString root, QString path, qint64 limit, Texts texts);
};

} // namespace tessary
