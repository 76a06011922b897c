import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio
import Tessary.Console

// The console's bottom bar: one entry per destination, the chosen one with its label.
TabBar {
    id: bar
    objectName: "console-navigation"

    property RemoteConsole remote: null

    implicitHeight: 56
    position: TabBar.Footer
    currentIndex: {
        const entries = remote ? remote.destinations : []
        for (let index = 0; index < entries.length; ++index) {
            if (entries[index].tab === (remote ? remote.tab : 0))
                return index
        }
        return 0
    }
    Accessible.name: "Разделы пульта"

    Repeater {
        model: bar.remote ? bar.remote.destinations : []
        delegate: TabButton {
            id: entry
            required property var modelData
            readonly property bool chosen: bar.remote !== null && bar.remote.tab === modelData.tab
            height: bar.height
            text: modelData.label
            Accessible.name: modelData.label
            onClicked: bar.remote.tab = modelData.tab
            contentItem: Column {
                spacing: 2
                MaterialIcon {
                    anchors.horizontalCenter: parent.horizontalCenter
                    name: entry.chosen ? entry.modelData.selectedIcon : entry.modelData.icon
                    size: 22
                    color: entry.chosen ? entry.Material.accent : entry.Material.foreground
                }
                Label {
                    anchors.horizontalCenter: parent.horizontalCenter
                    visible: entry.chosen
                    text: entry.modelData.label
                    font.pixelSize: Theme.fontSmall
                    font.weight: Font.Medium
                    color: entry.Material.accent
                    Accessible.ignored: true
                }
            }
        }
    }
}
