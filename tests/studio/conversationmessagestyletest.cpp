// How a message card tells the kinds of messages apart, in the fixed design colours and
// under a palette, and the keys under which cards keep their folds.
#include "studio/appearancepalette.h"
#include "studio/conversationmessagestyle.h"
#include "studio/pagestorage.h"

#include <gtest/gtest.h>

using namespace tessary;
using Kind = ConversationMessageStyle::Kind;

// The user flag outranks the phase: a user message marked final_answer still gets the user card.
// For the other side, a missing phase, an unknown string and a number all end at the plain
// assistant card.
TEST(ConversationMessageStyle, KindsFollowTheRoleAndThePhase)
{
    struct Case
    {
        bool isUser;
        // A QVariant lets a row carry no phase at all or one of the wrong type, such as the number
        // 3.
        QVariant phase;
        const char *label;
        const char *icon;
        // Compared with look().key, which depends on the kind and so is shared by its messages;
        // storageKey, tested below, separates one message from another.
        const char *key;
    };
    const std::vector<Case> cases = {
        {true, QVariant(), "ВЫ", "person_outline", "message-user-card"},
        {true, "final_answer", "ВЫ", "person_outline", "message-user-card"},
        {false, "commentary", "Ход работы", "more_horiz", "message-progress-card"},
        {false, "partial_answer", "Промежуточный ответ", "chat_bubble_outline", "message-partial-card"},
        {false, "final_answer", "Итоговый ответ", "outlined_flag", "message-final-card"},
        {false, QVariant(), "Помощник", "chat_bubble_outline", "message-assistant-card"},
        {false, "review", "Помощник", "chat_bubble_outline", "message-assistant-card"},
        {false, 3, "Помощник", "chat_bubble_outline", "message-assistant-card"},
    };
    for (const Case &c : cases) {
        const auto look = ConversationMessageStyle::look(ConversationMessageStyle::kindOf(c.isUser, c.phase), nullptr);
        const std::string name = c.phase.toString().toStdString() + (c.isUser ? " user" : "");
        EXPECT_EQ(look.label, QString::fromUtf8(c.label)) << name;
        EXPECT_EQ(look.icon, QString::fromUtf8(c.icon)) << name;
        EXPECT_EQ(look.key, QString::fromUtf8(c.key)) << name;
    }
}

TEST(ConversationMessageStyle, ColoursComeFromThePaletteRoles)
{
    const AppearancePalette *night = AppearancePalette::find("night");
    // Must stop the test here: look takes a null palette as a request for the fixed colours, so
    // going on would report misleading colour mismatches.
    ASSERT_TRUE(night);
    struct Case
    {
        Kind kind;
        // These values carry no alpha byte; QColor built from a QRgb ignores alpha and is opaque.
        QRgb fill;
        QRgb header;
        QRgb border;
        int borderWidth;
        QRgb body;
    };
    // For Partial, the red channels 0x17 and 0x26 average 30.5 and the expected 0x1E is 30, so
    // halves round down. The comparison is exact, so rounding up would fail.
    const std::vector<Case> cases = {
        {Kind::User, 0x344A68, 0xE0E7F1, 0x3A4A61, 1, 0xE0E7F1},
        {Kind::Progress, 0x17202C, 0xE0E7F1, 0x3A4A61, 1, 0xA1B2C9},
        // Halfway between the second background 17202C and the surface 263243.
        {Kind::Partial, 0x1E2937, 0xE0E7F1, 0x3A4A61, 1, 0xE0E7F1},
        {Kind::Final, 0x263243, 0xA9C3E5, 0xA9C3E5, 2, 0xE0E7F1},
        {Kind::Assistant, 0x263243, 0xE0E7F1, 0x3A4A61, 1, 0xE0E7F1},
    };
    for (const Case &c : cases) {
        const auto look = ConversationMessageStyle::look(c.kind, night);
        EXPECT_EQ(look.fill, QColor(c.fill)) << look.name.toStdString();
        EXPECT_EQ(look.header, QColor(c.header)) << look.name.toStdString();
        EXPECT_EQ(look.border, QColor(c.border)) << look.name.toStdString();
        EXPECT_EQ(look.borderWidth, c.borderWidth) << look.name.toStdString();
        EXPECT_EQ(look.body, QColor(c.body)) << look.name.toStdString();
    }
}

