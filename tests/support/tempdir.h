#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

namespace tessary::test {

// A fresh folder for one test, removed afterwards, with small file helpers.
class TempDir
{
public:
    TempDir();
    QString path() const { return _dir.path(); }
    QString file(const QString &name) const { return _dir.filePath(name); }
    void write(const QString &name, const QByteArray &bytes) const;
    QByteArray read(const QString &name) const;
    bool exists(const QString &name) const;

private:
    QTemporaryDir _dir;
};

} // namespace tessary::test
