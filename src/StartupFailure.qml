import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio

// Where every start-up failure outside the headless node ends: the reason, selectable.
// When the failure can be got past by the person (a turn left unconfirmed), what to check
// and the button that goes on once they have.
AppearanceApp {
    id: window
    objectName: "startupFailure"

    property string text
    // What the person should check, and the button that goes on afterwards; none: the
    // reason alone.
    property string advice
    property string actionText
    // Start-up, which takes the button's press (its `reviewed`).
    property QtObject startup: null

    title: "Тессари"
    baseTheme: Theme.designTheme
    width: 640
    height: advice !== "" ? 560 : 360

    ScrollArea {
        id: page
        anchors.fill: parent
        contentHeight: Math.max(height, column.implicitHeight + 2 * Theme.spacingXl)
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            width: Math.min(page.width - 2 * Theme.spacingXl, 560)
            x: (page.width - width) / 2
            y: Math.max(Theme.spacingXl, (page.height - implicitHeight) / 2)
            spacing: Theme.spacingL

            TextEdit {
                objectName: "startupFailureText"
                Layout.fillWidth: true
                text: "Не удалось открыть Тессари.\n" + window.text
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
                horizontalAlignment: TextEdit.AlignHCenter
                color: window.Material.foreground
                selectionColor: window.Material.accent
                font.pixelSize: Theme.fontLarge
            }
            TextEdit {
                objectName: "startupFailureAdvice"
                Layout.fillWidth: true
                visible: window.advice !== ""
                text: window.advice
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
                color: window.Material.foreground
                selectionColor: window.Material.accent
                font.pixelSize: Theme.fontBody
            }
            FilledButton {
                objectName: "startupFailureAction"
                Layout.alignment: Qt.AlignHCenter
                visible: window.actionText !== "" && window.startup !== null
                text: window.actionText
                iconName: "check"
                onClicked: window.startup.reviewed()
            }
        }
    }
}
