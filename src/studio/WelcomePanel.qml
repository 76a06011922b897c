import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio

// What the dialog shows while the selected project has no messages yet: who does what,
// and the two ways to begin. A panel too low for all of it (the connection card and the
// error banner above it, a window 720 pixels high) sets it closer, with the two ways in
// right under the heading, so they never sit under the composer; the rest scrolls.
ScrollArea {
    id: welcome
    objectName: "welcome"

    required property ProjectSidebar sidebar
    property bool learningOffered: false

    // Only the space above and below the content changes with the form, never its width,
    // and the heading is measured at its full size: the form chosen never decides itself.
    readonly property int margin: compact ? Theme.spacingM : Theme.spacingXl
    readonly property bool compact: height > 0 && height < fullHeight
    // Measured once the texts have been laid out, not as a binding: a label asked for its
    // height inside a binding lays itself out there and then, and the change it announces
    // would re-enter the binding being evaluated.
    property real fullHeight: 0

    function measure() {
        fullHeight = fullHeading.implicitHeight + intro.implicitHeight + ways.implicitHeight + hint.implicitHeight
                     + 3 * Theme.spacingL + 2 * Theme.spacingXl
    }

    signal newProject

    contentHeight: column.implicitHeight + 2 * margin

    Label {
        id: fullHeading
        visible: false
        width: column.width
        text: heading.text
        font.pixelSize: Theme.fontHeadline
        font.weight: Font.Bold
        lineHeight: 1.2
        wrapMode: Text.Wrap
        onImplicitHeightChanged: Qt.callLater(welcome.measure)
    }
    Component.onCompleted: measure()
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: ScrollBar {}

    GridLayout {
        id: column
        x: Theme.spacingXl
        y: welcome.margin
        width: welcome.width - 2 * Theme.spacingXl
        columns: 1
        rowSpacing: welcome.compact ? Theme.spacingS : Theme.spacingL

        Label {
            id: heading
            Layout.row: 0
            Layout.fillWidth: true
            text: "Вы придумываете.\nПомощник разбирается с кодом."
            font.pixelSize: welcome.compact ? Theme.fontTitle : Theme.fontHeadline
            font.weight: Font.Bold
            lineHeight: 1.2
            wrapMode: Text.Wrap
        }
        Label {
            id: intro
            onImplicitHeightChanged: Qt.callLater(welcome.measure)
            Layout.row: welcome.compact ? 2 : 1
            Layout.fillWidth: true
            text: "Начните со своей идеи или выберите учебный проект. Здесь можно спрашивать, просить изменения и разбираться в результате вместе."
            color: Theme.skinColor(welcome.ApplicationWindow.window, Theme.muted)
            lineHeight: 1.4
            wrapMode: Text.Wrap
        }
        Flow {
            id: ways
            onImplicitHeightChanged: Qt.callLater(welcome.measure)
            Layout.row: welcome.compact ? 1 : 2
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
            id: hint
            onImplicitHeightChanged: Qt.callLater(welcome.measure)
            Layout.row: 3
            Layout.fillWidth: true
            text: "Нажимайте на схему сверху — она объясняет, кто что делает."
            font.pixelSize: Theme.fontSmall
            color: Theme.skinColor(welcome.ApplicationWindow.window, Theme.muted)
            wrapMode: Text.Wrap
        }
    }
}
