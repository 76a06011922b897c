#pragma once

// Watches a folder on every turn of the event loop and remembers each file that others may
// read while it holds a secret, so a test sees a token that was on disk only for a moment.

#include <QByteArray>
#include <QDirIterator>
#include <QFile>
#include <QString>
#include <QTimer>
#include <sys/stat.h>
#include <vector>

namespace tessary::test {

class ExposureWatch
{
public:
    ExposureWatch(QString folder, QByteArray secretMarker)
        : _folder(std::move(folder))
        , _marker(std::move(secretMarker))
    {
        QObject::connect(&_timer, &QTimer::timeout, [this] { look(); });
        _timer.start(0);
    }

    // Files found readable by others with the marker in them, in the order seen.
    const std::vector<QString> &exposed() const { return _exposed; }
    QString first() const { return _exposed.empty() ? QString() : _exposed.front(); }

private:
    void look()
    {
        QDirIterator files(_folder, QDir::Files | QDir::Hidden);
        while (files.hasNext()) {
            const QString path = files.next();
            struct stat info {};
            if (::lstat(QFile::encodeName(path).constData(), &info) != 0 || (info.st_mode & 077) == 0)
                continue;
            QFile handle(path);
            if (handle.open(QIODevice::ReadOnly) && handle.readAll().contains(_marker))
                _exposed.push_back(path);
        }
    }

    QString _folder;
    QByteArray _marker;
    QTimer _timer;
    std::vector<QString> _exposed;
};

} // namespace tessary::test
