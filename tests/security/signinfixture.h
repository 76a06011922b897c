#pragma once

// A profile with the real security broker, a stand-in relay over HTTPS with its sign-in
// families, and the device vault of that profile and relay.

#include "brokerharness.h"
#include "failureof.h"
#include "common/failure.h"
#include "relay-standin/authstandin.h"
#include "relay-standin/relaystandin.h"
#include "relay-standin/testcertificates.h"
#include "security/devicevault.h"
#include "security/rememberedsession.h"

#include <QDir>
#include <gtest/gtest.h>
#include <memory>
#include <optional>

inline void PrintTo(const QString &text, std::ostream *out)
{
    *out << text.toStdString();
}

namespace tessary::test {

inline QCoro::Task<bool> answerFlag(const bool *flag)
{
    co_return *flag;
}

// A sender that notes every call and the vault state as it stood just before it.
struct RecordingSender
{
    struct Call
    {
        QString path;
        std::optional<Json> body;
        std::optional<QString> bearer;
        Json stateBefore;
    };
    DeviceVault *vault = nullptr;
    RememberedSession::Sender inner;
    std::vector<Call> calls;

    QCoro::Task<Json> send(QString path, std::optional<Json> body, std::optional<QString> bearer)
    {
        Json before = co_await vault->state();
        calls.push_back(Call{path, body, bearer, before});
        co_return co_await inner(path, body, bearer);
    }
    RememberedSession::Sender sender()
    {
        using namespace std::placeholders;
        return std::bind(&RecordingSender::send, this, _1, _2, _3);
    }
    std::vector<QString> paths() const
    {
        std::vector<QString> found;
        for (const Call &call : calls)
            found.push_back(call.path);
        return found;
    }
};

class SigninFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(broker.start());
        certificates = TestCertificates::create(broker.temp.path());
        qputenv("SSL_CERT_FILE", certificates->caFile.toUtf8());
        ASSERT_NE(relay.start(&*certificates), 0);
        QDir().mkpath(broker.profile);
        auth.addUser(QStringLiteral("anna"), QStringLiteral("secret-password-1"));
        vault = std::make_unique<DeviceVault>(broker.profile, relay.base().toString(), true);
        recorder.vault = vault.get();
        recorder.inner = RememberedSession::rememberedHttp(relay.base());
    }
    void TearDown() override { qunsetenv("SSL_CERT_FILE"); }

    // A fresh session object over a fresh vault object, as after a restart of the program.
    std::unique_ptr<RememberedSession> session(AuthClock clock = systemAuthClock)
    {
        return std::make_unique<RememberedSession>(vault.get(), std::bind(&answerFlag, &canChange), clock);
    }
    Json state() { return runSync(vault->state()); }
    Json pending() { return state().value("pending", Json()); }


    BrokerHarness broker;
    std::optional<TestCertificates> certificates;
    RelayStandin relay;
    AuthStandin auth{relay};
    std::unique_ptr<DeviceVault> vault;
    RecordingSender recorder;
    bool canChange = true;
};

} // namespace tessary::test
