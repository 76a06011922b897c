import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Course
import Tessary.Studio

// "Восстановить прогресс": an exported JSON pasted in replaces the progress once it
// checks out; a damaged one changes nothing and the reason shows under the field. The field
// holds the longest export there can be.
Dialog {
    id: dialog
    objectName: "import-progress"

    required property TessaryShellState shellState
    property string errorText

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    title: "Восстановить прогресс"
    width: Math.min(620 + leftPadding + rightPadding, parent.width - 2 * Theme.spacingL)
    height: Math.min(implicitHeight, parent.height - 2 * Theme.spacingL)
    onAboutToShow: {
        dialog.errorText = ""
        fieldHolder.active = true
        release.stop()
    }
    onOpened: fieldHolder.item.focusField()
    // The field's text goes a moment after the dialog has gone.
    onClosed: release.restart()

    Timer {
        id: release
        interval: 250
        onTriggered: fieldHolder.active = false
    }

    contentItem: ColumnLayout {
        spacing: Theme.spacingM
        Label {
            Layout.fillWidth: true
            text: "Вставьте экспортированный JSON. После проверки он заменит текущие отметки и заметки. Повреждённый файл не изменит прогресс."
            wrapMode: Text.Wrap
            lineHeight: 1.4
        }
        Loader {
            id: fieldHolder
            Layout.fillWidth: true
            active: false
            sourceComponent: LimitedTextArea {
                label: "JSON прогресса"
                limit: dialog.shellState.importLimit
                minLines: 5
                maxLines: 12
                errorText: dialog.errorText
            }
        }
    }

    footer: DialogActions {
        dialog: dialog
        closeText: "Отмена"
        actionText: "Заменить прогресс"
        onAction: {
            dialog.errorText = dialog.shellState.importProgress(fieldHolder.item ? fieldHolder.item.text : "")
            if (dialog.errorText === "")
                dialog.close()
        }
    }
}
