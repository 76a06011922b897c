import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio

// The controller's last failure across the workspace: up to four lines, its full text on
// request, a way to put it away, and for a project folder that is gone a way to attach one.
Rectangle {
    id: banner
    objectName: "error-banner"

    required property CoachHome home

    signal attachFolder

    implicitHeight: row.implicitHeight + 2 * Theme.spacingS
                    + (attach.visible ? attach.implicitHeight + Theme.spacingS : 0)
    radius: Theme.radiusM
    color: Theme.skinColor(banner.ApplicationWindow.window, Theme.warning)
    Accessible.role: Accessible.AlertMessage
    Accessible.name: home.errorText

    RowLayout {
        id: row
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.topMargin: Theme.spacingS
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
    // Under the text, so that a narrow window still has room for the sentence.
    ActionButton {
        id: attach
        objectName: "error-attach-folder"
        anchors.top: row.bottom
        anchors.left: parent.left
        anchors.topMargin: Theme.spacingS
        anchors.leftMargin: Theme.spacingL
        visible: banner.home.offerFolderAgain
        enabled: banner.home.sidebar.attachFolderEnabled
        text: "Подключить папку заново"
        iconName: "folder_open"
        onPressed: banner.attachFolder()
    }
}
