import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio

// The actions of an app bar, left to right. The bar says how much width it leaves them
// (`availableWidth`); the actions (BarAction) that do not fit go, the rightmost first, into
// the "Ещё" menu at the end, so every action stays on screen whatever the width and however
// many there are. Other items (the version label) stay where they are.
Item {
    id: actions

    default property alias content: row.data
    property real availableWidth: Number.POSITIVE_INFINITY
    // The width all shown actions would take without the menu, for the bar's own sums.
    readonly property real fullWidth: _fullWidth
    readonly property bool overflowing: menuModel.count > 0

    property real _fullWidth: 0
    property var _followed: []

    implicitWidth: line.implicitWidth
    implicitHeight: line.implicitHeight

    // Puts each action in the bar or in the menu. Runs after the changes of one frame, so a
    // width and the actions' own changes settle first.
    function arrange() {
        let fixed = 0
        const offered = []
        for (let slot = 0; slot < row.children.length; ++slot) {
            const item = row.children[slot]
            if (item.shown === undefined) {
                if (item.visible)
                    fixed += Math.ceil(item.implicitWidth)
            } else if (item.shown) {
                offered.push({ "item": item, "slot": slot })
            } else {
                item.overflowed = false
            }
        }
        let wanted = fixed
        for (const entry of offered)
            wanted += Math.ceil(entry.item.implicitWidth)
        actions._fullWidth = wanted
        let room = wanted <= actions.availableWidth ? Number.POSITIVE_INFINITY
                                                    : actions.availableWidth - fixed - Math.ceil(more.implicitWidth)
        let full = false
        menuModel.clear()
        for (const entry of offered) {
            // Once one action goes to the menu, those right of it follow: the order stays.
            const width = Math.ceil(entry.item.implicitWidth)
            full = full || width > room
            entry.item.overflowed = full
            if (full)
                menuModel.append({ "hint": entry.item.hint, "slot": entry.slot })
            else
                room -= width
        }
    }
    function arrangeLater() {
        // An action may still signal while the bar itself is being torn down.
        if (actions)
            Qt.callLater(actions.arrange)
    }
    function follow(item) {
        if (actions._followed.indexOf(item) >= 0)
            return
        actions._followed.push(item)
        // An action's own wish is `shown`; another item counts while it is visible.
        if (item.shownChanged)
            item.shownChanged.connect(actions.arrangeLater)
        else
            item.visibleChanged.connect(actions.arrangeLater)
        if (item.hintChanged)
            item.hintChanged.connect(actions.arrangeLater)
        item.implicitWidthChanged.connect(actions.arrangeLater)
    }

    onAvailableWidthChanged: arrangeLater()
    Component.onCompleted: {
        for (let i = 0; i < row.children.length; ++i)
            follow(row.children[i])
        arrange()
    }

    ListModel {
        id: menuModel
    }

    RowLayout {
        id: line
        anchors.fill: parent
        spacing: 0
        Row {
            id: row
            Layout.alignment: Qt.AlignVCenter
            onChildrenChanged: {
                for (let i = 0; i < row.children.length; ++i)
                    actions.follow(row.children[i])
                actions.arrangeLater()
            }
        }
        IconButton {
            id: more
            objectName: "bar-more"
            visible: menuModel.count > 0
            Layout.alignment: Qt.AlignVCenter
            hint: "Ещё"
            iconName: "more_vert"
            onClicked: menu.open()
            Menu {
                id: menu
                y: more.height
                Instantiator {
                    model: menuModel
                    delegate: MenuItem {
                        required property string hint
                        required property int slot
                        text: hint
                        // The action itself runs, as if its own button was pressed.
                        onTriggered: {
                            const item = row.children[slot]
                            if (item)
                                item.clicked()
                        }
                    }
                    onObjectAdded: (index, object) => menu.insertItem(index, object)
                    onObjectRemoved: (index, object) => menu.removeItem(object)
                }
            }
        }
    }
}
