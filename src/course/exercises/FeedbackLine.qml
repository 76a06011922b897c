import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio

// The feedback box under an exercise's controls: a check on soft green when `ok`, else a
// light bulb on light orange; under a palette the hint takes the theme's error container.
Rectangle {
    id: line

    property string text
    property bool ok: false
    readonly property var win: line.ApplicationWindow.window

    implicitHeight: row.implicitHeight + 2 * Theme.spacingM
    radius: Theme.radiusM
    color: Theme.skinColor(win, ok ? Theme.paleGreen : Theme.lightWarning)

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.margins: Theme.spacingM
        spacing: 10
        MaterialIcon {
            Layout.alignment: Qt.AlignTop
            name: line.ok ? "check_circle" : "lightbulb"
            size: 22
            color: Theme.skinColor(line.win, Theme.ink)
        }
        Label {
            Layout.fillWidth: true
            text: line.text
            wrapMode: Text.Wrap
            lineHeight: 1.35
            Accessible.description: line.ok ? "Получилось" : "Подсказка"
        }
    }
}
