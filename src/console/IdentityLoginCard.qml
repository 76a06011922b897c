import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio
import Tessary.Relay
import Tessary.Console

// The card of browser sign-in methods: before sign-in the quick sign-in, after it linking
// a method, confirming the account again and changing the password.
Panel {
    id: card

    property NetworkLink link: null
    readonly property IdentityLoginCardState cardModel: cardState
    readonly property color mutedColour: Theme.skinColor(card.ApplicationWindow.window, Theme.muted)

    Accessible.name: cardState.title
    Accessible.role: Accessible.Pane

    IdentityLoginCardState {
        id: cardState
        link: card.link
    }
    Component.onCompleted: cardState.start()
    Component.onDestruction: cardState.dispose()

    component Method: OutlinedAction {
        enabled: cardState.methodEnabled
    }
    component TextAction: FlatTextButton {}
    component Secret: PasswordField {
        Layout.fillWidth: true
        placeholderText: label
    }

    contentItem: ColumnLayout {
        spacing: Theme.spacingM

        Label {
            Layout.fillWidth: true
            text: cardState.title
            font.pixelSize: 20
            font.weight: Font.Bold
            wrapMode: Text.Wrap
        }
        Flow {
            Layout.fillWidth: true
            spacing: Theme.spacingS
            visible: cardState.googleOffered || cardState.passkeyOffered
            Method {
                visible: cardState.googleOffered
                text: cardState.googleLabel
                iconName: "account_circle"
                onPressed: card.begin("google")
            }
            Method {
                visible: cardState.passkeyOffered
                text: cardState.passkeyLabel
                iconName: "key"
                onPressed: card.begin("passkey")
            }
        }
        Label {
            objectName: "identityMethodsMissing"
            Layout.fillWidth: true
            visible: text !== ""
            text: cardState.methodsMissing
            wrapMode: Text.Wrap
        }
        Label {
            Layout.fillWidth: true
            visible: cardState.showGoogleHint
            text: "Вход через Google ещё не настроен владельцем сервиса. Доступен вход по логину и паролю."
            wrapMode: Text.Wrap
        }
        Label {
            objectName: "identityStatus"
            Layout.fillWidth: true
            visible: text !== ""
            text: cardState.status
            wrapMode: Text.Wrap
        }
        Label {
            objectName: "identityError"
            Layout.fillWidth: true
            visible: text !== ""
            text: cardState.error
            color: Material.color(Material.DeepOrange)
            wrapMode: Text.Wrap
        }
        Flow {
            Layout.fillWidth: true
            spacing: Theme.spacingS
            visible: cardState.signedIn
            TextAction {
                visible: cardState.googleOffered
                text: "Подтвердить вход через Google"
                iconName: "verified_user"
                enabled: !cardState.busy
                onClicked: cardState.confirm("google")
            }
            TextAction {
                visible: cardState.passkeyOffered
                text: "Подтвердить ключом доступа"
                iconName: "verified_user"
                enabled: !cardState.busy
                onClicked: cardState.confirm("passkey")
            }
            TextAction {
                objectName: "changePassword"
                text: "Изменить пароль VELMIRAN"
                iconName: "password"
                enabled: !cardState.busy && !cardState.blocked
                onClicked: card.askPassword()
            }
        }
        Label {
            Layout.fillWidth: true
            visible: text !== ""
            text: cardState.accountLine
            wrapMode: Text.Wrap
        }
        Flow {
            Layout.fillWidth: true
            spacing: Theme.spacingS
            visible: cardState.flowUnderWay
            TextAction {
                text: "Проверить результат входа"
                iconName: "sync"
                enabled: !cardState.busy
                onClicked: cardState.resume()
            }
            TextAction {
                text: "Отменить вход"
                iconName: "close"
                enabled: cardState.cancelEnabled
                onClicked: cardState.cancel()
            }
        }
        ProgressBar {
            Layout.fillWidth: true
            visible: cardState.busy
            indeterminate: true
        }
        Label {
            Layout.fillWidth: true
            text: "Google и ключ доступа подтверждают аккаунт. Управление устройствами требует отдельной привязки."
            font.pixelSize: Theme.fontSmall
            color: card.mutedColour
            wrapMode: Text.Wrap
        }
    }

    function begin(method) {
        if (cardState.beginNeedsPassword()) {
            linkDialog.method = method
            linkDialog.ask()
        } else {
            cardState.begin(method)
        }
    }
    function askPassword() {
        passwordDialog.withStepUp = cardState.stepUpValid()
        passwordDialog.open()
    }

    QuestionDialog {
        id: linkDialog
        objectName: "linkMethodDialog"
        property string method
        title: "Привязать способ входа"
        fieldLabel: "Пароль текущего аккаунта VELMIRAN"
        hiddenText: true
        trimAnswer: false
        confirmText: "Продолжить"
        onAnswered: answer => cardState.beginWithPassword(linkDialog.method, answer)
    }

    Dialog {
        id: passwordDialog
        objectName: "passwordDialog"
        property bool withStepUp: false

        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(520, parent ? parent.width - 48 : 520)
        modal: true
        title: "Изменить пароль VELMIRAN"
        onOpened: {
            currentField.text = ""
            newField.text = ""
            repeatField.text = ""
            (passwordDialog.withStepUp ? newField : currentField).forceActiveFocus()
        }

        contentItem: ColumnLayout {
            spacing: Theme.spacingM
            Secret {
                id: currentField
                visible: !passwordDialog.withStepUp
                label: "Текущий пароль"
            }
            Secret {
                id: newField
                label: "Новый пароль, от 10 символов"
            }
            Secret {
                id: repeatField
                label: "Повторите новый пароль"
            }
            Label {
                Layout.fillWidth: true
                text: "Вход Codex и права устройств не изменятся."
                wrapMode: Text.Wrap
            }
        }
        footer: DialogButtonBox {
            Button {
                text: "Отмена"
                flat: true
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
                onClicked: passwordDialog.close()
            }
            FilledButton {
                text: "Сохранить"
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
                onClicked: {
                    passwordDialog.close()
                    cardState.changePassword(currentField.text, newField.text, repeatField.text,
                                             passwordDialog.withStepUp)
                }
            }
        }
    }
}
