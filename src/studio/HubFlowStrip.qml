import QtQuick
import QtQuick.Controls
import Tessary.Studio

// Who does what, in four small chips: each tells its part when tapped.
Flow {
    id: strip
    objectName: "flow-strip"

    required property CoachHome home

    // The hub names its pictures; these are the Material icons that show them.
    readonly property var glyphs: ({ "person": "person", "sparkles": "auto_awesome", "folder": "folder",
                                      "web": "language" })

    spacing: Theme.spacingS

    Repeater {
        model: strip.home.flowChips
        delegate: ChoiceChip {
            required property var modelData
            required property int index
            text: modelData.label
            iconName: strip.glyphs[modelData.icon]
            iconColor: Theme.skinColor(strip.ApplicationWindow.window, Theme.ink)
            fill: Theme.skinColor(strip.ApplicationWindow.window, Theme.paleGreen)
            implicitHeight: 28
            Accessible.description: modelData.text
            onClicked: strip.home.showFlowChip(index)
        }
    }
}
