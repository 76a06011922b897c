import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio
import Tessary.Console

// The signed-in account of the network page: whose account this is, and switching or
// leaving it, both held back while an account change must wait.
Panel {
    id: card

    required property NetworkPageState pageState
    signal leaveRequested(bool switching)

    objectName: "networkAccountCard"
    Accessible.name: "Аккаунт VELMIRAN"
    Accessible.role: Accessible.Pane

    contentItem: ColumnLayout {
        spacing: Theme.spacingM

        Label {
            Layout.fillWidth: true
            text: "Аккаунт VELMIRAN"
            font.pixelSize: 20
            font.weight: Font.Bold
            wrapMode: Text.Wrap
        }
        SelectableText {
            objectName: "networkAccountName"
            Layout.fillWidth: true
            text: card.pageState.accountName
            color: card.Material.foreground
            font.pixelSize: Theme.fontLarge
        }
        Label {
            Layout.fillWidth: true
            text: "Это аккаунт сети устройств. Аккаунт Codex находится в разделе «Помощник»."
            wrapMode: Text.Wrap
        }
        Flow {
            Layout.fillWidth: true
            spacing: Theme.spacingS
            OutlinedAction {
                objectName: "switchAccount"
                text: "Сменить аккаунт"
                iconName: "switch_account"
                enabled: !card.pageState.busy && !card.pageState.accountChangeBlocked
                onPressed: card.leaveRequested(true)
            }
            OutlinedAction {
                objectName: "signOut"
                text: "Выйти"
                iconName: "logout"
                enabled: !card.pageState.busy && !card.pageState.accountChangeBlocked
                onPressed: card.leaveRequested(false)
            }
        }
        Label {
            Layout.fillWidth: true
            visible: card.pageState.accountChangeBlocked
            text: "Смена аккаунта доступна после завершения задачи."
            wrapMode: Text.Wrap
        }
    }
}
