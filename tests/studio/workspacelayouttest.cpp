// The panes of a conversation screen: the layout's state and operations, and where the
// panes go at a given width, what the dividers store and what the pane buttons say.
#include "studio/workspacearrangement.h"
#include "studio/workspacelayout.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

using namespace tessary;

namespace {

// The key is a list of two texts. Work states are looked up by the list's value, so an equal list
// built elsewhere finds the same state.
const QVariant kStudioKey = QVariantList{"desktop", "p1"};

// The three switches of a layout as a case wants them. They serve both as a starting state for
// `bring` and as the expected result of a sequence of toggles.
struct Flags
{
    bool navigationCollapsed = false;
    // False here means the project pane is shown, while a new layout starts with it collapsed. A
    // case with all flags false therefore needs one `toggleSecondary` to get there.
    bool secondaryCollapsed = false;
    bool focused = false;
};

// A layout brought into the given flags through its own operations.
void bring(WorkspaceLayout &layout, Flags flags)
{
    // Each toggle runs only where the flag differs, since the layout is changed through toggles
    // rather than setters. This counts on a layout that is not in focus mode, such as a new one,
    // because there a pane toggle simply flips its pane.
    if (layout.navigationCollapsed() != flags.navigationCollapsed)
        layout.toggleNavigation();
    if (layout.secondaryCollapsed() != flags.secondaryCollapsed)
        layout.toggleSecondary();
    // Focus has to come last: a pane toggle made in focus mode leaves that mode and shows its
    // pane, which would undo both the focus and a wanted collapse.
    if (layout.focused() != flags.focused)
        layout.toggleFocus();
}

} // namespace

TEST(WorkspaceLayout, StartsWithTheChatListShownAndTheProjectPaneHidden)
{
    WorkspaceLayout layout;
    EXPECT_EQ(layout.navigationWidth(), 240);
    EXPECT_EQ(layout.secondaryWidth(), 260);
    EXPECT_FALSE(layout.navigationCollapsed());
    EXPECT_TRUE(layout.secondaryCollapsed());
    EXPECT_FALSE(layout.focused());
    // A conversation never toggled has no stored state and reads as unfolded, generation 0.
    EXPECT_EQ(layout.workFor(kStudioKey), (QVariantMap{{"collapsed", false}, {"generation", 0}}));
}

// Each case plays button presses on a new layout and compares all three flags, so a toggle that
// disturbs a flag other than its own is caught too.
TEST(WorkspaceLayout, PaneTogglesLeaveFocusModeAndShowTheirPane)
{
    struct Case
    {
        const char *name;
        std::function<void(WorkspaceLayout &)> steps;
        Flags expected;
    };
    // Expected flags count from the starting state of chat list shown, project pane collapsed, no
    // focus. For example, folding the list and entering focus gives true, true, true; pressing the
    // list button then clears the focus and the list's collapse but leaves the project pane
    // collapsed: false, true, false.
    const std::vector<Case> cases = {
        {"chat list folds and unfolds", [](WorkspaceLayout &l) { l.toggleNavigation(); }, {true, true, false}},
        {"twice is back", [](WorkspaceLayout &l) { l.toggleNavigation(); l.toggleNavigation(); }, {false, true, false}},
        {"project pane unfolds", [](WorkspaceLayout &l) { l.toggleSecondary(); }, {false, false, false}},
        {"focus keeps the pane flags", [](WorkspaceLayout &l) { l.toggleNavigation(); l.toggleFocus(); },
         {true, true, true}},
        {"chat list button leaves focus and shows the list",
         [](WorkspaceLayout &l) { l.toggleNavigation(); l.toggleFocus(); l.toggleNavigation(); }, {false, true, false}},
        {"project button leaves focus and shows a pane collapsed before",
         [](WorkspaceLayout &l) { l.toggleFocus(); l.toggleSecondary(); }, {false, false, false}},
        {"focus button leaves focus with the flags as they were",
         [](WorkspaceLayout &l) { l.toggleSecondary(); l.toggleFocus(); l.toggleFocus(); }, {false, false, false}},
    };
    for (const Case &c : cases) {
        WorkspaceLayout layout;
        c.steps(layout);
        EXPECT_EQ(layout.navigationCollapsed(), c.expected.navigationCollapsed) << c.name;
        EXPECT_EQ(layout.secondaryCollapsed(), c.expected.secondaryCollapsed) << c.name;
        EXPECT_EQ(layout.focused(), c.expected.focused) << c.name;
    }
}

