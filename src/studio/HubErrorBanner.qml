import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tessary.Studio

// The controller's last failure across the workspace: up to four lines, its full text on
// request, and a way to put it away.
Rectangle {
    id: banner
    objectName: "error-banner"

    required property CoachHome home

    implicitHeight: row.implicitHeight + 2 * Theme.spacingS
    radius: Theme.radiusM
    color: Theme.skinColor(banner.ApplicationWindow.window, Theme.warning)
    Accessible.role: Accessible.AlertMessage
    Accessible.name: home.errorText

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: Theme.spacingL
        anchors.rightMargin: Theme.spacingXs
        spacing: Theme.spacingXs

        Label {
            objectName: "error-banner-text"
            Layout.fillWidth: true
            text: banner.home.errorText
            maximumLineCount: 4
            elide: Text.ElideRight
            wrapMode: Text.Wrap
        }
        IconButton {
            objectName: "error-details"
            hint: "Подробности"
            iconName: "info"
            onClicked: banner.home.showErrorDetails()
        }
        IconButton {
            objectName: "error-dismiss"
            hint: "Скрыть сообщение"
            iconName: "close"
            onClicked: banner.home.dismissError()
        }
    }
}
