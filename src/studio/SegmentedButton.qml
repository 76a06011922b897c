import QtQuick
import QtQuick.Controls
import Tessary.Studio

// A Material 3 segmented button over the full width, one segment chosen, no check mark.
// Segment n carries the objectName `objectName + "-" + n` and, when `icons` names one, a
// leading Material icon. A compact one shows the icons alone; each segment keeps its label
// as its name and tooltip.
//
// Every segment is the same width, and the one outline with its rounded ends lies over all
// of them, chosen or not: a chosen end segment is filled up to that rounding (the software
// renderer clips only to rectangles, so each fill is a pill cut by its segment's bounds).
Item {
    id: control

    property var segments: []
    property var icons: []
    property int currentIndex: 0
    property bool compact: false
    readonly property int count: Math.max(1, segments.length)
    // The widths of the two forms, for a bar that decides which one fits: the widest
    // segment's, once for every segment.
    readonly property real fullWidth: count * Math.max(120, widestSegment)
    readonly property real compactWidth: 56 * count
    readonly property real widestSegment: {
        // Read so that a change of type measures again.
        metrics.font
        let most = 0
        for (let i = 0; i < segments.length; ++i)
            most = Math.max(most, Math.ceil(metrics.advanceWidth(segments[i])))
        return most + 24 + (icons.length > 0 ? 18 + 8 : 0)
    }
    readonly property real segmentWidth: width / count
    readonly property color outlineColour: Theme.role(control.ApplicationWindow.window, "outline", "#79747E")
    signal activated(int index)

    implicitHeight: 40
    implicitWidth: compact ? compactWidth : fullWidth
    opacity: enabled ? 1 : 0.5

    // The labels' type, measured for the widest segment.
    Label {
        id: sample
        visible: false
        font.weight: Font.Medium
        Accessible.ignored: true
    }
    FontMetrics {
        id: metrics
        font: sample.font
    }
    Row {
        id: row
        anchors.fill: parent

        Repeater {
            model: control.segments
            delegate: AbstractButton {
                id: segment
                required property int index
                required property string modelData
                readonly property bool chosen: index === control.currentIndex
                objectName: control.objectName + "-" + index
                width: control.segmentWidth
                height: row.height
                text: modelData
                onClicked: {
                    control.currentIndex = index
                    control.activated(index)
                }
                // The chosen fill and the hover tint, shaped to the control's rounded ends.
                background: Item {
                    clip: true
                    Rectangle {
                        readonly property bool first: segment.index === 0
                        readonly property bool last: segment.index === control.segments.length - 1
                        readonly property real round: height / 2
                        x: first ? 1 : -round
                        y: 1
                        width: parent.width + (first ? -1 : round) + (last ? -1 : round)
                        height: parent.height - 2
                        radius: first || last ? round : 0
                        color: segment.chosen
                               ? Theme.role(control.ApplicationWindow.window, "secondaryContainer", "#E8DEF8")
                               : "transparent"
                        Rectangle {
                            anchors.fill: parent
                            radius: parent.radius
                            visible: segment.enabled && (segment.hovered || segment.pressed)
                            color: Theme.role(control.ApplicationWindow.window, "onSurface", "#1D1B20")
                            opacity: segment.pressed ? 0.12 : 0.08
                        }
                    }
                }
                Accessible.name: segment.text
                ToolTip.text: segment.text
                ToolTip.visible: control.compact && segmentHint.shown
                ToolTip.delay: 500
                Accessible.checkable: true
                Accessible.checked: segment.chosen
                HoverHint {
                    id: segmentHint
                    owner: segment
                    hovered: segment.hovered
                    pressed: segment.pressed
                }
                contentItem: Item {
                    Row {
                        id: segmentRow
                        anchors.centerIn: parent
                        spacing: 8
                        MaterialIcon {
                            anchors.verticalCenter: parent.verticalCenter
                            visible: control.icons.length > segment.index
                            name: control.icons.length > segment.index ? control.icons[segment.index] : ""
                            size: 18
                        }
                        Label {
                            anchors.verticalCenter: parent.verticalCenter
                            visible: !control.compact
                            width: Math.min(implicitWidth, segment.width - 24
                                            - (control.icons.length > segment.index ? 18 + 8 : 0))
                            text: segment.text
                            horizontalAlignment: Text.AlignHCenter
                            font.weight: Font.Medium
                            elide: Text.ElideRight
                            Accessible.ignored: true
                        }
                    }
                }
            }
        }
    }

    // The outline and the lines between segments, over every fill.
    Rectangle {
        anchors.fill: parent
        radius: height / 2
        color: "transparent"
        border.width: 1
        border.color: control.outlineColour
    }
    Repeater {
        model: Math.max(0, control.segments.length - 1)
        delegate: Rectangle {
            required property int index
            x: Math.round((index + 1) * control.segmentWidth)
            width: 1
            height: control.height
            color: control.outlineColour
        }
    }
}