TEST(WorkspaceLayout, WidthsAreStoredWithinTwoHundredAndThreeHundredEighty)
{
    // Both bounds are allowed values themselves, and a width even half a pixel outside lands on
    // the bound: 199.5 becomes 200 and 380.5 becomes 380.
    const std::vector<std::pair<qreal, qreal>> cases = {
        {100, 200}, {199.5, 200}, {200, 200}, {250, 250}, {380, 380}, {380.5, 380}, {1000, 380}};
    for (const auto &[given, stored] : cases) {
        WorkspaceLayout layout;
        layout.resizeNavigation(given);
        layout.resizeSecondary(given);
        EXPECT_EQ(layout.navigationWidth(), stored) << given;
        EXPECT_EQ(layout.secondaryWidth(), stored) << given;
    }
    WorkspaceLayout layout;
    // NaN compares false with both bounds, so a range check alone may not stop it. It has to be
    // ignored and the former width, here the default 240, kept.
    layout.resizeNavigation(std::numeric_limits<qreal>::quiet_NaN());
    EXPECT_EQ(layout.navigationWidth(), 240);
}

TEST(WorkspaceLayout, EachChangeNotifiesOnceAndNoChangeNotifiesNothing)
{
    WorkspaceLayout layout;
    QSignalSpy spy(&layout, &WorkspaceLayout::changed);
    // Focus is entered first on purpose: the chat list press after it leaves focus mode, and that
    // still counts as one change. With the project pane, the work state and the two widths, six
    // operations give six signals.
    layout.toggleFocus();
    layout.toggleNavigation();
    layout.toggleSecondary();
    layout.toggleWork(kStudioKey);
    layout.resizeNavigation(300);
    layout.resizeSecondary(300);
    EXPECT_EQ(spy.count(), 6);
    // Only one of these three resizes changes anything. 300 is already stored, 1000 is cut to 380
    // and notifies, and the following 380 equals the stored value, so the count goes from 6 to 7.
    // The comparison is thus made with the width after limiting, not with the one asked for.
    layout.resizeNavigation(300);
    layout.resizeSecondary(1000);
    layout.resizeSecondary(380);
    EXPECT_EQ(spy.count(), 7);
}

TEST(WorkspaceLayout, WorkStatesAreKeptPerConversationByValue)
{
    WorkspaceLayout layout;
    layout.toggleWork(QVariantList{"desktop", "p1"});
    EXPECT_EQ(layout.work(QVariantList{"desktop", "p1"}).collapsed, true);
    EXPECT_EQ(layout.work(QVariantList{"desktop", "p1"}).generation, 1);
    // Another project, the console's key for the same project, and a number for a text.
    EXPECT_EQ(layout.work(QVariantList{"desktop", "p2"}).generation, 0);
    EXPECT_EQ(layout.work(QVariantList{"phone", "h1", "p1"}).generation, 0);
    // The number 7 and the text "7" are different keys, so toggling one must leave the other at
    // generation 0.
    layout.toggleWork(QVariantList{"desktop", 7});
    EXPECT_EQ(layout.work(QVariantList{"desktop", "7"}).generation, 0);
    EXPECT_EQ(layout.work(QVariantList{"desktop", 7}).generation, 1);

    // Twice unfolds again, but every progress card starts afresh under a new generation.
    layout.toggleWork(QVariantList{"desktop", "p1"});
    EXPECT_EQ(layout.workFor(QVariantList{"desktop", "p1"}), (QVariantMap{{"collapsed", false}, {"generation", 2}}));
    // Two entries, for "p1" and for the number 7: asking for the state of an unknown key must not
    // store one.
    EXPECT_EQ(layout.workStates().size(), 2);
}

