import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio

// A plain table of text cells with a bold header row; wider than its place, it scrolls
// sideways.
Flickable {
    id: table

    property var columns: []
    // One list of cell texts per row.
    property var rows: []
    // The width of each column; the last one given serves the columns after it.
    property var widths: [160]

    function widthOf(index) {
        return index < widths.length ? widths[index] : widths[widths.length - 1]
    }

    implicitHeight: grid.implicitHeight + (contentWidth > width ? 12 : 0)
    contentWidth: grid.implicitWidth
    contentHeight: grid.implicitHeight
    flickableDirection: Flickable.HorizontalFlick
    boundsBehavior: Flickable.StopAtBounds
    clip: true
    Accessible.role: Accessible.Table
    ScrollBar.horizontal: ScrollBar {
        policy: table.contentWidth > table.width ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
    }

    Column {
        id: grid
        spacing: 0

        Row {
            Accessible.role: Accessible.Row
            Repeater {
                model: table.columns
                Label {
                    required property string modelData
                    required property int index
                    width: table.widthOf(index)
                    padding: Theme.spacingXs
                    text: modelData
                    font.weight: Font.Bold
                    font.pixelSize: Theme.fontSmall
                    wrapMode: Text.Wrap
                    Accessible.role: Accessible.ColumnHeader
                    Accessible.name: modelData
                }
            }
        }
        Repeater {
            model: table.rows
            Rectangle {
                id: line
                required property var modelData
                required property int index
                width: cells.implicitWidth
                height: cells.implicitHeight
                color: index % 2 ? "transparent" : Theme.skinColor(table.ApplicationWindow.window, Theme.paleGreen)
                Accessible.role: Accessible.Row
                Row {
                    id: cells
                    Repeater {
                        model: line.modelData
                        Label {
                            required property string modelData
                            required property int index
                            width: table.widthOf(index)
                            padding: Theme.spacingXs
                            text: modelData
                            font.pixelSize: Theme.fontSmall
                            elide: Text.ElideRight
                            Accessible.role: Accessible.Cell
                            Accessible.name: modelData
                        }
                    }
                }
            }
        }
    }
}
