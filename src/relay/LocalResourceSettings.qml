import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio
import Tessary.Relay

// The card "Доступ к этому компьютеру": whether voice messages from the network's other
// devices play here, and which folders of this computer they may browse, read only. It is
// the one editor of these grants; the network page, the device resources panel and the
// device-setup wizard place it with the link. Nothing can be changed until the stored
// grants have been read, so a card that could not read them never saves over them.
Panel {
    id: card
    objectName: "localResourceSettings"

    property NetworkLink link: null
    readonly property LocalResourceSettingsModel model: grants
    readonly property color mutedColour: Theme.skinColor(card.ApplicationWindow.window, Theme.muted)

    LocalResourceSettingsModel {
        id: grants
        link: card.link
    }

    Component.onCompleted: grants.open()
    Component.onDestruction: grants.close()

    contentItem: ColumnLayout {
        spacing: Theme.spacingS

        ProgressBar {
            Layout.fillWidth: true
            indeterminate: true
            visible: grants.busy
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: Theme.spacingM
            MaterialIcon {
                Layout.alignment: Qt.AlignTop
                name: "security"
                size: 28
                color: Theme.paletteRole(card.ApplicationWindow.window, "accent")
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Label {
                    Layout.fillWidth: true
                    text: "Доступ к этому компьютеру"
                    font.pixelSize: Theme.fontLarge
                    font.weight: Font.Bold
                    wrapMode: Text.Wrap
                }
                Label {
                    Layout.fillWidth: true
                    text: "Только доверенные устройства. Эти права меняются здесь."
                    color: card.mutedColour
                    wrapMode: Text.Wrap
                }
            }
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: Theme.spacingM
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Label {
                    Layout.fillWidth: true
                    text: voice.Accessible.name
                    wrapMode: Text.Wrap
                }
                Label {
                    Layout.fillWidth: true
                    text: "Воспроизводить через динамики. Громкость не меняется."
                    color: card.mutedColour
                    wrapMode: Text.Wrap
                }
            }
            Switch {
                id: voice
                checked: grants.voiceMessages
                enabled: grants.canChange
                Accessible.name: "Принимать голосовые сообщения"
                onToggled: {
                    grants.setVoiceMessages(checked)
                    // What is shown is what is stored: the card's settings, not the click.
                    checked = Qt.binding(() => grants.voiceMessages)
                }
            }
        }

        Repeater {
            model: grants.roots
            delegate: RowLayout {
                id: root
                required property var modelData
                required property int index
                Layout.fillWidth: true
                spacing: Theme.spacingM
                Accessible.role: Accessible.Grouping
                Accessible.name: modelData.name
                Accessible.description: modelData.path

                MaterialIcon {
                    name: "folder_shared"
                    size: 24
                    color: Theme.paletteRole(card.ApplicationWindow.window, "accent")
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 0
                    Label {
                        Layout.fillWidth: true
                        text: root.modelData.name
                        wrapMode: Text.WrapAnywhere
                    }
                    Label {
                        Layout.fillWidth: true
                        text: root.modelData.path
                        font.pixelSize: Theme.fontSmall
                        color: card.mutedColour
                        wrapMode: Text.WrapAnywhere
                    }
                }
                IconButton {
                    enabled: grants.canChange
                    iconName: "close"
                    hint: "Закрыть доступ к папке"
                    Accessible.description: root.modelData.path
                    onClicked: grants.closeRoot(root.index)
                }
            }
        }

        FlatTextButton {
            enabled: grants.canChange
            iconName: "create_new_folder"
            text: "Разрешить папку для просмотра"
            onClicked: grants.grantFolder()
        }

        SelectableText {
            objectName: "localResourceSettingsError"
            Layout.fillWidth: true
            visible: grants.errorText !== ""
            text: grants.errorText
            color: Theme.role(card.ApplicationWindow.window, "error", "#B3261E")
        }
    }
}
