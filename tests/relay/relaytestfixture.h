/*
 * Prepares what a relay test needs and takes the environment back afterwards. A derived fixture
 * calls startRelay with its choice of transport; until then the controller and the link are null.
 */
#pragma once

#include "agent/tessarycontroller.h"
#include "common/failure.h"
#include "relay-standin/relaystandin.h"
#include "relay-standin/testcertificates.h"
#include "relay/networklink.h"
#include "failureof.h"
#include "runsync.h"
#include "tempdir.h"

#include <QDir>
#include <gtest/gtest.h>
#include <memory>
#include <optional>

namespace tessary::test {

// A profile folder with its controller, a stand-in relay and a link to it.
class RelayFixture : public ::testing::Test
{
protected:
    void startRelay(bool tls)
    {
        if (tls) {
            certificates = TestCertificates::create(temp.path());
            // Set before the link is made, so that the link can accept the relay's test
            // certificate; TearDown removes it for later tests in the process.
            qputenv("SSL_CERT_FILE", certificates->caFile.toUtf8());
        }
        ASSERT_NE(relay.start(tls ? &*certificates : nullptr), 0);
        relay.setToken(QStringLiteral("token-of-this-session-0123456789"));
        QDir().mkpath(profile());
        controller = std::make_unique<TessaryController>(profile());
        link = std::make_unique<NetworkLink>(controller.get(), relay.base(), false);
        link->setSession(QStringLiteral("token-of-this-session-0123456789"), QStringLiteral("host-1"),
                         QStringLiteral("net-1"), QStringLiteral("anna"), true);
    }
    void TearDown() override { qunsetenv("SSL_CERT_FILE"); }

    QString profile() const { return temp.path() + QStringLiteral("/data/studio"); }

    // Members are destroyed in reverse order: the link goes before the controller it points to,
    // and the folder goes last.
    TempDir temp;
    std::optional<TestCertificates> certificates;
    RelayStandin relay;
    std::unique_ptr<TessaryController> controller;
    std::unique_ptr<NetworkLink> link;
};

} // namespace tessary::test
