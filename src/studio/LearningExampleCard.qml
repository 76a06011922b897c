import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio

// One learning example: its icon, title, summary, what to try after the first run, and
// "Выбрать и попробовать".
Panel {
    id: card

    // A LearningExample as its map: "title", "summary", "icon", "checks".
    property var example: ({})
    property bool chooseEnabled: true
    signal choose

    contentItem: ColumnLayout {
        spacing: Theme.spacingS
        MaterialIcon {
            name: Theme.icon(card.example.icon)
            size: 32
            color: Theme.paletteRole(card.ApplicationWindow.window, "accent")
        }
        Label {
            Layout.fillWidth: true
            text: card.example.title
            font.pixelSize: Theme.fontTitle
            font.weight: Font.Bold
            wrapMode: Text.Wrap
        }
        Label {
            Layout.fillWidth: true
            text: card.example.summary
            color: Theme.skinColor(card.ApplicationWindow.window, Theme.muted)
            lineHeight: 1.3
            wrapMode: Text.Wrap
        }
        Label {
            Layout.fillWidth: true
            Layout.topMargin: Theme.spacingXs
            text: "После первого запуска попробуете:"
            font.pixelSize: Theme.fontSmall
            font.weight: Font.Bold
            wrapMode: Text.Wrap
        }
        Repeater {
            model: card.example.checks
            delegate: Label {
                required property string modelData
                Layout.fillWidth: true
                text: "• " + modelData
                wrapMode: Text.Wrap
            }
        }
        FilledButton {
            Layout.topMargin: Theme.spacingS
            text: "Выбрать и попробовать"
            iconName: "arrow_forward"
            enabled: card.chooseEnabled
            onClicked: card.choose()
            // Which example it chooses, for a screen reader that lists the four buttons.
            Accessible.description: card.example.title
        }
    }
}
