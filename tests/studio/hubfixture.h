#pragma once

// A studio hub over a workspace controller whose bridge runs the scripted fake agent, with
// a relay link the test makes (no relay is reached), a counted usage ledger, and what the
// hub asked the window to show (snack bars, text dialogs, network page sections).

#include "../agent/controlleragent.h"

#include "common/failure.h"
#include "relay/networklink.h"
#include "studio/coachhome.h"
#include "studio/composertext.h"

#include <QCoroTimer>
#include <QObject>
#include <QStringList>

#include <memory>
#include <vector>

namespace tessary::test {

// A restore that answers after a moment, as one over the network does.
inline QCoro::Task<> countedRestore(std::shared_ptr<int> count, QString failure)
{
    ++*count;
    co_await QCoro::sleepFor(std::chrono::milliseconds(5));
    if (!failure.isEmpty())
        throw Failure(failure);
}

class HubFixture : public ControllerAgent
{
protected:
    void TearDown() override
    {
        hub.reset();
        ControllerAgent::TearDown();
    }

    CoachServices services()
    {
        CoachServices made;
        made.relayEndpoint = QStringLiteral("https://relay.example.test/tessary/");
        made.makeLink = [this](TessaryController *owner, QUrl base, QObject *parent) {
            madeLink = new NetworkLink(owner, base, false, parent);
            return HubLink{madeLink, std::bind(countedRestore, restores, restoreFailure)};
        };
        made.acquireUsage = [this](NetworkLink *link) {
            acquiredFor.push_back(link);
            return &ledger;
        };
        made.releaseUsage = [this](QObject *released) { releasedLedgers.push_back(released); };
        return made;
    }

    // The hub as start-up shows it: started, with its own link unless one is handed over.
    CoachHome &startHub(NetworkLink *handed = nullptr)
    {
        return startHub(services(), handed);
    }

    CoachHome &startHub(CoachServices given, NetworkLink *handed = nullptr)
    {
        hub = std::make_unique<CoachHome>(controller.get(), handed, std::move(given), QVariant(), nullptr);
        QObject::connect(hub.get(), &CoachHome::snack, [this](const QString &message) { snacks << message; });
        QObject::connect(hub.get(), &CoachHome::detailsRequested,
                         [this](const QString &title, const QString &body) { dialogs << title + QStringLiteral(" | ") + body; });
        QObject::connect(hub.get(), &CoachHome::networkPageRequested, [this](int section) { sections << section; });
        hub->start();
        return *hub;
    }

    std::unique_ptr<CoachHome> hub;
    NetworkLink *madeLink = nullptr;
    std::shared_ptr<int> restores = std::make_shared<int>(0);
    QString restoreFailure;
    QObject ledger;
    std::vector<NetworkLink *> acquiredFor;
    std::vector<QObject *> releasedLedgers;
    QStringList snacks;
    QStringList dialogs;
    QList<int> sections;
};

} // namespace tessary::test
