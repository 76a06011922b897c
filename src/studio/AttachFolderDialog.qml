import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio

// "Подключить существующий проект": the full path of a folder on this computer; a blank
// path does nothing, a refused one comes back as a snack bar.
Dialog {
    id: dialog
    objectName: "attach-folder-dialog"

    required property ProjectSidebar sidebar

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    width: Math.min(560, parent.width - 2 * Theme.spacingL)
    title: "Подключить существующий проект"

    onAboutToShow: field.text = ""
    onOpened: field.forceActiveFocus()
    onAccepted: sidebar.openExistingDirectory(field.text)

    contentItem: ColumnLayout {
        spacing: Theme.spacingXs
        Label {
            Layout.fillWidth: true
            text: "Полный путь к папке на компьютере"
            font.pixelSize: Theme.fontSmall
            color: Theme.skinColor(dialog.ApplicationWindow.window, Theme.muted)
            Accessible.ignored: true
        }
        TextField {
            id: field
            objectName: "attach-folder-path"
            Layout.fillWidth: true
            Accessible.name: "Полный путь к папке на компьютере"
            onAccepted: dialog.accept()
        }
    }

    footer: DialogButtonBox {
        FlatTextButton {
            text: "Отмена"
            iconName: "close"
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
        }
        FilledButton {
            text: "Подключить"
            Accessible.name: text
            DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
        }
    }
}
