import QtQuick
import QtQuick.Controls
import Tessary.Studio

// The connection card's main button, the same in its full and compact forms: it connects
// the engine, confirms the chosen account or starts the browser sign-in; while connecting
// it says so, shows a small progress ring and does nothing.
Button {
    id: button
    objectName: "connect"

    required property ConnectionCard card

    highlighted: true
    text: card.buttonLabel
    enabled: card.buttonEnabled
    onClicked: card.connectStep()
    Accessible.name: text

    contentItem: Item {
        implicitWidth: row.implicitWidth
        implicitHeight: row.implicitHeight
        Row {
            id: row
            anchors.centerIn: parent
            spacing: Theme.spacingS
            BusyIndicator {
                visible: button.card.connecting
                running: visible
                width: 18
                height: 18
                padding: 0
                anchors.verticalCenter: parent.verticalCenter
                Accessible.ignored: true
            }
            MaterialIcon {
                visible: !button.card.connecting
                name: "link"
                size: 18
                color: !button.enabled ? button.Material.hintTextColor : Theme.onAccent(button.ApplicationWindow.window)
                anchors.verticalCenter: parent.verticalCenter
            }
            Label {
                text: button.text
                color: !button.enabled ? button.Material.hintTextColor : Theme.onAccent(button.ApplicationWindow.window)
                Accessible.ignored: true
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }
}
