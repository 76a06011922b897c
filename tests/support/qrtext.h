#pragma once

#include <QImage>
#include <QProcess>
#include <QString>

namespace tessary::test {

// What zbarimg reads in the picture file: the QR code's text, or empty.
inline QString qrText(const QString &picture)
{
    QProcess reader;
    reader.start(QStringLiteral("zbarimg"), {QStringLiteral("--raw"), QStringLiteral("-q"), picture});
    if (!reader.waitForFinished(20000) || reader.exitCode() != 0)
        return {};
    return QString::fromUtf8(reader.readAllStandardOutput()).trimmed();
}

// The same for a picture in memory, saved first as `file`.
inline QString qrText(const QImage &picture, const QString &file)
{
    return picture.save(file) ? qrText(file) : QString();
}

} // namespace tessary::test
