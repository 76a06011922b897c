import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio

// A collapsed entry with a title; a tap shows what it holds below it.
ColumnLayout {
    id: entry

    property string title
    // A line under the title, when given.
    property string subtitle
    property bool expanded: false
    default property alias content: body.data

    spacing: Theme.spacingS

    ItemDelegate {
        objectName: entry.objectName !== "" ? entry.objectName + "-toggle" : ""
        Layout.fillWidth: true
        text: entry.title
        Accessible.name: entry.title
        Accessible.description: entry.subtitle
        Accessible.role: Accessible.Button
        onClicked: entry.expanded = !entry.expanded
        contentItem: RowLayout {
            spacing: Theme.spacingS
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
                    visible: entry.subtitle !== ""
                    text: entry.subtitle
                    font.pixelSize: Theme.fontSmall
                    opacity: 0.7
                    wrapMode: Text.Wrap
                    Accessible.ignored: true
                }
            }
            MaterialIcon {
                name: entry.expanded ? "expand_less" : "expand_more"
            }
        }
    }

    ColumnLayout {
        id: body
        Layout.fillWidth: true
        Layout.leftMargin: Theme.spacingL
        Layout.rightMargin: Theme.spacingL
        visible: entry.expanded
        spacing: Theme.spacingS
    }
}
