// The conversation pieces inside a real window shell, offscreen: the keys screens and
// their tests find the parts by, hidden panes that keep their content, the work toggle's
// presence and a card's fold under its storage key.
#include "quickitems.h"
#include "runsync.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>
#include <gtest/gtest.h>
#include <memory>

// The QML module is linked in as a static plugin, and this reference keeps its type registration
// in the test binary. Without it, the import of Tessary.Studio in kWindow would not resolve and
// create() would return null.
Q_IMPORT_QML_PLUGIN(Tessary_StudioPlugin)

using tessary::test::spinUntil;

namespace {

// Two keys tie this scene to the tests. The toggle and the card's workCollapsed binding use the
// same list, "desktop" with "p1", so one toggleWork call with that list moves both. The card
// starts on storage key "k1". hasWork stays false throughout, which leaves a fold as the only
// thing that can show the toggle.
const QByteArray kWindow = R"(
import QtQuick
import Tessary.Studio
AppearanceApp {
    width: 1200
    height: 700
    WorkspaceLayout { id: workspace; objectName: "layout" }
    PageStorage { id: storage; objectName: "storage" }
    WorkspacePanels {
        anchors.fill: parent
        layout: workspace
        navigation: Item { objectName: "chat-list" }
        dialog: Column {
            width: 600
            ConversationWorkToggle {
                objectName: "work"
                layout: workspace
                conversationKey: ["desktop", "p1"]
                hasWork: false
            }
            ConversationMessageCard {
                width: 600
                text: "Читаю файлы"
                phase: "commentary"
                workCollapsed: workspace.workStates && workspace.workFor(["desktop", "p1"]).collapsed
                storageKey: "k1"
                pageStorage: storage
            }
        }
        project: Item { objectName: "project-details" }
    }
}
)";

// Each test builds its own window, so folds and pane states never carry over from one test to the
// next. The engine is declared before the window and is therefore destroyed after it, since QML
// objects must not outlive their engine.
class PiecesWindow
{
public:
    PiecesWindow()
    {
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        QQmlComponent component(&engine);
        // The scene comes from the string, so no file has to exist at this URL; it only serves as
        // the base for relative references and in error messages.
        component.setData(kWindow, QUrl::fromLocalFile(QStringLiteral("/pieces/PiecesWindow.qml")));
        // The caller owns what create() returns, hence the unique_ptr. The cast gives null when
        // loading fails. A constructor cannot stop the test, so it records the error text and
        // leaves each test to assert the window before using it.
        window.reset(qobject_cast<QQuickWindow *>(component.create()));
        if (!window)
            ADD_FAILURE() << component.errorString().toStdString();
    }

    // A miss is recorded as a failure but does not end the test, and null is returned. Check the
    // result before using it when the part may be absent.
    QQuickItem *item(const char *name) const
    {
        QQuickItem *found = tessary::test::findItem(window->contentItem(), QString::fromLatin1(name));
        if (!found)
            ADD_FAILURE() << "no item " << name;
        return found;
    }
    // Layout and storage are looked up through the QObject tree by objectName, while item() starts
    // from the window's content item. A miss here gives null without recording a failure.
    QObject *object(const char *name) const { return window->findChild<QObject *>(QString::fromLatin1(name)); }

    QQmlEngine engine;
    std::unique_ptr<QQuickWindow> window;
};

} // namespace

