#pragma once

#include "localrelay/localauthority.h"
#include "relay-standin/standinrequest.h"
#include "relay-standin/relaystandin.h"

#include <QFile>
#include <stdexcept>

namespace tessary::test {

// An authority and server certificate for a test's relay, made in the folder as the relay
// makes its own; the authority's certificate is also "test-ca.pem" there, the file a test
// points "SSL_CERT_FILE" at.
struct TestCertificates : localrelay::LocalAuthority
{
    static TestCertificates create(const QString &folder)
    {
        TestCertificates made{localrelay::LocalAuthority::loadOrCreate(folder)};
        const QString copy = folder + QStringLiteral("/test-ca.pem");
        QFile::remove(copy);
        if (!QFile::copy(made.caFile, copy))
            throw std::runtime_error("cannot copy the test authority");
        made.caFile = copy;
        return made;
    }
};

} // namespace tessary::test
