import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio

// A Material 3 segmented button over the full width, one segment chosen, no check mark.
// Segment n carries the objectName `objectName + "-" + n` and, when `icons` names one, a
// leading Material icon. A compact one shows the icons alone; each segment keeps its label
// as its name and tooltip.
Item {
    id: control

    property var segments: []
    property var icons: []
    property int currentIndex: 0
    property bool compact: false
    // The widths of the two forms, for a bar that decides which one fits.
    readonly property real fullWidth: 120 * Math.max(1, segments.length)
    readonly property real compactWidth: 56 * Math.max(1, segments.length)
    signal activated(int index)

    implicitHeight: 40
    implicitWidth: compact ? compactWidth : fullWidth

    Rectangle {
        anchors.fill: parent
        radius: height / 2
        color: "transparent"
        border.width: 1
        border.color: Theme.role(control.ApplicationWindow.window, "outline", "#79747E")
        clip: true

        RowLayout {
            anchors.fill: parent
            spacing: 0
            Repeater {
                model: control.segments
                delegate: AbstractButton {
                    id: segment
                    required property int index
                    required property string modelData
                    objectName: control.objectName + "-" + index
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    text: modelData
                    onClicked: {
                        control.currentIndex = index
                        control.activated(index)
                    }
                    background: Rectangle {
                        color: segment.index === control.currentIndex
                               ? Theme.role(control.ApplicationWindow.window, "secondaryContainer", "#E8DEF8")
                               : "transparent"
                        Rectangle {
                            visible: segment.index > 0
                            width: 1
                            height: parent.height
                            color: Theme.role(control.ApplicationWindow.window, "outline", "#79747E")
                        }
                    }
                    Accessible.name: segment.text
                    ToolTip.text: segment.text
                    ToolTip.visible: control.compact && segmentHint.shown
                    ToolTip.delay: 500
                    Accessible.checkable: true
                    Accessible.checked: segment.index === control.currentIndex
                    HoverHint {
                        id: segmentHint
                        owner: segment
                        hovered: segment.hovered
                        pressed: segment.pressed
                    }
                    contentItem: Item {
                        implicitWidth: segmentRow.implicitWidth + 24
                        RowLayout {
                            id: segmentRow
                            anchors.centerIn: parent
                            width: Math.min(implicitWidth, parent.width)
                            spacing: 8
                            MaterialIcon {
                                visible: control.icons.length > segment.index
                                name: control.icons.length > segment.index ? control.icons[segment.index] : ""
                                size: 18
                            }
                            Label {
                                visible: !control.compact
                                Layout.fillWidth: true
                                text: segment.text
                                horizontalAlignment: Text.AlignHCenter
                                verticalAlignment: Text.AlignVCenter
                                font.weight: Font.Medium
                                elide: Text.ElideRight
                                Accessible.ignored: true
                            }
                        }
                    }
                }
            }
        }
    }
}
