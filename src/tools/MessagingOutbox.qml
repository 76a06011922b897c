import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio
import Tessary.Tools

// "Отправки": the service's outbox in its own order; a send that waits for the person is
// confirmed here. There is no repeat and no cancel. A long outbox scrolls within a list
// of bounded height, which makes only the cards in view.
ColumnLayout {
    id: outbox

    property MessagingSettingsModel model
    readonly property color muted: Theme.skinColor(outbox.ApplicationWindow.window, Theme.muted)
    // A few cards show at once; more scroll inside the list.
    readonly property real tallest: Math.max(Theme.spacingXl * 12, (outbox.Window.height || 0) * 0.6)

    spacing: Theme.spacingS

    SectionTitle {
        Layout.fillWidth: true
        title: "Отправки"
    }
    // Above the list, where it is read before the list is scrolled.
    Label {
        Layout.fillWidth: true
        visible: text !== ""
        text: outbox.model.outbox.omittedNote
        color: outbox.muted
        wrapMode: Text.Wrap
    }
    ListView {
        id: cards
        objectName: "messagingOutbox"
        Layout.fillWidth: true
        Layout.preferredHeight: Math.min(contentHeight, outbox.tallest)
        visible: count > 0
        clip: true
        spacing: Theme.spacingS
        interactive: contentHeight > height
        boundsBehavior: Flickable.StopAtBounds
        model: outbox.model.outbox
        ScrollBar.vertical: ScrollBar {}
        Accessible.role: Accessible.List
        Accessible.name: "Отправки"

        delegate: Panel {
            id: card
            required property int index
            required property string route
            required property string message
            required property string file
            required property string stateLine
            required property bool confirmable
            width: cards.width
            padding: Theme.spacingL
            Accessible.role: Accessible.Grouping
            Accessible.name: card.route

            contentItem: ColumnLayout {
                spacing: Theme.spacingXs
                Label {
                    Layout.fillWidth: true
                    text: card.route
                    font.weight: Font.Medium
                    wrapMode: Text.WrapAnywhere
                }
                Label {
                    Layout.fillWidth: true
                    visible: card.message !== ""
                    text: card.message
                    wrapMode: Text.Wrap
                }
                Label {
                    Layout.fillWidth: true
                    visible: card.file !== ""
                    text: card.file
                    wrapMode: Text.WrapAnywhere
                }
                Label {
                    Layout.fillWidth: true
                    text: card.stateLine
                    color: outbox.muted
                    wrapMode: Text.Wrap
                }
                ActionButton {
                    visible: card.confirmable
                    text: "Подтвердить эту отправку"
                    iconName: "check"
                    enabled: !outbox.model.busy
                    onPressed: outbox.model.confirm(card.index)
                }
            }
        }
    }
}
