// Ids that come from the relay, a peer or a file become path segments, file names and
// parts of signed requests. Each check takes the whole text: an id with a line feed after
// it, which "^…$" lets through, is refused.
#include "agent/tessarycontroller.h"
#include "agent/tessaryproject.h"
#include "agent/vscodehistorysync.h"
#include "console/networksigninform.h"
#include "console/relayids.h"
#include "relay/deviceresources.h"
#include "relay/fileexchange.h"
#include "relay/networklink.h"
#include "usage/usageaccounting.h"

#include <gtest/gtest.h>
#include <functional>

using namespace tessary;

TEST(ExactIds, AnIdFollowedByALineFeedIsRefusedByEveryCheck)
{
    const struct
    {
        const char *kind;
        std::function<bool(const QString &)> accepts;
        QString id;
    } checks[] = {
        {"relay id", &RelayIds::safe, QStringLiteral("conv-1")},
        {"VS Code history conversation", &VscodeHistorySync::validConversationId,
         QStringLiteral("0123456789abcdef0123456789abcdef")},
        {"VS Code thread", &TessaryController::validVscodeThreadId, QStringLiteral("thread-1")},
        {"project", &TessaryProject::validId, QStringLiteral("project-1")},
        {"resource command", &DeviceResources::isIntentId, QStringLiteral("resource-AAAAAAAAAAAAAAAAAAAAAAAA")},
        {"transfer", [](const QString &id) { return FileExchange::isTransferId(Json(toStd(id))); },
         QStringLiteral("0123456789abcdef0123456789abcdef01234567")},
        {"account name", &NetworkSignInForm::validUsername, QStringLiteral("anna")},
        {"model", [](const QString &id) { return !UsageAccounting::safeModel(Json(toStd(id))).isEmpty(); },
         QStringLiteral("gpt-5.1")},
    };
    for (const auto &check : checks) {
        SCOPED_TRACE(check.kind);
        EXPECT_TRUE(check.accepts(check.id));
        EXPECT_FALSE(check.accepts(check.id + QLatin1Char('\n')));
        EXPECT_FALSE(check.accepts(check.id + QStringLiteral("\r\n")));
    }
}
