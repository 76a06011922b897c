import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio

// The last failure of a service screen, in the palette's error colour, selectable so it
// can be copied; absent while there is none.
SelectableText {
    Layout.fillWidth: true
    visible: text !== ""
    color: Theme.role(ApplicationWindow.window, "error", "#B3261E")
    Accessible.role: Accessible.AlertMessage
}
