import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio
import Tessary.Tools

// "Отправки": the service's outbox in its own order; a send that waits for the person is
// confirmed here. There is no repeat and no cancel.
ColumnLayout {
    id: outbox

    property MessagingSettingsModel model
    readonly property color muted: Theme.skinColor(outbox.ApplicationWindow.window, Theme.muted)

    spacing: Theme.spacingS

    SectionTitle {
        Layout.fillWidth: true
        title: "Отправки"
    }
    Repeater {
        model: outbox.model.outbox
        delegate: Panel {
            id: card
            required property var modelData
            required property int index
            Layout.fillWidth: true
            padding: Theme.spacingL
            Accessible.role: Accessible.Grouping
            Accessible.name: card.modelData.route

            contentItem: ColumnLayout {
                spacing: Theme.spacingXs
                Label {
                    Layout.fillWidth: true
                    text: card.modelData.route
                    font.weight: Font.Medium
                    wrapMode: Text.WrapAnywhere
                }
                Label {
                    Layout.fillWidth: true
                    visible: card.modelData.text !== ""
                    text: card.modelData.text
                    wrapMode: Text.Wrap
                }
                Label {
                    Layout.fillWidth: true
                    visible: card.modelData.file !== ""
                    text: card.modelData.file
                    wrapMode: Text.WrapAnywhere
                }
                Label {
                    Layout.fillWidth: true
                    text: card.modelData.state
                    color: outbox.muted
                    wrapMode: Text.Wrap
                }
                ActionButton {
                    visible: card.modelData.confirmable
                    text: "Подтвердить эту отправку"
                    iconName: "check"
                    enabled: !outbox.model.busy
                    onPressed: outbox.model.confirm(card.index)
                }
            }
        }
    }
}
