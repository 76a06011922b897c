import QtQuick
import QtQuick.Controls
import Tessary.Studio
import Tessary.Console

// Whether a task can be sent now, as a small chip: green when ready, blue while Codex
// works, orange otherwise; its tooltip says why. A press opens the conversation settings.
AbstractButton {
    id: badge
    objectName: "phone-codex-status"

    property PhoneScreen screen: null
    readonly property var readiness: screen && screen.controls ? screen.controls.readiness : ({})
    readonly property string tone: screen ? screen.readinessTone : "other"
    readonly property color tint: tone === "ready" ? Theme.statusReady
                                                   : (tone === "working" ? Theme.statusWorking : Theme.statusAttention)

    text: readiness.title !== undefined ? readiness.title : ""
    implicitHeight: 30
    implicitWidth: row.implicitWidth + 20
    hoverEnabled: true
    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.description: readiness.detail !== undefined ? readiness.detail : ""
    ToolTip.visible: hintRule.shown
    ToolTip.text: Accessible.description
    ToolTip.delay: 500

    background: Rectangle {
        radius: 15
        color: Qt.rgba(badge.tint.r, badge.tint.g, badge.tint.b, 0.12)
        border.width: 1
        border.color: Qt.rgba(badge.tint.r, badge.tint.g, badge.tint.b, 0.5)
    }
    contentItem: Item {
        Row {
            id: row
            anchors.centerIn: parent
            spacing: 6
            MaterialIcon {
                name: badge.tone === "ready" ? "check_circle" : badge.tone === "working" ? "sync"
                                                              : badge.tone === "waiting" ? "help_outline" : "info_outline"
                size: 16
                color: badge.tint
                anchors.verticalCenter: parent.verticalCenter
            }
            Label {
                text: badge.text
                font.pixelSize: Theme.fontSmall
                font.weight: Font.Medium
                color: badge.tint
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }

    HoverHint {
        id: hintRule
        owner: badge
        hovered: badge.hovered
        pressed: badge.pressed
    }
}