// A message counts as work only when its role is the assistant's and its phase is one of two known
// values. A missing, null or unknown phase, or a missing role, makes it an ordinary message.
TEST(WorkspaceLayout, OnlyTheAssistantsCommentaryAndIntermediateAnswersAreWork)
{
    struct Case
    {
        QVariantMap message;
        bool work;
    };
    const std::vector<Case> cases = {
        {{{"role", "assistant"}, {"phase", "commentary"}}, true},
        {{{"role", "assistant"}, {"phase", "partial_answer"}}, true},
        {{{"role", "assistant"}, {"phase", "final_answer"}}, false},
        {{{"role", "assistant"}}, false},
        {{{"role", "assistant"}, {"phase", QVariant()}}, false},
        {{{"role", "assistant"}, {"phase", "review"}}, false},
        {{{"role", "user"}, {"phase", "commentary"}}, false},
        {{{"phase", "commentary"}}, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(WorkspaceLayout::isPublicWorkMessage(c.message), c.work) << c.message.value("role").toString().toStdString()
                                                                           << " " << c.message.value("phase").toString().toStdString();
    // One work message is enough for the whole list. These two checks pick the partial and the
    // final answer from the table by position, so the order of its first three rows matters.
    EXPECT_TRUE(WorkspaceLayout::hasPublicWork({QVariantMap{{"role", "user"}}, cases.at(1).message}));
    EXPECT_FALSE(WorkspaceLayout::hasPublicWork({QVariantMap{{"role", "user"}}, cases.at(2).message}));
}

// Checks how a row is shared out. The chat list gets its width first, the project pane takes what
// is left beside the dialog's 420, and the dialog receives the remainder. Each shown pane also
// costs 14 pixels for its divider.
TEST(WorkspaceArrangement, PanesAndWidthsFollowTheRowWidth)
{
    struct Case
    {
        qreal width;
        Flags flags;
        // The widths stored in the layout, as opposed to the widths the arrangement gives below
        // after fitting them to the row.
        qreal navigationPreferred;
        qreal secondaryPreferred;
        bool navigationShown;
        bool projectShown;
        // Pane widths are reported even for a hidden pane, so these two do not always add up with
        // the dialog to the row's width.
        qreal navigation;
        qreal project;
        qreal dialog;
    };
    // With both panes at 900, the project pane gets 900 - 28 - 420 - 240 = 212 of its preferred
    // 260. A collapsed project pane still reports that 212, though the dialog then has 900 - 14 -
    // 240 = 646. A collapsed chat list takes nothing from the project pane, which keeps its 260.
    const std::vector<Case> cases = {
        // Both panes at 900: the dialog keeps its 420.
        {900, {false, false, false}, 240, 260, true, true, 240, 212, 420},
        {900, {false, true, false}, 240, 260, true, false, 240, 212, 646},
        {900, {true, false, false}, 240, 260, false, true, 240, 260, 626},
        {900, {false, false, true}, 240, 260, false, false, 240, 260, 900},
        {1200, {false, false, false}, 240, 260, true, true, 240, 260, 672},
        {1200, {false, false, false}, 380, 380, true, true, 380, 372, 420},
        {1200, {false, true, false}, 380, 380, true, false, 380, 372, 806},
        {2000, {false, false, false}, 380, 380, true, true, 380, 380, 1212},
        {2000, {false, false, true}, 380, 380, false, false, 380, 380, 2000},
        // A screen that calls 800 pixels wide: each pane still keeps 200, the dialog gets
        // the rest.
        {800, {false, false, false}, 240, 260, true, true, 200, 200, 372},
        {899, {false, false, false}, 240, 260, false, false, 240, 260, 899},
    };
    for (const Case &c : cases) {
        WorkspaceLayout layout;
        bring(layout, c.flags);
        layout.resizeNavigation(c.navigationPreferred);
        layout.resizeSecondary(c.secondaryPreferred);
        WorkspaceArrangement arrangement;
        arrangement.setLayout(&layout);
        arrangement.setAvailableWidth(c.width);
        // The arrangement is told whether the row is wide and does not derive it from the width.
        // That lets the 800 case be laid out with panes, while 899 falls below the threshold and
        // shows none.
        arrangement.setWide(c.width >= WorkspaceArrangement::kWideFrom || c.width == 800);
        arrangement.setHasProject(true);
        const std::string name = std::to_string(int(c.width)) + " collapsed " + std::to_string(c.flags.navigationCollapsed)
                                 + std::to_string(c.flags.secondaryCollapsed) + " focus " + std::to_string(c.flags.focused)
                                 + " preferred " + std::to_string(int(c.navigationPreferred));
        EXPECT_EQ(arrangement.navigationShown(), c.navigationShown) << name;
        EXPECT_EQ(arrangement.projectShown(), c.projectShown) << name;
        EXPECT_EQ(arrangement.navigationWidth(), c.navigation) << name;
        EXPECT_EQ(arrangement.projectWidth(), c.project) << name;
        EXPECT_EQ(arrangement.dialogWidth(), c.dialog) << name;
    }
}

TEST(WorkspaceArrangement, NoSidePaneBelowNineHundredWhateverTheFlags)
{
    WorkspaceLayout layout;
    // Expands the project pane, so both flags ask for a shown pane and only the narrow row can be
    // what hides them.
    layout.toggleSecondary();
    WorkspaceArrangement arrangement;
    arrangement.setLayout(&layout);
    arrangement.setHasProject(true);
    arrangement.setAvailableWidth(899);
    arrangement.setWide(false);
    EXPECT_FALSE(arrangement.navigationShown());
    EXPECT_FALSE(arrangement.projectShown());
    EXPECT_EQ(arrangement.dialogWidth(), 899);
    // And a screen without a project pane shows none even when it is expanded.
    arrangement.setAvailableWidth(1200);
    arrangement.setWide(true);
    arrangement.setHasProject(false);
    EXPECT_TRUE(arrangement.navigationShown());
    EXPECT_FALSE(arrangement.projectShown());
}

// Drags go through the arrangement but are checked in the layout, because the stored width is what
// has to stay within the limits.
TEST(WorkspaceArrangement, DividerDragsStopAtTheLimitAndAtTwoHundred)
{
    struct Case
    {
        const char *name;
        qreal width;
        bool project;      // the project pane shows
        bool navigation;   // the drag is on the chat-list divider, else on the project divider
        qreal preferred;   // the stored width before the drag
        // Moves in pixels, positive to the right, applied one after another. The same move has
        // opposite effects on the two sides: right widens the chat list but narrows the project
        // pane.
        std::vector<qreal> deltas;
        qreal stored;
    };
    // The chat list's limit counts the project pane at its least width of 200: at 900 that is 900
    // - 28 - 420 - 200 = 252. A stored 380 is therefore shown as 252, and a drag of -24 gives 228;
    // counting from 380 would leave the divider standing still at first.
    const std::vector<Case> cases = {
        {"chat list Left", 1200, true, true, 240, {-24}, 216},
        {"chat list Left then Right", 1200, true, true, 240, {-24, 24}, 240},
        {"chat list never below 200", 1200, true, true, 240, {-24, -24, -24}, 200},
        {"chat list stops at its limit", 900, true, true, 240, {100}, 252},
        {"chat list stops at 380", 1400, false, true, 240, {100, 100}, 380},
        {"a chat list wider than its limit starts from the limit", 900, true, true, 380, {-24}, 228},
        {"project Left widens", 1200, true, false, 260, {-24}, 284},
        {"project Right narrows", 1200, true, false, 260, {24}, 236},
        {"project never below 200", 1200, true, false, 260, {100}, 200},
        {"project stops at its limit", 900, true, false, 212, {-100}, 212},
    };
    for (const Case &c : cases) {
        WorkspaceLayout layout;
        bring(layout, {false, !c.project, false});
        WorkspaceArrangement arrangement;
        arrangement.setLayout(&layout);
        arrangement.setAvailableWidth(c.width);
        arrangement.setWide(true);
        arrangement.setHasProject(true);
        // Only the dragged pane gets the case's width; the other keeps its default, which enters
        // the limit. With the chat list at 240 in a row of 900, the project pane cannot pass 212.
        if (c.navigation)
            layout.resizeNavigation(c.preferred);
        else
            layout.resizeSecondary(c.preferred);
        for (qreal delta : c.deltas) {
            if (c.navigation)
                arrangement.dragNavigation(delta);
            else
                arrangement.dragProject(delta);
        }
        EXPECT_EQ(c.navigation ? layout.navigationWidth() : layout.secondaryWidth(), c.stored) << c.name;
    }
    // Home or a double tap: back to the defaults.
    WorkspaceLayout layout;
    WorkspaceArrangement arrangement;
    arrangement.setLayout(&layout);
    layout.resizeNavigation(300);
    layout.resizeSecondary(300);
    arrangement.resetNavigation();
    arrangement.resetProject();
    EXPECT_EQ(layout.navigationWidth(), 240);
    EXPECT_EQ(layout.secondaryWidth(), 260);
}

// Hints and icons describe what a press would do now, so they depend on whether a pane is visible
// and not just on its collapsed flag.
TEST(WorkspaceArrangement, PaneButtonsSayWhatTheyWillDo)
{
    struct Case
    {
        const char *name;
        bool wide;
        Flags flags;
        const char *navigationHint;
        const char *navigationIcon;
        const char *projectHint;
        const char *projectIcon;
        const char *focusHint;
    };
    // In focus mode both flags say shown, yet the buttons offer to unfold, because focus hides the
    // panes. In a narrow row the chat list button merely names the list, and the project button
    // offers to unfold although its flag is already open.
    const std::vector<Case> cases = {
        {"wide, both shown", true, {false, false, false}, "Свернуть список чатов", "chevron_left",
         "Свернуть сведения о проекте", "chevron_right", "Развернуть диалог"},
        {"wide, both collapsed", true, {true, true, false}, "Развернуть список чатов", "view_sidebar",
         "Развернуть сведения о проекте", "info_outline", "Развернуть диалог"},
        {"wide, focus", true, {false, false, true}, "Развернуть список чатов", "view_sidebar",
         "Развернуть сведения о проекте", "info_outline", "Вернуть обычный вид"},
        {"narrow", false, {false, false, false}, "Список чатов", "view_sidebar", "Развернуть сведения о проекте",
         "info_outline", "Развернуть диалог"},
    };
    for (const Case &c : cases) {
        WorkspaceLayout layout;
        bring(layout, c.flags);
        WorkspaceArrangement arrangement;
        arrangement.setLayout(&layout);
        arrangement.setAvailableWidth(c.wide ? 1200 : 600);
        arrangement.setWide(c.wide);
        arrangement.setHasProject(true);
        EXPECT_EQ(arrangement.navigationHint(), QString::fromUtf8(c.navigationHint)) << c.name;
        EXPECT_EQ(arrangement.navigationIcon(), QString::fromUtf8(c.navigationIcon)) << c.name;
        EXPECT_EQ(arrangement.projectHint(), QString::fromUtf8(c.projectHint)) << c.name;
        EXPECT_EQ(arrangement.projectIcon(), QString::fromUtf8(c.projectIcon)) << c.name;
        EXPECT_EQ(arrangement.focusHint(), QString::fromUtf8(c.focusHint)) << c.name;
    }
}

// The same press takes one of two routes. In a narrow row it only emits a request for the screen
// to answer and leaves the layout untouched; in a wide row it toggles the pane in the layout.
TEST(WorkspaceArrangement, NarrowPaneButtonsAskTheScreenInsteadOfFoldingPanes)
{
    WorkspaceLayout layout;
    WorkspaceArrangement arrangement;
    arrangement.setLayout(&layout);
    QSignalSpy navigation(&arrangement, &WorkspaceArrangement::navigationRequested);
    QSignalSpy project(&arrangement, &WorkspaceArrangement::projectRequested);
    QSignalSpy changed(&layout, &WorkspaceLayout::changed);
    arrangement.setWide(false);
    arrangement.pressNavigation();
    arrangement.pressProject();
    EXPECT_EQ(navigation.count(), 1);
    EXPECT_EQ(project.count(), 1);
    EXPECT_EQ(changed.count(), 0);

    arrangement.setWide(true);
    arrangement.pressNavigation();
    arrangement.pressProject();
    // Still 1 from the narrow press: a wide press must not also send the request. The flags below
    // are the starting ones flipped, the chat list now folded and the project pane open.
    EXPECT_EQ(navigation.count(), 1);
    EXPECT_TRUE(layout.navigationCollapsed());
    EXPECT_FALSE(layout.secondaryCollapsed());
}