TEST(ConversationMessageStyle, WithoutAPaletteTheUsersCardIsDarkWithLightText)
{
    const auto user = ConversationMessageStyle::look(Kind::User, nullptr);
    // Fill and text colours depend on each other here: the white text needs this dark fill, while
    // the final card's fill is itself white.
    EXPECT_EQ(user.fill, QColor(0x183D3B));
    EXPECT_EQ(user.body, QColor(Qt::white));
    EXPECT_EQ(user.header, QColor(Qt::white));
    const auto final = ConversationMessageStyle::look(Kind::Final, nullptr);
    EXPECT_EQ(final.border, QColor(0xE77C43));
    EXPECT_EQ(final.fill, QColor(Qt::white));
    EXPECT_EQ(ConversationMessageStyle::look(Kind::Progress, nullptr).body, QColor(0x72817A));
}

TEST(ConversationMessageStyle, StorageKeysSeparateMessagesAndRenewProgressWithEachWorkToggle)
{
    const QVariant desktop = QVariantList{"desktop", "p1"};
    const QVariantMap progress{{"role", "assistant"}, {"phase", "commentary"}, {"itemId", "i1"}};
    const QVariantMap final{{"role", "assistant"}, {"phase", "final_answer"}, {"itemId", "i2"}};
    // Position and generation are both ints, so swapping them would still compile; the third
    // argument is the position, the fourth the generation.
    const auto key = [](const QVariant &conversation, const QVariantMap &message, int position, int generation) {
        return ConversationMessageStyle::storageKey(conversation, message, position, generation);
    };
    EXPECT_EQ(key(desktop, progress, 3, 0), key(desktop, progress, 9, 0)) << "the item id, not the position";
    // A new generation gives a progress card a new key, so a fold stored under the old one no
    // longer applies to it.
    EXPECT_NE(key(desktop, progress, 3, 0), key(desktop, progress, 3, 1));
    EXPECT_EQ(key(desktop, final, 3, 0), key(desktop, final, 3, 1)) << "only progress follows the generation";
    EXPECT_NE(key(desktop, progress, 3, 0), key(QVariantList{"desktop", "p2"}, progress, 3, 0));
    // This list also ends in p1, so the last element alone is not enough to identify a
    // conversation.
    EXPECT_NE(key(desktop, progress, 3, 0), key(QVariantList{"phone", "h", "p1"}, progress, 3, 0));

    // The first stable key wins; without one the position stands in.
    QVariantMap archived = progress;
    // The maps build on each other: history ends up with itemId i1, archive_item_id a1 and
    // history_key h1. Each added id must change the key although the earlier ones are still
    // present.
    archived.insert("archive_item_id", "a1");
    QVariantMap history = archived;
    history.insert("history_key", "h1");
    EXPECT_NE(key(desktop, archived, 3, 0), key(desktop, progress, 3, 0));
    EXPECT_NE(key(desktop, history, 3, 0), key(desktop, archived, 3, 0));
    const QVariantMap bare{{"role", "user"}, {"text", "Привет"}};
    // With no id to hold on to, a message that moves from position 3 to 4 loses the fold kept for
    // it.
    EXPECT_NE(key(desktop, bare, 3, 0), key(desktop, bare, 4, 0));
    // A position is not an item id of the same digits.
    EXPECT_NE(key(desktop, bare, 3, 0), key(desktop, QVariantMap{{"role", "user"}, {"itemId", "3"}}, 0, 0));
}

TEST(PageStorage, AFoldIsTrueOnlyForAStoredTrue)
{
    PageStorage storage;
    EXPECT_FALSE(storage.flag("k"));
    storage.setValue("k", true);
    EXPECT_TRUE(storage.flag("k"));
    storage.setValue("k", false);
    EXPECT_FALSE(storage.flag("k"));
    // QVariant's own toBool would turn the string "true" into true, so flag has to check the
    // stored type rather than convert.
    storage.setValue("k", "true");
    EXPECT_FALSE(storage.flag("k"));
    storage.setValue("", true);
    EXPECT_FALSE(storage.flag(""));
    // The same storage also keeps values that are not folds; 120.5 is exact in binary, so
    // comparing doubles for equality works.
    storage.setValue("list", 120.5);
    EXPECT_EQ(storage.value("list").toDouble(), 120.5);
}
