import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio

// A plain table of text cells under a bold header row. Wider than its place, it scrolls
// sideways, the header with its columns. Inside a page that scrolls (`pinnedIn`), the
// header stays at the page's top edge while the table's rows pass under it, so that a
// person never reads a column of bare numbers.
ScrollArea {
    id: table

    property var columns: []
    // One list of cell texts per row.
    property var rows: []
    // The width of each column; the last one given serves the columns after it.
    property var widths: [160]
    // The page's scrolling area the table stands in, or none.
    property Flickable pinnedIn: null

    readonly property real sideBar: contentWidth > width ? 12 : 0
    // How far the header is moved down from the table's top: as far as the page has
    // scrolled past that top, but never below the last row.
    readonly property real headerShift: {
        if (!pinnedIn || !pinnedIn.contentItem)
            return 0
        // A scroll, a new page of rows or anything above the table that grows or shrinks
        // places it again.
        void table.height
        void pinnedIn.contentHeight
        const scrolled = pinnedIn.contentY
        const top = table.mapToItem(pinnedIn.contentItem, 0, 0).y
        return Math.max(0, Math.min(scrolled - top, body.height - header.height))
    }

    function widthOf(index) {
        return index < widths.length ? widths[index] : widths[widths.length - 1]
    }

    implicitHeight: header.height + body.height + sideBar
    contentWidth: Math.max(headerRow.implicitWidth, body.implicitWidth)
    contentHeight: header.height + body.height
    flickableDirection: Flickable.HorizontalFlick
    boundsBehavior: Flickable.StopAtBounds
    Accessible.role: Accessible.Table
    ScrollBar.horizontal: ScrollBar {
        policy: table.contentWidth > table.width ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
    }

    // Drawn over the rows it stands on once the page has scrolled past the table's top.
    // Declared before the rows, so that it stays the table's first row for the screen
    // reader while pages of rows come and go after it.
    Rectangle {
        id: header
        objectName: "usage-table-header"
        y: table.headerShift
        z: 1
        width: Math.max(headerRow.implicitWidth, table.contentWidth)
        height: headerRow.implicitHeight + 1
        color: table.Material.backgroundColor
        Accessible.role: Accessible.Row

        Row {
            id: headerRow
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
        Rectangle {
            anchors.bottom: parent.bottom
            width: parent.width
            height: 1
            color: table.Material.dividerColor
        }
    }

    Column {
        id: body
        y: header.height
        spacing: 0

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
