import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio

// A bold heading with an optional explanation under it.
ColumnLayout {
    id: section

    property string title
    property string subtitle

    spacing: 10

    Label {
        Layout.fillWidth: true
        text: section.title
        font.pixelSize: Theme.fontTitle
        font.weight: Font.Bold
        lineHeight: 1.3
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignLeft
    }
    Label {
        Layout.fillWidth: true
        visible: section.subtitle !== ""
        text: section.subtitle
        color: Theme.skinColor(section.ApplicationWindow.window, Theme.muted)
        lineHeight: 1.55
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignLeft
    }
}
