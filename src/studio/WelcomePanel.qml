import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tessary.Studio

// What the dialog shows while the selected project has no messages yet: who does what,
// and the two ways to begin.
Flickable {
    id: welcome
    objectName: "welcome"

    required property ProjectSidebar sidebar
    property bool learningOffered: false

    signal newProject

    contentHeight: column.implicitHeight + 2 * Theme.spacingXl
    clip: true
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: ScrollBar {}

    ColumnLayout {
        id: column
        x: Theme.spacingXl
        y: Theme.spacingXl
        width: welcome.width - 2 * Theme.spacingXl
        spacing: Theme.spacingL

        Label {
            Layout.fillWidth: true
            text: "Вы придумываете.\nПомощник разбирается с кодом."
            font.pixelSize: Theme.fontHeadline
            font.weight: Font.Bold
            lineHeight: 1.2
            wrapMode: Text.Wrap
        }
        Label {
            Layout.fillWidth: true
            text: "Начните со своей идеи или выберите учебный проект. Здесь можно спрашивать, просить изменения и разбираться в результате вместе."
            color: Theme.skinColor(welcome.ApplicationWindow.window, Theme.muted)
            lineHeight: 1.4
            wrapMode: Text.Wrap
        }
        Flow {
            Layout.fillWidth: true
            spacing: 0
            ActionButton {
                visible: welcome.learningOffered
                text: "Выбрать учебный проект"
                iconName: "explore"
                onPressed: welcome.sidebar.chooseLearning()
            }
            ActionButton {
                objectName: "welcome-own-idea"
                text: "У меня своя идея"
                iconName: "add"
                enabled: welcome.sidebar.welcomeNewEnabled
                onPressed: welcome.newProject()
            }
        }
        Label {
            Layout.fillWidth: true
            text: "Нажимайте на схему сверху — она объясняет, кто что делает."
            font.pixelSize: Theme.fontSmall
            color: Theme.skinColor(welcome.ApplicationWindow.window, Theme.muted)
            wrapMode: Text.Wrap
        }
    }
}
