import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio
import Tessary.Relay
import Tessary.Console

// The agent-account card: for this computer when given a controller, for a chosen host when
// given a relay link.
Panel {
    id: card

    property NetworkLink link: null
    property var controller: null
    readonly property AccountControlsState cardModel: cardState
    readonly property color mutedColour: Theme.skinColor(card.ApplicationWindow.window, Theme.muted)

    objectName: "accountControls"
    Accessible.name: "Аккаунт Codex"
    Accessible.role: Accessible.Pane

    AccountControlsState {
        id: cardState
        link: card.controller ? null : card.link
        controller: card.controller
    }
    Component.onCompleted: cardState.start()
    Component.onDestruction: cardState.dispose()

    function act(action) {
        if (cardState.busy || cardState.pending)
            return
        const question = cardState.actionDialog(action)
        if (question.title === undefined) {
            cardState.act(action)
            return
        }
        actionDialog.action = action
        actionDialog.title = question.title
        actionDialog.text = question.text
        actionDialog.cancelText = question.back
        actionDialog.confirmText = question.confirm
        actionDialog.ask()
    }

    component Note: Label {
        Layout.fillWidth: true
        wrapMode: Text.Wrap
    }

    contentItem: ColumnLayout {
        spacing: Theme.spacingM

        CardTitle {
            text: "Аккаунт Codex"
        }
        Note {
            text: "Подписка AI отдельно от аккаунта вашей сети VELMIRAN."
            color: card.mutedColour
        }
        ColumnLayout {
            Layout.fillWidth: true
            visible: cardState.remote
            spacing: Theme.spacingXs
            Label {
                text: "Устройство с Codex"
                font.pixelSize: Theme.fontSmall
                Accessible.ignored: true
            }
            ComboBox {
                objectName: "accountHost"
                Layout.fillWidth: true
                model: cardState.hosts
                textRole: "name"
                valueRole: "id"
                currentIndex: cardState.hostIndex
                enabled: !cardState.busy && !cardState.pending
                Accessible.name: "Устройство с Codex"
                onActivated: index => cardState.chooseHost(cardState.hosts[index].id)
            }
        }
        Note {
            objectName: "accountLine"
            text: cardState.accountLine
            font.weight: Font.Medium
        }
        Note {
            visible: !cardState.switchSupported
            text: "Для смены аккаунта обновите основной хост."
        }
        Note {
            visible: !cardState.hostAvailable
            text: "Хост недоступен или занят. Пульт и сохранённые данные остаются доступны."
        }
        Note {
            visible: cardState.confirmationRequired
            text: "Новый вход требует вашего подтверждения. Поручения пока не запускаются."
        }
        Note {
            visible: cardState.remote
            text: "Без кода устройства: Google-вход откроется на выбранном компьютере. После входа подтвердите аккаунт на телефоне."
        }
        Note {
            visible: cardState.remote && cardState.switchSupported && !cardState.browserSupported
            text: "Для входа без кода обновите компьютерный хост."
        }
        Note {
            visible: cardState.remote && cardState.hostBrowserLogin
            text: "Вход открыт на компьютере. Завершите его там; выбранный аккаунт появится здесь автоматически."
        }
        ColumnLayout {
            Layout.fillWidth: true
            visible: !cardState.remote && cardState.hasLoginUrl
            spacing: Theme.spacingS
            Note {
                text: "В браузере выберите Google, Apple или вход по почте. Код устройства не нужен. Если открыт прежний аккаунт, смените его на странице OpenAI."
            }
            FilledButton {
                text: "Открыть вход в браузере"
                enabled: !cardState.busy
                onClicked: cardState.openLogin()
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            visible: cardState.userCode !== ""
            spacing: Theme.spacingS
            Note {
                text: "1. Откройте вход и выберите нужный Google, Apple или другой аккаунт на странице OpenAI."
            }
            SelectableText {
                objectName: "accountUserCode"
                text: cardState.userCode
                font.pixelSize: Theme.fontHeadline
                font.weight: Font.Bold
                color: card.Material.foreground
            }
            Flow {
                Layout.fillWidth: true
                spacing: Theme.spacingS
                FilledButton {
                    text: "Открыть вход OpenAI"
                    // No sign-in page of this program opens from here.
                    enabled: false
                }
                FlatTextButton {
                    text: "Копировать код"
                    iconName: "content_copy"
                    onClicked: cardState.copyCode()
                }
            }
            Note {
                text: "2. Вернитесь сюда, проверьте адрес аккаунта и подтвердите выбор."
            }
        }
        Note {
            objectName: "accountError"
            visible: text !== ""
            text: cardState.error
            color: Theme.role(card.ApplicationWindow.window, "error", Material.color(Material.Red))
        }
        Note {
            objectName: "accountPending"
            visible: text !== ""
            text: cardState.pendingLine
        }
        Note {
            objectName: "accountUnconfirmed"
            visible: text !== ""
            text: cardState.unconfirmedLine
        }
        ExpandableEntry {
            Layout.fillWidth: true
            visible: cardState.remote
            title: "Другой способ: вход по коду"
            Note {
                text: "Для входа только с телефона OpenAI требует включённый вход по коду устройства в настройках безопасности ChatGPT. Обычный браузерный вход на ПК этого не требует."
            }
            OutlinedAction {
                text: "Получить код для входа на телефоне"
                iconName: "pin"
                enabled: cardState.canCodeLogin
                onPressed: card.act("account_switch")
            }
        }
        Flow {
            Layout.fillWidth: true
            spacing: Theme.spacingS
            OutlinedAction {
                objectName: "signInOtherAccount"
                text: "Войти в другой аккаунт"
                iconName: "switch_account"
                enabled: cardState.canSignInOther
                onPressed: card.act(cardState.remote ? "account_browser" : "account_switch")
            }
            FilledButton {
                visible: cardState.showUseAccount
                text: "Использовать этот аккаунт"
                enabled: cardState.canUseAccount
                onClicked: card.act("account_confirm")
            }
            OutlinedAction {
                visible: cardState.showCancel
                text: "Отменить вход"
                iconName: "close"
                enabled: cardState.canCancel
                onPressed: card.act("account_cancel")
            }
            OutlinedAction {
                objectName: "checkAccount"
                text: "Проверить"
                iconName: "refresh"
                enabled: !cardState.busy
                onPressed: cardState.refreshNow()
            }
        }
    }

    QuestionDialog {
        id: actionDialog
        objectName: "accountActionDialog"
        property string action
        onAnswered: cardState.act(actionDialog.action)
    }
}
