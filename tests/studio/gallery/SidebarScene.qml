import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio

// The chat list alone, as wide as in a pane, and what its actions reached.
RowLayout {
    id: scene

    spacing: 0

    PageStorage {
        id: storage
    }

    ConversationSidebar {
        Layout.preferredWidth: 320
        Layout.fillWidth: false
        Layout.fillHeight: true
        Layout.margins: Theme.spacingM
        sidebarState: ApplicationWindow.window.sidebarState
        pageStorage: storage
    }
    Label {
        objectName: "gallery-record"
        Layout.fillWidth: true
        Layout.alignment: Qt.AlignTop
        Layout.margins: Theme.spacingXl
        text: ApplicationWindow.window.record.text
        wrapMode: Text.Wrap
    }
}
