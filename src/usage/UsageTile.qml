import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio

// One figure of the usage summary: its caption over the number, which can be selected and
// copied.
Panel {
    id: tile

    property string caption
    property string value

    fill: Theme.paleGreen
    padding: Theme.spacingM
    implicitWidth: 176
    Accessible.role: Accessible.StaticText
    Accessible.name: caption + ": " + value

    contentItem: ColumnLayout {
        spacing: 2
        Label {
            Layout.fillWidth: true
            text: tile.caption
            font.pixelSize: Theme.fontSmall
            color: Theme.skinColor(tile.ApplicationWindow.window, Theme.muted)
            wrapMode: Text.Wrap
            Accessible.ignored: true
        }
        SelectableText {
            Layout.fillWidth: true
            text: tile.value
            font.pixelSize: Theme.fontTitle
            font.weight: Font.Bold
            color: Theme.paletteRole(tile.ApplicationWindow.window, "ink")
        }
    }
}
