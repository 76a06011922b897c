import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio
import Tessary.Console
import Tessary.Usage

// The settings of the current conversation as a sheet from the bottom: where it runs, the
// model and full access for the next tasks, the host's remaining limits and its last jobs.
Drawer {
    id: sheet
    objectName: "phone-settings-sheet"

    property PhoneScreen screen: null
    readonly property PhoneControls controls: screen ? screen.controls : null
    readonly property color mutedColour: Theme.skinColor(sheet.ApplicationWindow.window, Theme.muted)

    edge: Qt.BottomEdge
    modal: true
    width: ApplicationWindow.window ? ApplicationWindow.window.width : 0
    height: (ApplicationWindow.window ? ApplicationWindow.window.height : 600) * 0.8

    ScrollView {
        id: scroll
        anchors.fill: parent
        contentWidth: availableWidth

        ColumnLayout {
            width: Math.min(scroll.availableWidth - 2 * Theme.spacingL, 720)
            x: (scroll.availableWidth - width) / 2
            spacing: Theme.spacingS

            Item {
                Layout.preferredHeight: Theme.spacingS
            }
            Label {
                Layout.fillWidth: true
                text: "Настройки текущего разговора"
                font.pixelSize: Theme.fontLarge
                font.weight: Font.Bold
            }
            Label {
                Layout.fillWidth: true
                text: sheet.screen ? sheet.screen.computerLine : ""
                wrapMode: Text.Wrap
            }
            Label {
                Layout.fillWidth: true
                text: sheet.screen ? sheet.screen.folderLine : ""
                wrapMode: Text.Wrap
            }
            Label {
                Layout.fillWidth: true
                text: sheet.screen ? sheet.screen.chatLine : ""
                wrapMode: Text.Wrap
            }
            Label {
                Layout.fillWidth: true
                text: sheet.screen ? sheet.screen.phaseLine : ""
                color: sheet.mutedColour
                wrapMode: Text.Wrap
            }
            ModelControlsView {
                Layout.fillWidth: true
                Layout.topMargin: Theme.spacingS
                controls: sheet.screen ? sheet.screen.modelControls : null
            }
            Switch {
                objectName: "phone-full-access-switch"
                Layout.fillWidth: true
                text: "Дать полный доступ"
                checked: sheet.screen !== null && sheet.screen.fullAccessSelected
                enabled: sheet.screen !== null && sheet.screen.fullAccessEnabled
                Accessible.name: text
                onToggled: {
                    sheet.screen.toggleFullAccess()
                    checked = Qt.binding(() => sheet.screen !== null && sheet.screen.fullAccessSelected)
                }
            }
            Label {
                Layout.fillWidth: true
                text: "Для следующих поручений: файлы и сеть без подтверждения каждой команды. Уже начатая задача не изменится."
                font.pixelSize: Theme.fontSmall
                color: sheet.mutedColour
                wrapMode: Text.Wrap
            }
            QuotaCard {
                Layout.fillWidth: true
                Layout.topMargin: Theme.spacingS
                snapshot: sheet.screen ? sheet.screen.quota : ({})
            }
            Label {
                Layout.fillWidth: true
                Layout.topMargin: Theme.spacingS
                text: "Последние действия на этом компьютере"
                font.weight: Font.Bold
            }
            Repeater {
                model: sheet.screen ? sheet.screen.jobLines : []
                delegate: Label {
                    required property string modelData
                    Layout.fillWidth: true
                    text: modelData
                    wrapMode: Text.Wrap
                }
            }
            Label {
                Layout.fillWidth: true
                visible: sheet.controls !== null && sheet.controls.error !== ""
                text: sheet.controls ? sheet.controls.error : ""
                color: Theme.role(sheet.ApplicationWindow.window, "error", "#B3261E")
                wrapMode: Text.Wrap
            }
            Label {
                Layout.fillWidth: true
                visible: sheet.controls !== null && sheet.controls.connectionError !== ""
                text: sheet.controls ? sheet.controls.connectionError : ""
                wrapMode: Text.Wrap
            }
            Label {
                Layout.fillWidth: true
                visible: sheet.controls !== null && sheet.controls.notice !== ""
                text: sheet.controls ? sheet.controls.notice : ""
                wrapMode: Text.Wrap
            }
            Item {
                Layout.preferredHeight: Theme.spacingL
            }
        }
    }
}
