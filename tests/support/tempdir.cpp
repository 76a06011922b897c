/*
 * Gives a test its own folder and whole-file reads and writes in it. Failed setup or writing
 * throws, while a file that cannot be opened reads as empty bytes.
 */
#include "tempdir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <stdexcept>

namespace tessary::test {

TempDir::TempDir()
{
    if (!_dir.isValid())
        throw std::runtime_error("cannot create a temporary folder");
}

void TempDir::write(const QString &name, const QByteArray &bytes) const
{
    const QString path = file(name);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(bytes) != bytes.size())
        throw std::runtime_error("cannot write test file");
}

QByteArray TempDir::read(const QString &name) const
{
    QFile in(file(name));
    if (!in.open(QIODevice::ReadOnly))
        return {};
    return in.readAll();
}

bool TempDir::exists(const QString &name) const
{
    // exists() follows links, so a link whose target is gone counts only through the second check.
    return QFileInfo::exists(file(name)) || QFileInfo(file(name)).isSymLink();
}

} // namespace tessary::test
