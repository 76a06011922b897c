import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tessary.Studio

// The studio's window. Its hub (projects, conversation, course) fills this shell; the
// hub's state comes from `app` (CoachApp) and its `home`.
AppearanceApp {
    id: window
    objectName: "studio"

    property CoachApp app
    property string courseVersion
    property int lessonCount: 0
    property bool activationPending: false

    title: app ? app.title : "Тессари · ваши идеи с Codex"
    baseTheme: Theme.material3(Theme.courseFont)

    // The hub decides its form from the window's width.
    Binding {
        target: window.app ? window.app.home : null
        property: "width"
        value: window.width
    }

    Panel {
        anchors.centerIn: parent
        width: Math.min(640, parent.width - 48)
        fill: Theme.paper
        padding: 28
        contentItem: SectionTitle {
            title: "Тессари"
            subtitle: "Курс " + window.courseVersion + ": занятий — " + window.lessonCount + "."
        }
    }
}
