import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio
import Tessary.Tools

// The differences between the shown document and a second file: for each change what was
// ("Было") and what is ("Стало"), each line with where it stands. The comparison waits
// until the dialog is closed.
Dialog {
    id: dialog
    objectName: "documentsDifferences"

    required property DocumentWorkbench workbench
    readonly property var changes: workbench.differences.changes !== undefined ? workbench.differences.changes : []

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    title: workbench.differences.title !== undefined ? workbench.differences.title : ""
    closePolicy: Popup.CloseOnEscape
    onClosed: workbench.closeDifferences()

    Connections {
        target: dialog.workbench
        function onDifferencesChanged() {
            if (dialog.workbench.differences.title !== undefined)
                dialog.open()
            else
                dialog.close()
        }
    }

    contentItem: ScrollView {
        implicitWidth: Math.min(800, dialog.parent ? dialog.parent.width - 96 : 800)
        implicitHeight: Math.min(500, dialog.parent ? dialog.parent.height - 220 : 500)
        clip: true

        ColumnLayout {
            width: dialog.availableWidth
            spacing: Theme.spacingXs

            Label {
                visible: dialog.changes.length === 0
                text: "Текстовых отличий не найдено."
            }
            Repeater {
                model: dialog.changes
                delegate: ColumnLayout {
                    required property var modelData
                    Layout.fillWidth: true
                    Layout.bottomMargin: Theme.spacingM
                    spacing: 2

                    Label {
                        text: "Было"
                        font.weight: Font.Bold
                    }
                    Repeater {
                        model: modelData.before
                        delegate: SelectableText {
                            required property string modelData
                            Layout.fillWidth: true
                            text: modelData
                            color: dialog.Material.foreground
                            font.pixelSize: Theme.fontBody
                        }
                    }
                    Label {
                        text: "Стало"
                        font.weight: Font.Bold
                    }
                    Repeater {
                        model: modelData.after
                        delegate: SelectableText {
                            required property string modelData
                            Layout.fillWidth: true
                            text: modelData
                            color: dialog.Material.foreground
                            font.pixelSize: Theme.fontBody
                        }
                    }
                }
            }
        }
    }

    footer: DialogButtonBox {
        FlatTextButton {
            text: "Закрыть"
            iconName: "close"
            DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
        }
    }
}
