import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio
import Tessary.Relay

// The transfer list of one host: what is on the relay for it, how far the running transfer
// has come, and the send, save, open and delete actions. The network page and the remote
// console place it in one of their sections and make it afresh for each host; its model
// lives exactly as long as the view, so the list refreshes only while it is on screen.
ColumnLayout {
    id: view
    objectName: "fileExchangeView"

    property NetworkLink link: null
    property string hostId
    property bool sendEnabled: false
    readonly property FileExchangePage page: exchange

    readonly property color mutedColour: Theme.skinColor(view.ApplicationWindow.window, Theme.muted)

    spacing: Theme.spacingM

    // The shared action piece fades while disabled: it waits for the running transfer.
    component Action: ActionButton {}

    FileExchangePage {
        id: exchange
        link: view.link
        hostId: view.hostId
        sendEnabled: view.sendEnabled
    }

    Component.onCompleted: exchange.open()
    Component.onDestruction: exchange.close()

    SectionTitle {
        objectName: "fileExchangeTitle"
        Layout.fillWidth: true
        title: exchange.title
        subtitle: exchange.note
    }

    Label {
        objectName: "fileExchangeSendDisabled"
        Layout.fillWidth: true
        visible: !exchange.sendEnabled
        text: exchange.sendDisabledNote
        color: view.mutedColour
        wrapMode: Text.Wrap
    }

    Flow {
        Layout.fillWidth: true

        Action {
            objectName: "fileExchangeSend"
            text: exchange.sendLabel
            icon: "↑"
            enabled: exchange.canSend
            onPressed: exchange.sendFile()
        }
        Action {
            objectName: "fileExchangeRefresh"
            text: "Обновить список"
            icon: "↻"
            enabled: !exchange.busy
            onPressed: exchange.refresh()
        }
    }

    ColumnLayout {
        Layout.fillWidth: true
        visible: exchange.busy
        spacing: Theme.spacingXs

        ProgressBar {
            objectName: "fileExchangeProgress"
            Layout.fillWidth: true
            indeterminate: exchange.progress < 0
            value: Math.max(0, exchange.progress)
        }
        Label {
            objectName: "fileExchangeProgressText"
            Layout.fillWidth: true
            text: exchange.progressText
            color: view.mutedColour
            wrapMode: Text.Wrap
        }
    }

    // Selectable, so that a failure can be copied into a question for support.
    TextEdit {
        objectName: "fileExchangeMessage"
        Layout.fillWidth: true
        visible: exchange.message !== ""
        text: exchange.message
        readOnly: true
        selectByMouse: true
        wrapMode: TextEdit.Wrap
        color: view.Material.foreground
        selectionColor: view.Material.accent
        font.pixelSize: Theme.fontBody
    }

    Label {
        objectName: "fileExchangeEmpty"
        Layout.fillWidth: true
        visible: exchange.listEmpty
        text: exchange.emptyNote
        color: view.mutedColour
        wrapMode: Text.Wrap
    }

    Repeater {
        model: exchange.cards

        delegate: Panel {
            id: card
            objectName: "fileExchangeCard"

            required property var modelData
            readonly property string transferId: modelData.id

            Layout.fillWidth: true
            fill: Theme.white
            padding: 18

            contentItem: ColumnLayout {
                spacing: Theme.spacingXs

                Label {
                    objectName: "fileExchangeName"
                    Layout.fillWidth: true
                    text: card.modelData.name
                    font.weight: Font.Bold
                    wrapMode: Text.WrapAnywhere
                }
                Label {
                    objectName: "fileExchangeSize"
                    Layout.fillWidth: true
                    text: card.modelData.sizeLine
                    color: view.mutedColour
                }
                Label {
                    objectName: "fileExchangeState"
                    Layout.fillWidth: true
                    text: card.modelData.stateText
                    wrapMode: Text.Wrap
                }
                Flow {
                    Layout.fillWidth: true
                    Layout.topMargin: Theme.spacingXs

                    Action {
                        objectName: "fileExchangeSave"
                        visible: card.modelData.canSave
                        text: "Сохранить на компьютер"
                        icon: "↓"
                        enabled: !exchange.busy
                        onPressed: exchange.saveItem(card.transferId)
                    }
                    // Stays usable during a transfer: opening a folder changes nothing.
                    Action {
                        objectName: "fileExchangeOpen"
                        visible: card.modelData.canOpenFolder
                        text: "Открыть папку на ПК"
                        icon: "↗"
                        onPressed: exchange.openFolder(card.transferId)
                    }
                    Action {
                        objectName: "fileExchangeDelete"
                        text: "Удалить с сервера"
                        icon: "✕"
                        enabled: !exchange.busy
                        onPressed: exchange.deleteItem(card.transferId)
                    }
                }
            }
        }
    }
}
