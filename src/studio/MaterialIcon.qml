import QtQuick
import QtQuick.Controls

// One Material icon by its name ("chevron_left", "history" …), drawn from the Material
// Icons font; screen readers skip it, the control around it carries the name.
Label {
    property string name
    property real size: 20

    text: name
    font.family: "Material Icons"
    font.pixelSize: size
    font.capitalization: Font.MixedCase
    renderType: Text.QtRendering
    Accessible.ignored: true
}
