#pragma once

#include <QCoroTask>
#include <QList>
#include <QSslCertificate>
#include <QString>
#include <optional>

namespace tessary {

// Whether what listens on 127.0.0.1:<port> proves itself with a certificate that one of
// the given authorities signed for 127.0.0.1 (`trusted`: one every relay request of this
// process trusts anyway, the system's and those named by "SSL_CERT_FILE" or "SSL_CERT_DIR"):
// a TLS handshake only, no request is sent. This computer's relay passes; a program
// another user started on the same port does not.
class TlsProbe
{
public:
    enum class Outcome
    {
        Proven,
        // It showed a certificate these authorities did not sign, or spoke no TLS.
        Refused,
        // No handshake in time, the port closed or nobody listening: nothing was proven
        // either way (a busy server of our own can be slow or close a connection).
        Unanswered
    };
    static QCoro::Task<Outcome> verifies(quint16 port, QList<QSslCertificate> authorities, int timeoutMs = 3000);
    static QCoro::Task<Outcome> trusted(quint16 port, int timeoutMs = 3000);

private:
    static QCoro::Task<Outcome> handshake(quint16 port, std::optional<QList<QSslCertificate>> authorities, int timeoutMs);
};

} // namespace tessary
