import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio

// "Как назовём вашу идею?": one name of up to 80 characters; only a name with something
// left after trimming can be confirmed.
Dialog {
    id: dialog
    objectName: "new-project-dialog"

    required property ProjectSidebar sidebar

    readonly property bool acceptable: sidebar.acceptableName(field.text)

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    width: Math.min(480, parent.width - 2 * Theme.spacingL)
    title: "Как назовём вашу идею?"

    onAboutToShow: field.text = ""
    onOpened: field.forceActiveFocus()
    onAccepted: sidebar.newProject(field.text)

    contentItem: ColumnLayout {
        spacing: Theme.spacingXs
        TextField {
            id: field
            objectName: "new-project-name"
            Layout.fillWidth: true
            placeholderText: "Например: расписание моей команды"
            maximumLength: 80
            Accessible.name: "Название идеи"
            Accessible.description: placeholderText
            onAccepted: {
                if (dialog.acceptable)
                    dialog.accept()
            }
        }
        Label {
            Layout.alignment: Qt.AlignRight
            text: field.length + "/80"
            font.pixelSize: Theme.fontSmall
            color: Theme.skinColor(dialog.ApplicationWindow.window, Theme.muted)
        }
    }

    footer: DialogButtonBox {
        FlatTextButton {
            text: "Отмена"
            iconName: "close"
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
        }
        FilledButton {
            objectName: "create-project"
            text: "Создать проект"
            enabled: dialog.acceptable
            Accessible.name: text
            DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
        }
    }
}
