import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio
import Tessary.Tools

// One block of the shown document: where it stands, its text to read and select, and the
// calculator button that adds its number (or the selected part of it) to the calculation.
Rectangle {
    id: row

    required property DocumentWorkbench workbench
    required property int block
    required property string label
    required property string text

    implicitHeight: content.implicitHeight + 2 * Theme.spacingS
    radius: Theme.radiusS
    color: Theme.skinColor(row.ApplicationWindow.window, Theme.white)
    Accessible.role: Accessible.Grouping
    Accessible.name: row.label

    RowLayout {
        id: content
        anchors.fill: parent
        anchors.margins: Theme.spacingS
        anchors.leftMargin: Theme.spacingM
        spacing: Theme.spacingS

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Label {
                Layout.fillWidth: true
                text: row.label
                font.pixelSize: Theme.fontSmall
                color: Theme.skinColor(row.ApplicationWindow.window, Theme.muted)
                Accessible.ignored: true
            }
            SelectableText {
                Layout.fillWidth: true
                text: row.text
                color: row.Material.foreground
                font.pixelSize: Theme.fontBody
                onSelectionStartChanged: row.workbench.recordSelection(row.block, selectionStart, selectionEnd)
                onSelectionEndChanged: row.workbench.recordSelection(row.block, selectionStart, selectionEnd)
            }
        }
        IconButton {
            Layout.alignment: Qt.AlignTop
            iconName: "calculate"
            hint: "Добавить значение в расчёт"
            enabled: !row.workbench.busy
            onClicked: row.workbench.addInput(row.block)
        }
    }
}
