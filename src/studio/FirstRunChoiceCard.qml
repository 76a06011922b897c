import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio

// A card with a radio mark, a title and an explanation; one of a group is chosen.
ItemDelegate {
    id: card

    property bool selected: false
    property string title
    property string subtitle
    signal chosen

    onClicked: card.chosen()
    // The radio mark inside is the control a keyboard or a screen reader meets; the card
    // around it only widens the area a pointer can click.
    Accessible.ignored: true

    background: Rectangle {
        radius: Theme.radiusM
        color: card.selected ? Theme.role(card.ApplicationWindow.window, "secondaryContainer", "#E8DEF8")
                            : Theme.role(card.ApplicationWindow.window, "surfaceContainerLow", "#F7F2FA")
        border.width: card.selected ? 2 : 1
        border.color: card.selected ? Theme.role(card.ApplicationWindow.window, "primary", "#6750A4")
                                   : Theme.role(card.ApplicationWindow.window, "outlineVariant", "#CAC4D0")
    }

    contentItem: RowLayout {
        spacing: Theme.spacingM
        RadioButton {
            checked: card.selected
            onClicked: card.chosen()
            Accessible.name: card.title
            Accessible.description: card.subtitle
            Layout.alignment: Qt.AlignTop
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 4
            Label {
                Layout.fillWidth: true
                text: card.title
                font.pixelSize: Theme.fontLarge
                font.weight: Font.Medium
                wrapMode: Text.Wrap
            }
            Label {
                Layout.fillWidth: true
                text: card.subtitle
                opacity: 0.75
                wrapMode: Text.Wrap
            }
        }
    }
}
