import QtQuick
import QtQuick.Controls
import Tessary.Course
import Tessary.Studio

// The course trainer as a full-window page over the studio, in the studio's appearance:
// the palette chosen there applies here too; without one, the studio's base look is the
// trainer's own (ink on paper, the course's type). Its home screen is the trainer shell.
Page {
    id: app

    required property var course
    required property QtObject progress
    // The window's title while the trainer is shown.
    readonly property string windowTitle: "Тессари · практика с Codex"
    readonly property var win: app.ApplicationWindow.window

    objectName: "trainer"
    padding: 0
    Material.background: Theme.skinColor(win, Theme.paper)
    background: Rectangle {
        color: Theme.skinColor(app.win, Theme.paper)
    }

    TessaryShell {
        anchors.fill: parent
        course: app.course
        progress: app.progress
        backOffered: app.StackView.view !== null && app.StackView.index > 0
        onBack: app.StackView.view.pop()
    }
}
