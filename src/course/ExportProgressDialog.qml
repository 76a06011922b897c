import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Course
import Tessary.Studio

// "Перенос прогресса": the progress as indented JSON to copy out and keep elsewhere. It
// stays open after copying; `copied` tells the window to say so.
Dialog {
    id: dialog
    objectName: "export-progress"

    required property TessaryShellState shellState
    property string json
    signal copied

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    title: "Перенос прогресса"
    width: Math.min(620 + leftPadding + rightPadding, parent.width - 2 * Theme.spacingL)
    height: Math.min(implicitHeight, parent.height - 2 * Theme.spacingL)
    onAboutToShow: dialog.json = dialog.shellState.exportText()
    onClosed: dialog.json = ""

    contentItem: ColumnLayout {
        spacing: Theme.spacingM
        Label {
            Layout.fillWidth: true
            text: "Скопируйте JSON в файл и сохраните его вне приложения. Он содержит ваши заметки и отметки практики."
            wrapMode: Text.Wrap
            lineHeight: 1.4
        }
        ScrollArea {
            id: scroller
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.preferredHeight: Math.min(json.implicitHeight, 360)
            Layout.minimumHeight: 80
            contentHeight: json.implicitHeight
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}
            SelectableText {
                id: json
                objectName: "export-json"
                width: scroller.width
                text: dialog.json
                font.family: "monospace"
                font.pixelSize: Theme.fontSmall
                color: dialog.Material.foreground
                // The whole progress can be long: a screen reader hears what it is, not all of it.
                Accessible.name: "JSON прогресса"
            }
        }
    }

    footer: DialogActions {
        dialog: dialog
        closeText: "Закрыть"
        actionText: "Скопировать JSON"
        onAction: {
            if (dialog.shellState.copyExport() && dialog.visible)
                dialog.copied()
        }
    }
}
