import QtQuick
import QtQuick.Controls

// A chooser's current choice on one line, elided on a narrow screen; the box itself tells
// screen readers its name and value. Set as a ComboBox's `contentItem`.
Label {
    required property ComboBox box
    leftPadding: 12
    rightPadding: box.indicator ? box.indicator.width : 0
    text: box.displayText
    font: box.font
    elide: Text.ElideRight
    verticalAlignment: Text.AlignVCenter
    Accessible.ignored: true
}
