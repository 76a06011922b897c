import QtQuick
import QtQuick.Controls
import Tessary.Studio
import Tessary.Console
import Tessary.Style as Style

// Whether a task can be sent now, as a small chip: green when ready, blue while Codex
// works, orange otherwise; its tooltip says why. A press opens the conversation settings;
// under the pointer and held down it takes the style's washes as every button does. Its
// words keep their colour's hue but read on the chip in every palette.
AbstractButton {
    id: badge
    objectName: "phone-codex-status"

    property PhoneScreen screen: null
    readonly property var readiness: screen && screen.controls ? screen.controls.readiness : ({})
    readonly property string tone: screen ? screen.readinessTone : "other"
    readonly property color tint: tone === "ready" ? Theme.statusReady
                                                   : (tone === "working" ? Theme.statusWorking : Theme.statusAttention)
    // The chip's own fill: a thin wash of its colour over the window's page.
    readonly property color page: ApplicationWindow.window ? ApplicationWindow.window.Material.background
                                                           : Material.background
    readonly property color fill: Qt.tint(page, Qt.rgba(tint.r, tint.g, tint.b, 0.12))
    // Its words read on its fill also held down, under both washes (a fifth of a colour
    // between the status's and the palette's ink): they are measured against the fill the
    // palette's ink would wash it to, the farthest it can go.
    readonly property color paletteInk: Theme.paletteRole(ApplicationWindow.window, "ink")
    readonly property color ink: Theme.legible(ApplicationWindow.window, tint,
                                               Qt.tint(fill, Qt.rgba(paletteInk.r, paletteInk.g, paletteInk.b, 0.2)))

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
        color: badge.fill
        border.width: 1
        border.color: Qt.rgba(badge.tint.r, badge.tint.g, badge.tint.b, 0.5)
        Style.StateLayer {
            anchors.fill: parent
            radius: parent.radius
            control: badge
            tint: badge.ink
        }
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
                color: badge.ink
                anchors.verticalCenter: parent.verticalCenter
            }
            Label {
                text: badge.text
                font.pixelSize: Theme.fontSmall
                font.weight: Font.Medium
                color: badge.ink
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
