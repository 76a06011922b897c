import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio

// The tab row of the settings page's desktop sections, each tab an icon and its label.
// Where the window is narrower than all the tabs, the row scrolls sideways and an arrow
// stands at each end: a person sees that more tabs lie that way, and the arrow brings
// them. The chosen tab is always brought into view, also when the page itself changes the
// section.
Item {
    id: row
    objectName: "networkTabs"

    // {label, icon, shown} for each section, in the order of the sections.
    property var sections: []
    property int currentIndex: 0
    signal chosen(int index)

    readonly property bool overflowing: tabs.implicitWidth > row.width + 0.5
    readonly property color inkColour: row.Material.foreground
    readonly property color accentColour: row.Material.accent

    // Scrolls so that the tab of `index` stands whole inside the visible part.
    function reveal(index) {
        const tab = tabs.itemAt(index)
        if (!tab || !tab.visible || strip.width <= 0)
            return
        const left = tab.x
        const right = tab.x + tab.width
        let target = strip.contentX
        if (left < target)
            target = left
        else if (right > target + strip.width)
            target = right - strip.width
        strip.glideTo(target)
    }
    // Moves the visible part by most of its width, towards the end (+1) or the start (-1).
    function step(direction) {
        strip.glideTo(strip.contentX + direction * Math.max(strip.width * 0.7, 80))
    }

    implicitHeight: tabs.implicitHeight
    onCurrentIndexChanged: Qt.callLater(row.reveal, row.currentIndex)
    onWidthChanged: Qt.callLater(row.reveal, row.currentIndex)

    Rectangle {
        anchors.fill: parent
        color: row.Material.backgroundColor
        Rectangle {
            width: parent.width
            height: 1
            anchors.bottom: parent.bottom
            color: row.Material.dividerColor
        }
    }

    RowLayout {
        anchors.fill: parent
        spacing: 0

        IconButton {
            objectName: "networkTabsBack"
            visible: row.overflowing
            enabled: strip.contentX > 0.5
            iconName: "chevron_left"
            hint: "Предыдущие разделы"
            onClicked: row.step(-1)
        }
        ScrollArea {
            id: strip
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: tabs.width
            contentHeight: height
            flickableDirection: Flickable.HorizontalFlick
            boundsBehavior: Flickable.StopAtBounds

            readonly property real farthest: Math.max(0, contentWidth - width)

            function glideTo(x) {
                glide.stop()
                glide.to = Math.max(0, Math.min(x, strip.farthest))
                glide.start()
            }

            NumberAnimation {
                id: glide
                target: strip
                property: "contentX"
                duration: Theme.durationMedium
                easing.type: Easing.OutCubic
            }
            // A wheel turned over the row moves it sideways, as the arrows do.
            WheelHandler {
                target: null
                acceptedDevices: PointerDevice.Mouse | PointerDevice.TouchPad
                onWheel: event => {
                    const delta = event.angleDelta.y !== 0 ? event.angleDelta.y : event.angleDelta.x
                    glide.stop()
                    strip.contentX = Math.max(0, Math.min(strip.contentX - delta, strip.farthest))
                }
            }

            TabBar {
                id: tabs
                // Never narrower than its tabs: the row around it scrolls instead.
                width: Math.max(implicitWidth, strip.width)
                height: strip.height
                // The page's state decides the section; a tab only asks for its own (the
                // state may choose another where a section is absent), so the two never
                // chase each other.
                currentIndex: row.currentIndex

                Repeater {
                    model: row.sections
                    delegate: TabButton {
                        id: tab
                        required property var modelData
                        required property int index
                        objectName: "networkTab-" + index
                        text: modelData.label
                        visible: modelData.shown
                        width: visible ? implicitWidth : 0
                        Accessible.name: modelData.label
                        onClicked: row.chosen(index)
                        onActiveFocusChanged: {
                            if (activeFocus)
                                row.reveal(index)
                        }
                        contentItem: RowLayout {
                            spacing: Theme.spacingS
                            MaterialIcon {
                                name: tab.modelData.icon
                                color: row.currentIndex === tab.index ? row.accentColour : row.inkColour
                            }
                            Label {
                                text: tab.modelData.label
                                color: row.currentIndex === tab.index ? row.accentColour : row.inkColour
                                Accessible.ignored: true
                            }
                        }
                    }
                }
            }
        }
        IconButton {
            objectName: "networkTabsForward"
            visible: row.overflowing
            enabled: strip.contentX < strip.farthest - 0.5
            iconName: "chevron_right"
            hint: "Следующие разделы"
            onClicked: row.step(1)
        }
    }
}
