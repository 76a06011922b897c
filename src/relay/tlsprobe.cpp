/*
 * Makes a TLS handshake with a local port and sorts the result into three outcomes. Both public
 * calls end in `handshake`, which differs only in the authorities it installs: the list given, or
 * the relay trust configuration. Two socket handlers record a refusal in a local flag while a
 * polling loop waits for encryption, a closed socket or the time limit.
 */
#include "relay/tlsprobe.h"

#include "relay/relaytrust.h"

#include <QCoroSignal>
#include <QElapsedTimer>
#include <QSslConfiguration>
#include <QSslSocket>
#include <memory>

namespace tessary {

QCoro::Task<TlsProbe::Outcome> TlsProbe::verifies(quint16 port, QList<QSslCertificate> authorities, int timeoutMs)
{
    // With no authority nothing could be proven, so the answer comes without opening a connection.
    if (authorities.isEmpty())
        co_return Outcome::Refused;
    co_return co_await handshake(port, authorities, timeoutMs);
}

QCoro::Task<TlsProbe::Outcome> TlsProbe::trusted(quint16 port, int timeoutMs)
{
    co_return co_await handshake(port, std::nullopt, timeoutMs);
}

QCoro::Task<TlsProbe::Outcome> TlsProbe::handshake(quint16 port, std::optional<QList<QSslCertificate>> authorities, int timeoutMs)
{
    auto socket = std::make_unique<QSslSocket>();
    QSslSocket *raw = socket.get();
    // Without named authorities, what every relay request of this program trusts.
    QSslConfiguration configuration = authorities ? QSslConfiguration::defaultConfiguration() : RelayTrust::configuration();
    if (authorities)
        configuration.setCaCertificates(*authorities);
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    raw->setSslConfiguration(configuration);
    // The certificate must be issued for this address as well as signed by an authority; a
    // mismatch arrives through sslErrors too.
    raw->setPeerVerifyName(QStringLiteral("127.0.0.1"));
    // A certificate the authorities did not sign closes the socket at once.
    bool refused = false;
    QObject::connect(raw, &QSslSocket::sslErrors, raw, [raw, &refused] {
        refused = true;
        raw->abort();
    });
    // A peer that breaks the handshake counts as a refusal, while other errors, such as nobody
    // listening, leave the flag false and end as Unanswered.
    QObject::connect(raw, &QSslSocket::errorOccurred, raw, [&refused](QAbstractSocket::SocketError error) {
        if (error == QAbstractSocket::SslHandshakeFailedError)
            refused = true;
    });
    raw->connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
    QElapsedTimer clock;
    clock.start();
    // Waited for in short steps, so that a refused or closed socket ends the wait early.
    while (!raw->isEncrypted() && raw->state() != QAbstractSocket::UnconnectedState && clock.elapsed() < timeoutMs)
        co_await qCoro(raw, &QSslSocket::encrypted, std::chrono::milliseconds(100));
    // Read before abort() tears the connection down.
    const bool proven = raw->isEncrypted();
    // The handlers hold a reference to the local `refused`, so they are detached before abort()
    // and can no longer alter the outcome.
    QObject::disconnect(raw, nullptr, nullptr, nullptr);
    raw->abort();
    if (proven)
        co_return Outcome::Proven;
    co_return refused ? Outcome::Refused : Outcome::Unanswered;
}

} // namespace tessary
