// The shares of the hosts' views in the relay's memory: a new view makes room among its
// own account's and its own user's views (a host off line before one on line), takes from
// the user that holds most only when the whole is full and only while that user holds
// more, and is refused when nothing may go; what a text costs parsed is counted from the
// text, many times its bytes for "[{},{},…]".
#include "localrelay/jsoncost.h"
#include "localrelay/viewshares.h"

#include <gtest/gtest.h>
#include <set>

using tessary::localrelay::JsonCost;
using tessary::localrelay::ViewShares;

namespace {

constexpr qint64 MiB = 1024 * 1024;

struct Step
{
    const char *host;
    const char *user;
    const char *account;
    qint64 cost;
    bool kept;
    std::vector<QString> gone;
};

} // namespace

TEST(ViewShares, ANewViewTakesFromItsOwnBeforeAnyoneElseAndNeverFromWhoHoldsLess)
{
    const qint64 share = ViewShares::kPerAccount;
    const std::set<QString> online{QStringLiteral("owner-pc"), QStringLiteral("eve-a1")};
    const std::vector<Step> steps = {
        {"owner-pc", "owner", "mila", 2 * MiB, true, {}},
        {"eve-a1", "eve", "a", share - MiB, true, {}},
        {"eve-a2", "eve", "a", MiB, true, {}},
        // The account is full: its own host off line goes, not the one on line.
        {"eve-a3", "eve", "a", MiB, true, {QStringLiteral("eve-a2")}},
        {"eve-b1", "eve", "b", 48 * MiB, true, {}},
        // The user is full: its own views go (off line first), never the owner's.
        {"eve-c1", "eve", "c", share, true, {QStringLiteral("eve-a3"), QStringLiteral("eve-b1"), QStringLiteral("eve-a1")}},
        // No view may be larger than an account's share.
        {"eve-d1", "eve", "d", share + 1, false, {}},
        // A view again of the same host replaces its last.
        {"owner-pc", "owner", "mila", 3 * MiB, true, {}},
    };
    ViewShares shares;
    for (const Step &step : steps) {
        const auto gone = shares.admit(QString::fromLatin1(step.host), {QString::fromLatin1(step.user), QString::fromLatin1(step.account), step.cost},
                                       [&online](const QString &host) { return online.count(host) > 0; });
        ASSERT_EQ(gone.has_value(), step.kept) << step.host;
        if (gone) {
            EXPECT_EQ(*gone, step.gone) << step.host;
        }
    }
    EXPECT_EQ(shares.costOf(QStringLiteral("owner-pc")), 3 * MiB);
    EXPECT_EQ(shares.costOf(QStringLiteral("eve-a3")), 0);
    EXPECT_LE(shares.held(), ViewShares::kInAll);
    shares.forget(QStringLiteral("owner-pc"));
    EXPECT_EQ(shares.costOf(QStringLiteral("owner-pc")), 0);
}

TEST(ViewShares, AFullWholeTakesOnlyFromTheUserThatHoldsMore)
{
    ViewShares shares;
    const auto offline = [](const QString &) { return false; };
    const qint64 big = ViewShares::kPerAccount - MiB;
    const auto admit = [&](const QString &user, qint64 cost) {
        return shares.admit(user + QStringLiteral("-pc"), {user, user, cost}, offline);
    };
    for (int user = 0; user < 4; ++user)
        ASSERT_EQ(admit(QStringLiteral("u%1").arg(user), big), std::vector<QString>()) << user;
    ASSERT_LT(ViewShares::kInAll - shares.held(), big) << "the whole is full";
    // A user that holds nothing takes from one that holds more than it will.
    EXPECT_EQ(admit(QStringLiteral("owner"), 8 * MiB), std::vector<QString>{QStringLiteral("u0-pc")});
    // A user that would hold as much as those it would take from is refused: the owner's
    // view stays, and so do the others'.
    EXPECT_FALSE(admit(QStringLiteral("u4"), big));
    EXPECT_EQ(shares.costOf(QStringLiteral("owner-pc")), 8 * MiB);
    EXPECT_EQ(shares.costOf(QStringLiteral("u1-pc")), big);
}

TEST(JsonCost, CountsEveryValueNotJustTheBytes)
{
    struct Case
    {
        QByteArray text;
        qint64 atLeast;
        qint64 atMost;
    };
    QByteArray empties = "[{}";
    for (int i = 0; i < 100000; ++i)
        empties += ",{}";
    empties += "]";
    const QByteArray string = "[\"" + QByteArray(300000, 'x') + "\"]";
    const std::vector<Case> cases = {
        {"{}", 2, 256},
        {empties, 100000 * 48, 100000 * 256},
        // Separators within strings are no values.
        {"[\"" + QByteArray(300000, ',') + "\"]", 300000, 1200000},
        {string, 300000, 1200000},
    };
    for (const Case &each : cases) {
        const qint64 cost = JsonCost::ofText(each.text);
        EXPECT_GE(cost, each.atLeast) << each.text.left(20).constData();
        EXPECT_LE(cost, each.atMost) << each.text.left(20).constData();
    }
}
