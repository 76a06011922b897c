#pragma once

#include <QSslCertificate>
#include <QSslKey>
#include <QString>

namespace tessary::localrelay {

// A certificate authority of this computer and a server certificate it signed for
// "127.0.0.1" and "localhost". The authority may sign for those two names only (name
// constraints), so trusting it trusts nothing else; clients add `caFile` to the
// authorities they accept and no check is relaxed.
struct LocalAuthority
{
    QString caFile;
    QSslCertificate serverCertificate;
    QSslKey serverKey;

    // The local relay's own: the authority is kept in the folder ("authority.pem" and the
    // owner-only "authority-key.pem") and made anew only when missing, unreadable or near
    // its end; the server certificate is made for each start and kept in memory only.
    static LocalAuthority loadOrCreate(const QString &folder);

    static constexpr const char *authorityFileName = "authority.pem";
};

} // namespace tessary::localrelay
