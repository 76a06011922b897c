import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio

// A local service's screen: an app bar with the way back (when pushed onto a stack), the
// title and the bar's own controls at its right end, over one centred scrolling column
// of limited width that holds the screen's content.
Page {
    id: page

    property int columnWidth: 780
    // An action runs: a thin bar under the app bar says so without moving the column.
    property bool busy: false
    // Controls at the right end of the bar.
    property alias barTools: tools.data
    default property alias content: column.data
    readonly property Flickable scroller: flick

    header: ToolBar {
        id: bar
        implicitHeight: 56
        Material.background: Theme.role(page.ApplicationWindow.window, "surface", page.Material.background)
        Material.foreground: Theme.role(page.ApplicationWindow.window, "onSurface", page.Material.foreground)
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: back.visible ? Theme.spacingXs : Theme.spacingL
            anchors.rightMargin: Theme.spacingXs
            spacing: Theme.spacingXs
            IconButton {
                id: back
                visible: page.StackView.view !== null && page.StackView.index > 0
                iconName: "arrow_back"
                hint: "Назад"
                iconColor: bar.Material.foreground
                onClicked: page.StackView.view.pop()
            }
            Label {
                Layout.fillWidth: true
                text: page.title
                font.pixelSize: Theme.fontTitle
                font.weight: Font.Medium
                elide: Text.ElideRight
                Accessible.role: Accessible.Heading
                Accessible.name: page.title
            }
            Row {
                id: tools
                Layout.alignment: Qt.AlignVCenter
                spacing: Theme.spacingXs
            }
        }
    }

    // Scrolls the column just enough for `item` of it to show whole: a failure line at the
    // top must be seen after a press far below it.
    function bringIntoView(item) {
        Qt.callLater(() => {
            if (!item.visible)
                return
            const top = item.mapToItem(flick.contentItem, 0, 0).y - Theme.spacingM
            const bottom = top + item.height + 2 * Theme.spacingM
            if (top < flick.contentY)
                flick.contentY = Math.max(0, top)
            else if (bottom > flick.contentY + flick.height)
                flick.contentY = Math.min(Math.max(0, flick.contentHeight - flick.height), bottom - flick.height)
        })
    }

    Shortcut {
        sequences: [StandardKey.Back]
        enabled: back.visible && page.StackView.status === StackView.Active
        onActivated: page.StackView.view.pop()
    }

    ProgressBar {
        z: 1
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        indeterminate: true
        visible: page.busy
        Accessible.name: "Выполняется действие"
    }

    ScrollArea {
        id: flick
        anchors.fill: parent
        contentHeight: column.implicitHeight + 2 * Theme.spacingXl
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            width: Math.min(page.columnWidth, flick.width - 2 * Theme.spacingL)
            x: (flick.width - width) / 2
            y: Theme.spacingXl
            spacing: Theme.spacingM
        }
    }
}
