import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio
import Tessary.Console

// What Codex asks of the person, as a sheet from the bottom: each request with its reason
// and command, answered with "Разрешить" or "Отказать"; a question of the agent is only
// listed, since the console cannot answer it.
Drawer {
    id: sheet
    objectName: "phone-request-sheet"

    property PhoneScreen screen: null
    readonly property color mutedColour: Theme.skinColor(sheet.ApplicationWindow.window, Theme.muted)

    edge: Qt.BottomEdge
    modal: true
    width: ApplicationWindow.window ? ApplicationWindow.window.width : 0
    height: Math.min(column.implicitHeight + 2 * Theme.spacingL,
                     (ApplicationWindow.window ? ApplicationWindow.window.height : 600) * 0.8)

    function answer(id, decision) {
        sheet.close()
        sheet.screen.controls.answer(id, decision)
    }

    ScrollView {
        id: scroll
        anchors.fill: parent
        contentWidth: availableWidth

        ColumnLayout {
            id: column
            width: Math.min(scroll.availableWidth - 2 * Theme.spacingL, 720)
            x: (scroll.availableWidth - width) / 2
            y: Theme.spacingL
            spacing: Theme.spacingL

            Repeater {
                model: sheet.screen ? sheet.screen.requests : []
                delegate: ColumnLayout {
                    required property var modelData
                    Layout.fillWidth: true
                    spacing: Theme.spacingXs
                    Label {
                        Layout.fillWidth: true
                        text: modelData.title
                        font.weight: Font.Medium
                        wrapMode: Text.Wrap
                    }
                    SelectableText {
                        Layout.fillWidth: true
                        visible: modelData.command !== ""
                        text: modelData.command
                        font.family: "monospace"
                        color: sheet.mutedColour
                    }
                    RowLayout {
                        visible: modelData.answerable
                        spacing: Theme.spacingS
                        FilledButton {
                            text: "Разрешить"
                            Accessible.name: text
                            onClicked: sheet.answer(modelData.id, "accept")
                        }
                        Button {
                            text: "Отказать"
                            flat: true
                            Accessible.name: text
                            onClicked: sheet.answer(modelData.id, "decline")
                        }
                    }
                }
            }
        }
    }
}
