#pragma once

#include "security/securityingress.h"

#include <QString>

namespace tessary {

class BrokerConnection;

// The program's only client of the local security broker's socket. It holds nothing
// but the security directory; every exchange opens its own connection.
class LinuxSecurityIngress : public SecurityIngress
{
public:
    explicit LinuxSecurityIngress(QString directory);

    // The security directory of a profile: "security-v1" beside it in the data directory.
    static QString directoryFor(const QString &profileDirectory);

    QString directory() const { return _directory; }
    QString socketPath() const;

    // One exchange for a session operation; the reply is returned whatever it says.
    QCoro::Task<Json> sessionCall(Json request);
    QCoro::Task<Json> prepare(Json intent) override;
    QCoro::Task<> dispatch(Json intent, std::optional<QString> envelopeText, Effect effect) override;

    static bool isSessionOp(const Json &op);

private:
    QString _directory;
};

} // namespace tessary
