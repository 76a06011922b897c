#pragma once

#include <QString>

namespace tessary {

// One file being received: the bytes go to "<name>.part" beside the target, and the
// target name appears only once the size and SHA-256 match. A different file that
// already has the target name is never touched.
class ReceivedFile
{
public:
    ReceivedFile(QString folder, QString name, qint64 expectedSize, QString expectedSha256);
    ~ReceivedFile();
    ReceivedFile(const ReceivedFile &) = delete;
    ReceivedFile &operator=(const ReceivedFile &) = delete;

    // Makes the folder and opens the ".part" file. True when the very same file is
    // already there (nothing to download); throws when the target is taken or unsafe.
    bool prepare();
    void write(const QByteArray &chunk);   // throws "Превышен размер файла" past the size
    void finish();                         // checks and renames; throws on a mismatch
    void discard();                        // closes and removes the ".part" file

    QString path() const { return _target; }
    qint64 written() const { return _written; }
    qint64 expected() const { return _expectedSize; }

private:
    bool matches(const QString &path) const;

    QString _folder;
    QString _target;
    QString _part;
    qint64 _expectedSize;
    QString _expectedSha256;
    qint64 _written = 0;
    int _fd = -1;
    bool _created = false;   // only a ".part" file of our own is removed
};

} // namespace tessary
