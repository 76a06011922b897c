#pragma once

#include <QSslCertificate>
#include <QSslKey>
#include <QString>

namespace tessary::test {

// A throw-away certificate authority and a server certificate it signed for
// "127.0.0.1" and "localhost", written as PEM files into a folder. Tests point
// "SSL_CERT_FILE" at `caFile` so the client trusts the stand-in without any check relaxed.
struct TestCertificates
{
    QString caFile;
    QString serverCertificateFile;
    QString serverKeyFile;
    QSslCertificate serverCertificate;
    QSslKey serverKey;

    // Throws std::runtime_error when OpenSSL fails.
    static TestCertificates create(const QString &folder);
};

} // namespace tessary::test
