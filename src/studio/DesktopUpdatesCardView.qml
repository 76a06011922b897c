import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio

// "Обновления приложения": the settings card over DesktopUpdatesCard: the installed
// version, the status, check, download and install, and the updater's result read from
// disk while the card is shown. Made with the profile's controller and the console flag.
Panel {
    id: view
    objectName: "desktop-updates-card"

    property var controller: null
    property bool console: false
    readonly property DesktopUpdatesCard card: model

    DesktopUpdatesCard {
        id: model
        controller: view.controller
        console: view.console
    }
    Component.onDestruction: model.dispose()

    contentItem: ColumnLayout {
        spacing: Theme.spacingS

        CardTitle {
            text: model.title
        }
        Label {
            Layout.fillWidth: true
            text: model.installedText
            color: Theme.skinColor(view.ApplicationWindow.window, Theme.muted)
            wrapMode: Text.Wrap
        }
        Label {
            objectName: "update-status"
            Layout.fillWidth: true
            text: model.status
            wrapMode: Text.Wrap
        }
        ProgressBar {
            Layout.fillWidth: true
            visible: model.busy
            indeterminate: true
        }
        Flow {
            Layout.fillWidth: true
            spacing: Theme.spacingS
            ActionButton {
                text: "Проверить обновления"
                iconName: "system_update"
                enabled: model.checkEnabled
                onPressed: model.check()
            }
            FilledButton {
                visible: model.showAction
                text: model.actionLabel
                iconName: "download"
                enabled: model.actionEnabled
                onClicked: model.act()
            }
        }
        Label {
            Layout.fillWidth: true
            visible: model.showTaskNote
            text: model.taskNote
            color: Theme.skinColor(view.ApplicationWindow.window, Theme.muted)
            wrapMode: Text.Wrap
        }
    }
}
