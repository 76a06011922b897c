#pragma once

// A usage ledger on a real relay link against the stand-in relay (its usage family over
// real HTTP), for a workspace controller whose selected project works in thread "T". Agent
// events reach the ledger the way the agent's do: through the controller's bridge.

#include "agent/codexbridge.h"
#include "agent/tessarycontroller.h"
#include "common/crypto.h"
#include "relay-standin/relaystandin.h"
#include "relay-standin/usagestandin.h"
#include "relay/networklink.h"
#include "usage/usageaccounting.h"
#include "runsync.h"
#include "tempdir.h"

#include <QDir>
#include <QPointer>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace tessary::test {

inline Json usageCountsOf(qint64 input, qint64 output, qint64 cached = 0, qint64 reasoning = 0)
{
    return Json::object({{"input_tokens", input}, {"cached_input_tokens", cached}, {"cache_write_input_tokens", 0},
                         {"output_tokens", output}, {"reasoning_output_tokens", reasoning},
                         {"total_tokens", input + output}});
}

class UsageFixture : public ::testing::Test
{
protected:
    // A host link unless the test says console.
    void open(bool console = false)
    {
        relay.setToken(QStringLiteral("token"));
        relay.setDeviceId(QStringLiteral("host-1"));
        ASSERT_NE(relay.start(), 0);
        QDir().mkpath(profile());
        controller = std::make_unique<TessaryController>(profile());
        auto project = std::make_shared<TessaryProject>();
        project->id = QStringLiteral("project-1");
        project->name = QStringLiteral("Сайт");
        project->threadId = QStringLiteral("T");
        project->messages = Json::array({Json::object({{"role", "user"}, {"text", "Сделай новую кнопку на сайте"}})});
        controller->projects.append(project);
        controller->selectedId = QStringLiteral("project-1");
        link = std::make_unique<NetworkLink>(controller.get(), relay.base(), console);
        signIn();
    }
    void signIn(const QString &network = QStringLiteral("net-1"))
    {
        link->setSession(QStringLiteral("token"), QStringLiteral("host-1"), network, QStringLiteral("anna"), true);
    }
    void TearDown() override
    {
        for (UsageAccounting *held : holders) {
            if (held)
                held->release();
        }
        spinUntil([&] {
            for (const QPointer<UsageAccounting> &held : holders) {
                if (held)
                    return false;
            }
            return true;
        }, 5000);
    }

    QString profile() const { return temp.path() + QStringLiteral("/studio"); }
    QString scope() const { return relay.base().toString() + QStringLiteral("|net-1"); }
    QString keyOf(const QString &thread, const QString &turn) const
    {
        return scope() + QLatin1Char(':') + UsageAccounting::requestId(thread, turn);
    }

    // A held ledger whose file has been read; released at the end of the test.
    UsageAccounting *acquire()
    {
        UsageAccounting *ledger = UsageAccounting::acquire(link.get());
        holders.push_back(ledger);
        runSync(ledger->initialized());
        return ledger;
    }
    // A held ledger once its first sync step (access check and an upload of nothing) is
    // over: the next waits 30 seconds, so nothing but the test changes its rows.
    UsageAccounting *settledLedger()
    {
        UsageAccounting *ledger = acquire();
        EXPECT_TRUE(spinUntil([&] { return ingests().size() == 1 && !ledger->syncing(); }, 15000));
        return ledger;
    }
    void release(UsageAccounting *ledger)
    {
        QPointer<UsageAccounting> watched(ledger);
        for (QPointer<UsageAccounting> &held : holders) {
            if (held == ledger)
                held = nullptr;
        }
        ledger->release();
        ASSERT_TRUE(spinUntil([&] { return watched.isNull(); }, 5000));
    }

    // One agent event, delivered as the bridge delivers the agent's.
    void event(const char *method, Json params)
    {
        controller->bridge->receive(Json::object({{"method", method}, {"params", std::move(params)}}));
        spin(5);
    }
    void turnStarted(const QString &thread, const QString &turn, const QString &root = QString())
    {
        Json body = Json::object({{"id", toStd(turn)}});
        if (!root.isEmpty())
            body["rootTurnId"] = toStd(root);
        event("turn/started", Json::object({{"threadId", toStd(thread)}, {"turn", body}}));
    }
    void tokenUsage(const QString &thread, const QString &turn, const Json &total, const Json &last)
    {
        event("thread/tokenUsage/updated", Json::object({{"threadId", toStd(thread)}, {"turnId", toStd(turn)},
                                                          {"tokenUsage", Json::object({{"total", total}, {"last", last}})}}));
    }
    void turnCompleted(const QString &thread, const QString &turn, const char *status = "completed")
    {
        event("turn/completed", Json::object({{"threadId", toStd(thread)},
                                              {"turn", Json::object({{"id", toStd(turn)}, {"status", status}})}}));
    }

    // The ingest bodies the relay took.
    const std::vector<Json> &ingests() const { return usage.ingests; }

    TempDir temp;
    RelayStandin relay;
    UsageStandin usage{relay};
    std::unique_ptr<TessaryController> controller;
    std::unique_ptr<NetworkLink> link;
    std::vector<QPointer<UsageAccounting>> holders;
};

} // namespace tessary::test
