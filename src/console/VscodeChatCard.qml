import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio

// One chat of the VS Code chat list: its name, whether it is archived, its last message,
// how its last recorded turn ended and when it changed. Pressing it (or Enter) opens the
// chat's whole history.
ItemDelegate {
    id: card

    // A card of VscodeChats.chats: "name", "archivedText", "lastText", "statusText", "timeText".
    required property var chat

    readonly property var window: card.ApplicationWindow.window
    readonly property color mutedColour: Theme.paletteRole(window, "muted")
    readonly property string shownName: chat.name !== "" ? chat.name : (chat.lastText !== "" ? chat.lastText : "Чат VS Code")

    padding: Theme.spacingL
    focusPolicy: Qt.StrongFocus
    topInset: 0
    bottomInset: 0
    text: shownName
    Accessible.name: shownName
    Accessible.description: [chat.archivedText, chat.lastText, chat.statusText, chat.timeText]
                            .filter(line => line !== "").join(". ")
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()

    background: Panel {
        fill: card.down || card.hovered || card.visualFocus ? Theme.paleGreen : Theme.white
        padding: 0
    }

    contentItem: RowLayout {
        spacing: Theme.spacingM
        Rectangle {
            // The round avatar with a chat bubble.
            Layout.alignment: Qt.AlignTop
            implicitWidth: 40
            implicitHeight: 40
            radius: 20
            color: Theme.skinColor(card.window, Theme.lightGreen)
            MaterialIcon {
                anchors.centerIn: parent
                name: "chat_bubble_outline"
                color: Theme.paletteRole(card.window, "ink")
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Label {
                Layout.fillWidth: true
                text: card.chat.name
                visible: text !== ""
                font.weight: Font.DemiBold
                maximumLineCount: 2
                wrapMode: Text.Wrap
                elide: Text.ElideRight
                textFormat: Text.PlainText
            }
            Label {
                Layout.fillWidth: true
                visible: card.chat.archivedText !== ""
                text: card.chat.archivedText
                color: card.mutedColour
            }
            Label {
                Layout.fillWidth: true
                visible: card.chat.lastText !== ""
                text: card.chat.lastText
                maximumLineCount: 2
                wrapMode: Text.Wrap
                elide: Text.ElideRight
                textFormat: Text.PlainText
            }
            Label {
                Layout.fillWidth: true
                Layout.topMargin: Theme.spacingXs
                text: card.chat.statusText
                font.pixelSize: Theme.fontSmall
                color: card.mutedColour
                wrapMode: Text.Wrap
            }
            Label {
                Layout.fillWidth: true
                visible: card.chat.timeText !== ""
                text: card.chat.timeText
                font.pixelSize: Theme.fontSmall
                color: card.mutedColour
            }
        }
        MaterialIcon {
            name: "chevron_right"
            color: card.mutedColour
        }
    }
}
