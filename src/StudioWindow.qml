import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tessary.Studio

// The studio's window. Its hub (projects, conversation, course) fills this shell.
AppearanceApp {
    id: window
    objectName: "studio"

    property string courseVersion
    property int lessonCount: 0
    property bool activationPending: false

    title: "Тессари · ваши идеи с Codex"
    baseTheme: Theme.material3(Theme.courseFont)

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
