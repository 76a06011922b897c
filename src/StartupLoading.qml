import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio

ApplicationWindow {
    id: window
    objectName: "startupLoading"
    width: 480
    height: 320
    visible: true
    // No title of its own: the window that replaces it brings one.
    title: ""
    // Shown before the appearance is read: the program's own ink, rather than the toolkit's
    // own pink.
    Material.accent: Theme.ink

    ColumnLayout {
        anchors.centerIn: parent
        spacing: 16
        BusyIndicator {
            Layout.alignment: Qt.AlignHCenter
            running: true
        }
        Label {
            Layout.alignment: Qt.AlignHCenter
            text: "Открываем Велмиран…"
        }
    }
}
