#pragma once

#include <QSslConfiguration>

namespace tessary {

// TLS settings of every relay request. Certificates named by "SSL_CERT_FILE" or found in
// "SSL_CERT_DIR" are trusted in addition to the system's roots, as OpenSSL's own tools do;
// no other check is relaxed.
class RelayTrust
{
public:
    static QSslConfiguration configuration();
};

} // namespace tessary
