import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Course
import Tessary.Studio

// The about box: the application's name, its version with the course's, and what the
// trainer is.
Dialog {
    id: dialog
    objectName: "about-trainer"

    required property TessaryShellState shellState

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    width: Math.min(460, parent.width - 2 * Theme.spacingL)

    contentItem: ColumnLayout {
        spacing: Theme.spacingM
        RowLayout {
            spacing: Theme.spacingM
            MaterialIcon {
                name: "school"
                size: 40
                color: Theme.skinColor(dialog.ApplicationWindow.window, Theme.orange)
            }
            ColumnLayout {
                spacing: 2
                Label {
                    text: "Тессари"
                    font.pixelSize: Theme.fontTitle
                    font.weight: Font.Bold
                    Accessible.role: Accessible.Heading
                }
                Label {
                    objectName: "about-version"
                    text: dialog.shellState.aboutVersion
                }
            }
        }
        Label {
            Layout.fillWidth: true
            text: "Независимый учебный тренажёр. Работает офлайн, без аккаунта, телеметрии и встроенного AI. Практика выполняется в вашем Codex. Отметки практики — самооценка, а не проверка файлов агентом."
            wrapMode: Text.Wrap
            lineHeight: 1.4
        }
    }

    footer: DialogButtonBox {
        FlatTextButton {
            text: "Закрыть"
            iconName: "close"
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
        }
    }
}
