import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio
import Tessary.Relay
import Tessary.Console

// "Моя сеть" as a full page: the way to this computer's permissions, and the device panel
// under the page's own busy flag and runner, refreshed when the page opens and every 15
// seconds while it is there. F5 refreshes too. Pushed onto a StackView it offers the way
// back, and the permissions page goes over it there.
Page {
    id: page
    objectName: "networkDevicesPage"

    property NetworkLink link: null
    readonly property NetworkDevicesPageModel model: network

    title: network.title

    NetworkDevicesPageModel {
        id: network
        link: page.link
    }

    Component.onCompleted: network.open()
    Component.onDestruction: network.close()

    Shortcut {
        sequences: [StandardKey.Refresh, "Ctrl+R"]
        enabled: !network.busy
        onActivated: network.refresh()
    }

    header: ToolBar {
        id: bar
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: Theme.spacingS
            anchors.rightMargin: Theme.spacingS
            spacing: Theme.spacingXs

            IconButton {
                visible: page.StackView.view !== null && page.StackView.index > 0
                iconName: "arrow_back"
                hint: "Назад"
                iconColor: bar.Material.foreground
                onClicked: page.StackView.view.pop()
            }
            Label {
                Layout.fillWidth: true
                Layout.leftMargin: Theme.spacingS
                text: page.title
                font.pixelSize: Theme.fontTitle
                font.weight: Font.Medium
                elide: Text.ElideRight
            }
            IconButton {
                enabled: !network.busy
                iconName: "refresh"
                hint: "Обновить устройства"
                iconColor: bar.Material.foreground
                onClicked: network.refresh()
            }
        }
    }

    ScrollArea {
        id: scroller
        anchors.fill: parent
        contentHeight: body.implicitHeight + 2 * Theme.spacingXl
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: body
            width: Math.min(720, scroller.width - 2 * Theme.spacingL)
            x: (scroller.width - width) / 2
            y: Theme.spacingL
            spacing: Theme.spacingM

            ProgressBar {
                objectName: "networkDevicesProgress"
                Layout.fillWidth: true
                indeterminate: true
                visible: network.busy
            }
            SelectableText {
                objectName: "networkDevicesError"
                Layout.fillWidth: true
                visible: network.errorText !== ""
                text: network.errorText
                color: Theme.role(page.ApplicationWindow.window, "error", "#B3261E")
            }
            OutlinedAction {
                objectName: "localAccessButton"
                text: "Разрешения этого компьютера"
                iconName: "admin_panel_settings"
                onPressed: page.openAccess()
            }
            NetworkDevicesPanel {
                Layout.fillWidth: true
                link: page.link
                runner: network
                onAccessPageRequested: page.openAccess()
            }
        }
    }

    function openAccess() {
        if (page.StackView.view)
            page.StackView.view.push(accessPage, {"link": page.link})
    }
    Component {
        id: accessPage
        LocalDeviceAccessPage {}
    }
}
