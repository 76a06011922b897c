#pragma once

// A profile of one installation with the real security broker, the stand-in relay over
// HTTPS with its sign-in, device, pairing and owner-recovery families, and the relay link
// of the profile built as start-up builds it.

#include "../security/brokerharness.h"
#include "agent/tessarycontroller.h"
#include "failureof.h"
#include "relay-standin/authstandin.h"
#include "relay-standin/ownerrecoverystandin.h"
#include "relay-standin/pairingstandin.h"
#include "relay-standin/relaystandin.h"
#include "relay-standin/testcertificates.h"
#include "relay/linkassembly.h"
#include "relay/networklink.h"
#include "runsync.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>
#include <memory>
#include <optional>

inline void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace tessary::test {

inline const QString kPassword = QStringLiteral("secret-password-1");

class NetworkPageFixture : public ::testing::Test
{
protected:
    NetworkPageFixture()
        : auth(relay)
        , pairing(relay, auth)
        , recovery(relay, auth, &pairing)
    {
    }

    // A console's installation ("control"), or a host's ("studio") whose broker holds the
    // device "host-1" and the network "net-1".
    void start(bool console)
    {
        consoleLink = console;
        ASSERT_TRUE(console ? broker.start(QString(), QString()) : broker.start());
        certificates = TestCertificates::create(broker.temp.path());
        qputenv("SSL_CERT_FILE", certificates->caFile.toUtf8());
        ASSERT_NE(relay.start(&*certificates), 0);
        auth.addUser(QStringLiteral("anna"), kPassword);
        auth.nextDevice = console ? QStringLiteral("console-1") : QStringLiteral("host-1");
        Json host = PairingStandin::record("host-1", true);
        host["kind"] = "host";
        Json phone = PairingStandin::record("console-1", !console);
        phone["kind"] = "phone";
        pairing.devices = {host, phone};
        QDir().mkpath(profile());
        controller = std::make_unique<TessaryController>(profile());
        link.reset(LinkAssembly::build(controller.get(), relay.base(), console, nullptr));
    }

    void TearDown() override
    {
        if (link)
            link->dispose();
        link.reset();
        controller.reset();
        qunsetenv("SSL_CERT_FILE");
    }

    QString profile() const { return broker.data + (consoleLink ? QStringLiteral("/control") : QStringLiteral("/studio")); }
    QString file(const QString &name) const { return profile() + QLatin1Char('/') + name; }

    // A session the relay issued for this installation's device, adopted as a sign-in.
    void signIn(bool trusted)
    {
        const QString device = consoleLink ? QStringLiteral("console-1") : QStringLiteral("host-1");
        link->setSession(auth.issueSession(device, trusted), device, QStringLiteral("net-1"), QStringLiteral("anna"), trusted);
    }

    std::vector<QString> paths() const
    {
        std::vector<QString> found;
        for (const StandinRequest &request : relay.requests())
            found.push_back(request.path);
        return found;
    }

    bool consoleLink = true;
    BrokerHarness broker;
    std::optional<TestCertificates> certificates;
    RelayStandin relay;
    AuthStandin auth;
    PairingStandin pairing;
    OwnerRecoveryStandin recovery;
    std::unique_ptr<TessaryController> controller;
    std::unique_ptr<NetworkLink> link;
};

} // namespace tessary::test
