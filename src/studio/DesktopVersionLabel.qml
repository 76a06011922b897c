import QtQuick
import QtQuick.Controls
import Tessary.Studio

// The small version label of the app bars, with the full version as its tooltip.
Label {
    id: versionLabel

    readonly property string fullVersion: DesktopVersion.tooltip

    objectName: "desktop-version-label"
    text: DesktopVersion.label
    font.pixelSize: Theme.fontSmall
    font.weight: Font.Medium
    leftPadding: 12
    rightPadding: 12
    verticalAlignment: Text.AlignVCenter
    Accessible.name: fullVersion

    HoverHandler {
        id: hover
    }
    HoverHint {
        id: hintRule
        owner: versionLabel
        hovered: hover.hovered
    }
    ToolTip.visible: hintRule.shown
    ToolTip.text: fullVersion
    ToolTip.delay: 500
}