TEST(ConversationPieces, ThePartsCarryTheirKeysAndHiddenPanesKeepTheirContent)
{
    PiecesWindow pieces;
    ASSERT_TRUE(pieces.window);
    for (const char *key : {"navigation-pane", "navigation-shell", "navigation-resize", "dialog-surface", "dialog-flex",
                            "project-resize", "project-pane", "project-shell", "toggle-all-work",
                            "toggle-progress-text", "message-progress-card"})
        EXPECT_TRUE(pieces.item(key)) << key;
    // The screen's content sits in its shell; the project pane starts hidden but is there.
    EXPECT_EQ(pieces.item("chat-list")->parentItem(), pieces.item("navigation-shell"));
    EXPECT_EQ(pieces.item("project-details")->parentItem(), pieces.item("project-shell"));
    EXPECT_TRUE(pieces.item("navigation-pane")->isVisible());
    EXPECT_FALSE(pieces.item("project-pane")->isVisible());
    EXPECT_FALSE(pieces.item("project-resize")->isVisible());
    // The width is polled for up to three seconds instead of being read once, so the test does not
    // depend on the pane having its final width right after creation.
    EXPECT_TRUE(spinUntil([&] { return pieces.item("navigation-pane")->width() == 240; }, 3000));

    QObject *layout = pieces.object("layout");
    ASSERT_TRUE(layout);
    // The method is called by name through the meta-object, so renaming it in the layout breaks
    // this test at run time and not at compile time.
    QMetaObject::invokeMethod(layout, "toggleSecondary");
    EXPECT_TRUE(spinUntil([&] { return pieces.item("project-pane")->width() == 260; }, 3000));
    EXPECT_TRUE(pieces.item("project-pane")->isVisible());
    // Focus hides both side panes, including the project pane opened just before. The checks
    // follow without polling, so the visibility must change within the call itself.
    QMetaObject::invokeMethod(layout, "toggleFocus");
    EXPECT_FALSE(pieces.item("navigation-pane")->isVisible());
    EXPECT_FALSE(pieces.item("project-pane")->isVisible());
    // Hidden, not gone.
    EXPECT_EQ(pieces.item("chat-list")->parentItem(), pieces.item("navigation-shell"));
}

TEST(ConversationPieces, TheWorkToggleShowsOnlyWithWorkOrWhileWorkIsFolded)
{
    // This must equal the conversationKey written in kWindow. It is wrapped in a QVariant because
    // invokeMethod matches the argument's type against the method's signature.
    const QVariant kConversation = QVariantList{"desktop", "p1"};
    PiecesWindow pieces;
    ASSERT_TRUE(pieces.window);
    QQuickItem *work = pieces.item("work");
    EXPECT_FALSE(work->isVisible());
    // Folding is enough to bring up the toggle even though hasWork is false; otherwise folded work
    // could not be unfolded from here.
    QMetaObject::invokeMethod(pieces.object("layout"), "toggleWork", Q_ARG(QVariant, kConversation));
    EXPECT_TRUE(work->isVisible());
    EXPECT_EQ(pieces.item("toggle-all-work")->property("text").toString(), "Развернуть весь ход работы");
    // The folded work hides the progress card.
    EXPECT_FALSE(pieces.item("message-progress-card")->isVisible());
    // The same call with the same key undoes the fold, and with no work left to show the toggle
    // goes away again.
    QMetaObject::invokeMethod(pieces.object("layout"), "toggleWork", Q_ARG(QVariant, kConversation));
    EXPECT_FALSE(work->isVisible());
}

TEST(ConversationPieces, ACardReadsItsFoldBackUnderItsKey)
{
    PiecesWindow pieces;
    ASSERT_TRUE(pieces.window);
    QQuickItem *card = pieces.item("message-progress-card");
    QObject *storage = pieces.object("storage");
    ASSERT_TRUE(card && storage);
    QMetaObject::invokeMethod(card, "toggleProgress");
    EXPECT_TRUE(card->property("progressCollapsed").toBool());
    bool kept = false;
    // If the call by name fails, kept stays false and the next check catches it. A true value
    // shows that the fold reached the storage under "k1" and not just the card's own property.
    QMetaObject::invokeMethod(storage, "flag", Q_RETURN_ARG(bool, kept), Q_ARG(QString, "k1"));
    EXPECT_TRUE(kept);
    EXPECT_EQ(pieces.item("toggle-progress-text")->property("text").toString(), "Развернуть");

    // Another key (a new work generation) starts unfolded; the old key keeps its fold.
    card->setProperty("storageKey", "k2");
    EXPECT_FALSE(card->property("progressCollapsed").toBool());
    card->setProperty("storageKey", "k1");
    EXPECT_TRUE(card->property("progressCollapsed").toBool());
    card->setProperty("storageKey", "");
    EXPECT_FALSE(card->property("progressCollapsed").toBool());
}
