import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio
import Tessary.Console

// The start of a paged conversation's message list: earlier pages on request, a spinner
// while one loads, the failure with its retry, or the mark that the conversation begins
// here. Which of them shows is the pager's `earlierControl`.
Item {
    id: control
    objectName: "earlierHistory"

    property ConversationScrollback scrollback: null
    readonly property string shows: scrollback ? scrollback.earlierControl : ""
    readonly property color mutedColour: Theme.skinColor(control.ApplicationWindow.window, Theme.muted)

    visible: shows !== ""
    implicitWidth: column.implicitWidth
    implicitHeight: visible ? column.implicitHeight + 2 * Theme.spacingS : 0

    ColumnLayout {
        id: column
        anchors.centerIn: parent
        width: Math.min(parent.width, implicitWidth)
        spacing: Theme.spacingXs

        Label {
            objectName: "historyFailure"
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: control.width
            visible: control.shows === "failure"
            text: control.scrollback ? control.scrollback.failureText : ""
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
        }
        Button {
            objectName: "historyRetry"
            Layout.alignment: Qt.AlignHCenter
            visible: control.shows === "failure"
            flat: true
            text: "Повторить загрузку истории"
            onClicked: control.scrollback.retryLoad()
        }
        RowLayout {
            objectName: "historyLoading"
            Layout.alignment: Qt.AlignHCenter
            visible: control.shows === "loading"
            spacing: Theme.spacingS
            BusyIndicator {
                Layout.preferredWidth: 20
                Layout.preferredHeight: 20
                running: parent.visible
            }
            Label {
                text: "Загружаем историю…"
            }
        }
        Button {
            id: earlier
            objectName: "history-earlier"
            Layout.alignment: Qt.AlignHCenter
            visible: control.shows === "earlier"
            flat: true
            text: "Ранние сообщения"
            Accessible.name: text
            onClicked: control.scrollback.loadOlder()
            contentItem: RowLayout {
                spacing: Theme.spacingS
                Label {
                    text: "⌃"
                    font.pixelSize: Theme.fontLarge
                    color: earlier.Material.accent
                }
                Label {
                    text: earlier.text
                    color: earlier.Material.accent
                    font.weight: Font.Medium
                }
            }
        }
        Label {
            objectName: "historyStart"
            Layout.alignment: Qt.AlignHCenter
            visible: control.shows === "start"
            text: "Начало разговора"
            font.pixelSize: Theme.fontSmall
            color: control.mutedColour
        }
    }
}
