#include "relay/relaytrust.h"

#include <QDir>
#include <QFileInfo>
#include <QSslCertificate>

namespace tessary {
namespace {

QList<QSslCertificate> certificatesFromEnvironment()
{
    QList<QSslCertificate> found;
    const QString file = qEnvironmentVariable("SSL_CERT_FILE");
    if (!file.isEmpty() && QFileInfo(file).isFile())
        found += QSslCertificate::fromPath(file, QSsl::Pem);
    const QString dir = qEnvironmentVariable("SSL_CERT_DIR");
    for (const QString &entry : dir.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        const QDir folder(entry);
        for (const QFileInfo &info : folder.entryInfoList(QDir::Files | QDir::Readable))
            found += QSslCertificate::fromPath(info.absoluteFilePath(), QSsl::Pem);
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
