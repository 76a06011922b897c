import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tessary.Studio

// A collapsed entry with a title; a tap shows what it holds below it.
ColumnLayout {
    id: entry

    property string title
    property bool expanded: false
    default property alias content: body.data

    spacing: Theme.spacingS

    ItemDelegate {
        objectName: entry.objectName !== "" ? entry.objectName + "-toggle" : ""
        Layout.fillWidth: true
        text: entry.title
        Accessible.name: entry.title
        Accessible.role: Accessible.Button
        onClicked: entry.expanded = !entry.expanded
        contentItem: RowLayout {
            spacing: Theme.spacingS
            Label {
                Layout.fillWidth: true
                text: entry.title
                font.weight: Font.Medium
                wrapMode: Text.Wrap
                Accessible.ignored: true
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
