import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts

ApplicationWindow {
    id: window
    objectName: "startupLoading"
    width: 480
    height: 320
    visible: true
    // No title of its own: the window that replaces it brings one.
    title: ""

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
