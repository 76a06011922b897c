import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio

// Over the whole window while the studio ends a running task before it closes: what it
// waits for, and a way to close without waiting. Nothing under it takes a click or a key
// meanwhile.
FocusScope {
    id: notice
    objectName: "closing-notice"

    property StudioClosing closing: null

    anchors.fill: parent
    visible: closing !== null && closing.waiting
    focus: visible
    Keys.onPressed: event => event.accepted = true

    Rectangle {
        anchors.fill: parent
        color: Qt.rgba(0, 0, 0, 0.45)
    }
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.AllButtons
        hoverEnabled: true
        onWheel: wheel => wheel.accepted = true
    }
    DialogSurface {
        anchors.centerIn: parent
        width: Math.min(parent.width - 2 * Theme.spacingL, 520)
        height: column.implicitHeight + 2 * Theme.spacingL + radius
        Accessible.role: Accessible.Dialog
        Accessible.name: notice.closing ? notice.closing.title : ""

        ColumnLayout {
            id: column
            anchors.fill: parent
            anchors.margins: Theme.spacingL
            spacing: Theme.spacingM

            RowLayout {
                Layout.fillWidth: true
                spacing: Theme.spacingM
                BusyIndicator {
                    running: notice.visible
                    Layout.preferredWidth: 36
                    Layout.preferredHeight: 36
                    Accessible.ignored: true
                }
                Label {
                    Layout.fillWidth: true
                    text: notice.closing ? notice.closing.title : ""
                    font.pixelSize: Theme.fontLarge
                    font.weight: Font.DemiBold
                    wrapMode: Text.Wrap
                }
            }
            Label {
                Layout.fillWidth: true
                text: notice.closing ? notice.closing.text : ""
                wrapMode: Text.Wrap
            }
            ActionButton {
                objectName: "close-now"
                text: notice.closing ? notice.closing.closeNowText : ""
                iconName: "close"
                onPressed: notice.closing.closeNow()
            }
            Label {
                Layout.fillWidth: true
                text: notice.closing ? notice.closing.closeNowHint : ""
                wrapMode: Text.Wrap
                font.pixelSize: Theme.fontSmall
            }
        }
    }
}
