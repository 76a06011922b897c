import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio

// A card with one list entry: an icon, a title, a subtitle and a chevron; tapping it opens
// what the title names.
Panel {
    id: entry

    property string iconName
    property string title
    property string subtitle
    signal activated

    padding: 0
    fill: Theme.white

    contentItem: ItemDelegate {
        objectName: entry.objectName !== "" ? entry.objectName + "-open" : ""
        text: entry.title
        Accessible.name: entry.title
        Accessible.description: entry.subtitle
        onClicked: entry.activated()
        contentItem: RowLayout {
            spacing: Theme.spacingL
            MaterialIcon {
                name: entry.iconName
                size: 24
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Label {
                    Layout.fillWidth: true
                    text: entry.title
                    font.weight: Font.Medium
                    wrapMode: Text.Wrap
                    Accessible.ignored: true
                }
                Label {
                    Layout.fillWidth: true
                    text: entry.subtitle
                    font.pixelSize: Theme.fontSmall
                    color: Theme.skinColor(entry.ApplicationWindow.window, Theme.muted)
                    wrapMode: Text.Wrap
                    Accessible.ignored: true
                }
            }
            MaterialIcon {
                name: "chevron_right"
            }
        }
    }
}
