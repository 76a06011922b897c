import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Course
import Tessary.Studio

// The trainer's header: the way back to the studio, "Маршрут" while the navigation lives
// in a drawer, the title, the saving status when the window is wider than 600 pixels, and
// the menu of the progress and the application.
ToolBar {
    id: bar
    objectName: "trainer-header"

    required property TessaryShellState shellState
    property bool backOffered: false
    signal back
    signal route
    signal exportProgress
    signal importProgress
    signal about

    readonly property var win: bar.ApplicationWindow.window

    Accessible.name: "Тессари · практика с Codex"
    background: Rectangle {
        implicitHeight: 56
        color: Theme.skinColor(bar.win, Theme.paper)
        Rectangle {
            anchors.bottom: parent.bottom
            width: parent.width
            height: 1
            color: Theme.role(bar.win, "outlineVariant", "#CAC4D0")
        }
    }

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: Theme.spacingS
        anchors.rightMargin: Theme.spacingS
        spacing: Theme.spacingXs

        IconButton {
            objectName: "trainer-back"
            visible: bar.backOffered
            iconName: "arrow_back"
            hint: "Назад"
            onClicked: bar.back()
        }
        IconButton {
            objectName: "trainer-route"
            visible: !bar.shellState.wide
            iconName: "menu"
            hint: "Маршрут"
            onClicked: bar.route()
        }
        Label {
            objectName: "trainer-heading"
            Layout.fillWidth: true
            Layout.leftMargin: Theme.spacingS
            text: bar.shellState.heading
            font.pixelSize: Theme.fontTitle
            font.weight: Font.Bold
            elide: Text.ElideRight
            Accessible.role: Accessible.Heading
        }
        Label {
            objectName: "saving-status"
            visible: bar.shellState.statusShown
            text: bar.shellState.savingStatus
            font.pixelSize: Theme.fontSmall
            color: bar.shellState.error !== "" ? Theme.role(bar.win, "error", "#B3261E")
                                               : Theme.skinColor(bar.win, Theme.muted)
        }
        IconButton {
            id: menuButton
            objectName: "trainer-menu"
            iconName: "more_vert"
            hint: "Прогресс и приложение"
            onClicked: menu.open()
            Menu {
                id: menu
                y: menuButton.height
                MenuItem {
                    readonly property string value: "export"
                    text: "Экспорт прогресса"
                    onTriggered: bar.exportProgress()
                }
                MenuItem {
                    readonly property string value: "import"
                    text: "Импорт прогресса"
                    onTriggered: bar.importProgress()
                }
                MenuItem {
                    readonly property string value: "about"
                    text: "О приложении"
                    onTriggered: bar.about()
                }
            }
        }
    }
}
