// The rules start-up reads from the command line and the environment, and what it hands
// the studio hub.
#include "startupsequence.h"
#include "tempdir.h"

#include "agent/tessarycontroller.h"
#include "relay/localservices.h"
#include "relay/networklink.h"
#include "studio/coachhome.h"
#include "usage/usageaccounting.h"

#include <QDir>
#include <gtest/gtest.h>
#include <optional>

using tessary::LocalServices;
using tessary::StartupOptions;
using tessary::StartupSequence;
using tessary::test::TempDir;

namespace {

// An absent value leaves the variable out altogether, while an empty string still inserts it, so
// the tests can tell "unset" from "set to nothing". The environment starts empty rather than from
// the system's, so a variable set on the machine running the tests cannot change a result.
QProcessEnvironment environmentWith(const char *name, const std::optional<QString> &value)
{
    QProcessEnvironment environment;
    if (value)
        environment.insert(QString::fromLatin1(name), *value);
    return environment;
}

} // namespace

TEST(StartupOptions, ModesAreWholeArgumentsInAnyPosition)
{
    const StartupOptions options = StartupOptions::parse(
        {"file.txt", "--documents", "--remote-ui=1", "-background-node", "--messaging-settings", "--background-node"});
    EXPECT_TRUE(options.documents);
    EXPECT_TRUE(options.messagingSettings);
    EXPECT_TRUE(options.backgroundNode);
    EXPECT_FALSE(options.remoteUi) << "a longer argument is not the option";
    // Neither spelling may match: the first differs only in letter case, the second lacks the
    // dashes.
    const StartupOptions none = StartupOptions::parse({"--Documents", "documents"});
    EXPECT_FALSE(none.documents || none.messagingSettings || none.backgroundNode || none.remoteUi);
}

TEST(StartupOptions, RelayAddressFromTheEnvironmentIsUsedAsItIs)
{
    struct Case
    {
        const char *name;
        std::optional<QString> value;
        std::optional<QString> expected;   // none: the built-in address
    };
    // The first row holds an empty string in both optionals, not nothing, so it takes the equality
    // branch below: a variable that is present but empty must give an empty address, not the
    // built-in one.
    const std::vector<Case> cases = {
        {"present but empty", QString(), QString()},
        {"a loopback relay", QString("http://127.0.0.1:8123/relay"), QString("http://127.0.0.1:8123/relay")},
        {"spaces kept", QString(" https://example.test/tessary/ "), QString(" https://example.test/tessary/ ")},
        {"absent", std::nullopt, std::nullopt},
    };
    for (const Case &c : cases) {
        const QString endpoint = StartupSequence::relayEndpoint(environmentWith("TESSARY_RELAY_URL", c.value));
        if (c.expected) {
            EXPECT_EQ(endpoint, *c.expected) << c.name;
        } else {
            EXPECT_TRUE(endpoint.startsWith("https://")) << endpoint.toStdString();
            EXPECT_TRUE(endpoint.endsWith("/tessary/")) << endpoint.toStdString();
        }
    }
}

// The built-in endpoint is this computer's own relay, which start-up brings up itself; so
// is any such address named by "TESSARY_RELAY_URL". Every other relay is left to itself.
TEST(StartupOptions, OnlyThisComputersRelayAddressIsStartedHere)
{
    // With no variable set, relayEndpoint falls back to the built-in address, which ties this
    // check to the "absent" case above.
    EXPECT_TRUE(LocalServices::servesEndpoint(QUrl(StartupSequence::relayEndpoint(QProcessEnvironment()))));
    EXPECT_TRUE(LocalServices::servesEndpoint(QUrl(QStringLiteral("https://127.0.0.1:5123/tessary/"))));
    // The first four each change one part of the accepted address: the scheme, the host given by
    // name, the port left out, the path. The later ones try another host, a user name before the
    // host, and an empty address.
    for (const char *other : {"http://127.0.0.1:5123/tessary/", "https://localhost:5123/tessary/",
                              "https://127.0.0.1/tessary/", "https://127.0.0.1:5123/relay/",
                              "https://relay.example.test/tessary/", "https://u@127.0.0.1:5123/tessary/", ""})
        EXPECT_FALSE(LocalServices::servesEndpoint(QUrl(QString::fromLatin1(other)))) << other;
}

TEST(StartupOptions, AutoconnectFollowsTheSwitchThenTheShippedRuntime)
{
    // An empty data/codex-runtime folder is enough to count as a shipped runtime; the other folder
    // stays without it.
    TempDir shipped;
    ASSERT_TRUE(QDir().mkpath(shipped.file("data/codex-runtime")));
    TempDir bare;
    struct Case
    {
        std::optional<QString> value;
        bool runtimeShipped;
        bool connects;
    };
    // "1" connects even without the runtime and "0" refuses even with it. Anything else leaves the
    // answer to the folder: "yes" beside the runtime connects, an empty value without it does not.
    const std::vector<Case> cases = {
        {QString("1"), false, true},  {QString("0"), true, false}, {std::nullopt, true, true},
        {std::nullopt, false, false}, {QString("yes"), true, true}, {QString(""), false, false},
    };
    for (const Case &c : cases) {
        const QString folder = c.runtimeShipped ? shipped.path() : bare.path();
        EXPECT_EQ(StartupSequence::shouldAutoconnect(environmentWith("TESSARY_AUTOCONNECT", c.value), folder), c.connects)
            << (c.value ? c.value->toStdString() : "unset") << (c.runtimeShipped ? " with" : " without") << " the runtime";
    }
}

TEST(StartupServices, TheHubHoldsTheSharedUsageLedgerOfItsLinkWhileItLives)
{
    TempDir dir;
    QDir().mkpath(dir.file("studio"));
    tessary::TessaryController controller(dir.file("studio"));
    auto *link = new tessary::NetworkLink(&controller, QUrl("http://127.0.0.1:9/"), false);
    // The test takes its own hold before the hub exists, so the ledger outlives the hub and the
    // count can still be read: 2 with both holders, 1 after dispose.
    tessary::UsageAccounting *console = tessary::UsageAccounting::acquire(link);
    {
        tessary::CoachHome home(&controller, link, StartupSequence::hubServices("http://127.0.0.1:9/"), QVariant(),
                                nullptr);
        home.start();
        // The hub holds the one ledger of its link, beside any other holder.
        EXPECT_EQ(home.usage(), console);
        EXPECT_EQ(console->references(), 2);
        home.dispose();
        EXPECT_EQ(console->references(), 1) << "closing the hub lets its hold go";
        EXPECT_EQ(home.usage(), nullptr);
    }
    // The hub has been destroyed by now, after its dispose; a second release from its destructor
    // would have dropped the last hold and ended the ledger here.
    EXPECT_FALSE(console->disposed());
    // The pointer is read once more after this last release, so the ledger object must not be
    // deleted inside the call.
    console->release();
    EXPECT_TRUE(console->disposed()) << "the last holder ends the ledger";
    controller.dispose();
}
