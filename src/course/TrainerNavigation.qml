import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Course
import Tessary.Studio

// The trainer's route: the name, "Мой маршрут", the eight lessons (a mark on those
// completed) and the memo library, then how far the learner has come. Shown as the fixed
// column or in the drawer; in the drawer every choice first closes it (`chosen`).
ColumnLayout {
    id: navigation

    required property TessaryShellState shellState
    property bool inDrawer: false
    signal chosen
    signal library

    readonly property var win: navigation.ApplicationWindow.window

    spacing: 0

    ColumnLayout {
        Layout.fillWidth: true
        Layout.margins: Theme.spacingL
        spacing: 2
        RowLayout {
            Layout.fillWidth: true
            spacing: Theme.spacingS
            MaterialIcon {
                name: "school"
                size: 26
                color: Theme.skinColor(navigation.win, Theme.orange)
            }
            Label {
                Layout.fillWidth: true
                text: "Тессари"
                font.pixelSize: Theme.fontLarge + 2
                font.weight: Font.Bold
                maximumLineCount: 1
                elide: Text.ElideRight
            }
        }
        Label {
            text: "ПРАКТИКА С CODEX"
            font.pixelSize: Theme.fontSmall - 1
            font.letterSpacing: 1.5
            color: Theme.skinColor(navigation.win, Theme.muted)
        }
    }

    ScrollView {
        Layout.fillWidth: true
        Layout.fillHeight: true
        contentWidth: availableWidth
        ColumnLayout {
            width: parent.width
            spacing: 2
            NavTile {
                position: -1
                iconName: "dashboard"
                title: "Мой маршрут"
                onActivated: navigation.choose(-1)
            }
            Repeater {
                model: navigation.shellState.lessons
                delegate: NavTile {
                    required property var modelData
                    position: modelData.position
                    iconName: modelData.icon
                    title: modelData.title
                    onActivated: navigation.choose(modelData.position)
                }
            }
            NavTile {
                objectName: "nav-library"
                position: -2
                iconName: "menu_book"
                title: "Памятки Codex"
                onActivated: {
                    if (navigation.inDrawer)
                        navigation.chosen()
                    navigation.library()
                }
            }
        }
    }

    ColumnLayout {
        Layout.fillWidth: true
        Layout.margins: Theme.spacingL
        spacing: Theme.spacingS
        Label {
            objectName: "completed-line"
            Layout.fillWidth: true
            text: navigation.shellState.completedLine
            font.pixelSize: Theme.fontSmall
            wrapMode: Text.Wrap
        }
        ProgressBar {
            Layout.fillWidth: true
            from: 0
            to: 8
            value: navigation.shellState.completedCount
            Accessible.name: navigation.shellState.completedLine
        }
        Label {
            text: "Офлайн · версия 0.1"
            font.pixelSize: Theme.fontSmall
            color: Theme.skinColor(navigation.win, Theme.muted)
        }
    }

    function choose(position) {
        if (navigation.inDrawer)
            navigation.chosen()
        navigation.shellState.select(position)
    }

    component NavTile: ItemDelegate {
        id: tile
        property int position
        property string iconName
        property string title
        readonly property bool completed: position >= 0 && navigation.shellState.completedLessons[position] === true
        signal activated

        objectName: "nav-" + position
        Layout.fillWidth: true
        Layout.leftMargin: Theme.spacingS
        Layout.rightMargin: Theme.spacingS
        implicitHeight: 44
        text: title
        highlighted: position === navigation.shellState.selected
        Accessible.name: title
        Accessible.description: completed ? "Занятие завершено" : ""
        onClicked: tile.activated()
        background: Rectangle {
            radius: 22
            color: tile.highlighted ? Theme.skinColor(navigation.win, Theme.lightGreen)
                                    : (tile.hovered ? Qt.rgba(0, 0, 0, 0.04) : "transparent")
        }
        contentItem: RowLayout {
            spacing: Theme.spacingM
            MaterialIcon {
                name: tile.iconName
                size: 20
                color: Theme.skinColor(navigation.win, Theme.ink)
            }
            Label {
                Layout.fillWidth: true
                text: tile.title
                font.weight: tile.highlighted ? Font.Bold : Font.Normal
                elide: Text.ElideRight
                Accessible.ignored: true
            }
            MaterialIcon {
                visible: tile.completed
                name: "check_circle"
                size: 18
                color: Theme.skinColor(navigation.win, Theme.ink)
            }
        }
    }
}
