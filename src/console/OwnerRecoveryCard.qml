import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio
import Tessary.Relay
import Tessary.Console

// Offers an installation that is signed in but no longer trusted to rejoin its network as
// the owner; nothing at all while the link is signed out or trusted.
Panel {
    id: card

    property NetworkLink link: null
    readonly property OwnerRecoveryCardState cardModel: cardState

    objectName: "ownerRecoveryCard"
    visible: cardState.shown
    Accessible.name: "Восстановить подключение"
    Accessible.role: Accessible.Pane

    OwnerRecoveryCardState {
        id: cardState
        link: card.link
    }
    Component.onCompleted: cardState.start()
    Component.onDestruction: cardState.dispose()

    contentItem: ColumnLayout {
        spacing: Theme.spacingM

        Label {
            Layout.fillWidth: true
            text: "Восстановить подключение"
            font.pixelSize: 18
            font.weight: Font.Bold
            wrapMode: Text.Wrap
        }
        Label {
            objectName: "ownerRecoveryLine"
            Layout.fillWidth: true
            text: cardState.line
            wrapMode: Text.Wrap
        }
        Flow {
            Layout.fillWidth: true
            spacing: Theme.spacingS
            FilledButton {
                objectName: "recoverHere"
                visible: cardState.eligible
                text: "Восстановить на этом устройстве"
                enabled: !cardState.busy
                onClicked: confirmDialog.ask()
            }
            FlatTextButton {
                objectName: "checkRecovery"
                text: "Проверить восстановление"
                iconName: "sync"
                enabled: !cardState.busy
                onClicked: cardState.check()
            }
        }
        ProgressBar {
            Layout.fillWidth: true
            implicitHeight: 2
            visible: cardState.busy
            indeterminate: true
        }
        Label {
            objectName: "ownerRecoveryMessage"
            Layout.fillWidth: true
            visible: text !== ""
            text: cardState.message
            wrapMode: Text.Wrap
        }
    }

    QuestionDialog {
        id: confirmDialog
        objectName: "ownerRecoveryDialog"
        title: "Снова подключить это устройство?"
        text: "Старые входы в этой сети истекли. Подтвердите повторное подключение этой установки её локальным ключом. Старые устройства и переписка сохранятся. Их права управления и файловые разрешения не передаются."
        confirmText: "Подключить это устройство"
        onAnswered: cardState.recover()
    }
}
