import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio
import Tessary.Relay
import Tessary.Console

// Admits a remote console to the account's network: on a host a one-time pairing code as a
// QR code and a link; on a console the pasted link and the pairing's progress.
Panel {
    id: card

    property NetworkLink link: null
    readonly property DevicePairingCardState cardModel: cardState
    readonly property color mutedColour: Theme.skinColor(card.ApplicationWindow.window, Theme.muted)

    objectName: "devicePairingCard"
    Accessible.name: cardState.title
    Accessible.role: Accessible.Pane

    DevicePairingCardState {
        id: cardState
        link: card.link
    }
    Component.onCompleted: cardState.start()
    Component.onDestruction: cardState.dispose()

    contentItem: ColumnLayout {
        spacing: Theme.spacingM

        Label {
            Layout.fillWidth: true
            text: cardState.title
            font.pixelSize: Theme.fontTitle
            font.weight: Font.Bold
            wrapMode: Text.Wrap
        }
        Label {
            Layout.fillWidth: true
            text: cardState.introduction
            wrapMode: Text.Wrap
        }
        Label {
            objectName: "pairingUntrustedNote"
            Layout.fillWidth: true
            visible: !cardState.consoleFace && !cardState.trusted
            text: "Этот компьютер ещё не подтверждён в аккаунте и не может подтверждать телефон. QR станет доступен после восстановления доверия."
            color: Material.color(Material.DeepOrange)
            wrapMode: Text.Wrap
        }
        Flow {
            Layout.fillWidth: true
            spacing: Theme.spacingS
            Button {
                id: showCode
                objectName: "showPairingCode"
                readonly property color ink: enabled ? Theme.onAccent(showCode.ApplicationWindow.window) : Material.hintTextColor
                visible: !cardState.consoleFace
                text: "Показать код подключения"
                highlighted: true
                enabled: !cardState.busy && cardState.signedIn && cardState.trusted
                contentItem: RowLayout {
                    spacing: Theme.spacingS
                    MaterialIcon {
                        name: "qr_code"
                        color: showCode.ink
                    }
                    Label {
                        text: showCode.text
                        color: showCode.ink
                        Accessible.ignored: true
                    }
                }
                onClicked: cardState.makeInvite()
            }
            OutlinedAction {
                objectName: "enlargePairingCode"
                visible: !cardState.consoleFace && cardState.inviteLink !== ""
                text: "Увеличить код"
                iconName: "zoom_in"
                onPressed: largeCode.open()
            }
            FlatTextButton {
                objectName: "copyPairingLink"
                visible: !cardState.consoleFace && cardState.inviteLink !== ""
                text: "Скопировать ссылку"
                iconName: "content_copy"
                onClicked: cardState.copyLink()
            }
            OutlinedAction {
                objectName: "pastePairingLink"
                visible: cardState.consoleFace
                text: "Вставить ссылку"
                iconName: "content_paste"
                enabled: !cardState.busy
                onPressed: pasteDialog.ask()
            }
            OutlinedAction {
                visible: cardState.consoleFace
                text: "Проверить подключение"
                iconName: "sync"
                enabled: !cardState.busy && cardState.signedIn
                onPressed: cardState.check()
            }
            OutlinedAction {
                visible: cardState.consoleFace
                text: "Отменить подключение"
                iconName: "close"
                enabled: !cardState.busy
                onPressed: cardState.cancel()
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            visible: cardState.inviteLink !== ""
            spacing: Theme.spacingS
            PairingQr {
                objectName: "pairingQr"
                Layout.preferredWidth: Math.min(380, card.availableWidth)
                Layout.preferredHeight: Layout.preferredWidth
                content: cardState.inviteLink
                Accessible.name: "QR-код подключения"
                Accessible.role: Accessible.Graphic
                TapHandler {
                    onTapped: largeCode.open()
                }
            }
            Label {
                Layout.fillWidth: true
                text: "Код даёт доступ к вашей сети. Показывайте его только своим устройствам."
                wrapMode: Text.Wrap
            }
        }
        Label {
            objectName: "pairingRuntimeMessage"
            Layout.fillWidth: true
            visible: cardState.consoleFace && text !== ""
            text: cardState.runtimeMessage
            wrapMode: Text.Wrap
        }
        Label {
            objectName: "pairingMessage"
            Layout.fillWidth: true
            visible: text !== ""
            text: cardState.message
            wrapMode: Text.Wrap
        }
        ProgressBar {
            Layout.fillWidth: true
            visible: cardState.busy
            indeterminate: true
        }
    }

    QuestionDialog {
        id: pasteDialog
        objectName: "pastePairingDialog"
        title: "Подключить пульт"
        fieldLabel: "Ссылка подключения с основного устройства"
        confirmText: "Подключить"
        onAnswered: answer => cardState.receive(answer)
    }

    Dialog {
        id: largeCode
        objectName: "largePairingCode"
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        title: "Сканируйте в Велмиран на телефоне"
        width: Math.min(600 + leftPadding + rightPadding, parent ? parent.width - 32 : 640)

        // The code as large as the window lets it be: the whole dialog, note and button
        // included, stays inside the window also when it is low.
        readonly property real roomForCode: (parent ? parent.height - 32 : 760) - implicitHeaderHeight
                                            - implicitFooterHeight - topPadding - bottomPadding
                                            - largeCodeNote.implicitHeight - Theme.spacingM
        readonly property real codeSide: Math.max(120, Math.min(600, availableWidth, roomForCode))

        contentItem: ColumnLayout {
            spacing: Theme.spacingM
            PairingQr {
                Layout.preferredWidth: largeCode.codeSide
                Layout.preferredHeight: Layout.preferredWidth
                Layout.alignment: Qt.AlignHCenter
                content: cardState.inviteLink
                Accessible.name: "QR-код подключения"
                Accessible.role: Accessible.Graphic
            }
            Label {
                id: largeCodeNote
                Layout.fillWidth: true
                text: "На телефоне: Настройки → Сканировать код. Код действует 10 минут."
                wrapMode: Text.Wrap
            }
        }
        footer: DialogButtonBox {
            Button {
                text: "Закрыть"
                flat: true
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
                onClicked: largeCode.close()
            }
        }
    }
}
