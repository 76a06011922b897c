#include "relay/relaytrust.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QSslCertificate>

namespace tessary {
namespace {

// A certificate folder names each file again by its hash, and often holds the bundle that
// "SSL_CERT_FILE" names as well: every file is read once and every certificate kept once,
// since the list stays in memory for as long as the program runs.
QList<QSslCertificate> certificatesFromEnvironment()
{
    QSet<QString> readFiles;
    QSet<QSslCertificate> seen;
    QList<QSslCertificate> found;
    const auto read = [&](const QFileInfo &info) {
        const QString path = info.canonicalFilePath();
        if (path.isEmpty() || readFiles.contains(path))
            return;
        readFiles.insert(path);
        for (const QSslCertificate &certificate : QSslCertificate::fromPath(path, QSsl::Pem)) {
            if (!seen.contains(certificate)) {
                seen.insert(certificate);
                found << certificate;
            }
        }
    };
    const QString file = qEnvironmentVariable("SSL_CERT_FILE");
    if (!file.isEmpty() && QFileInfo(file).isFile())
        read(QFileInfo(file));
    const QString dir = qEnvironmentVariable("SSL_CERT_DIR");
    for (const QString &entry : dir.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        const QDir folder(entry);
        for (const QFileInfo &info : folder.entryInfoList(QDir::Files | QDir::Readable))
            read(info);
    }
    return found;
}

} // namespace

QSslConfiguration RelayTrust::configuration()
{
    // Read once per set of variables: a test may point them at its own authority.
    static QString cachedKey;
    static QList<QSslCertificate> cached;
    static bool loaded = false;
    const QString key = qEnvironmentVariable("SSL_CERT_FILE") + QLatin1Char('\n')
        + qEnvironmentVariable("SSL_CERT_DIR");
    if (!loaded || key != cachedKey) {
        cached = certificatesFromEnvironment();
        cachedKey = key;
        loaded = true;
    }
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    if (!cached.isEmpty())
        configuration.addCaCertificates(cached);
    return configuration;
}

} // namespace tessary
