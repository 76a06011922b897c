import QtQuick
import QtQuick.Controls
import Tessary.Studio

// Where every start-up failure outside the headless node ends: the reason, selectable.
AppearanceApp {
    id: window
    objectName: "startupFailure"

    property string text

    title: "Тессари"
    baseTheme: Theme.designTheme
    width: 640
    height: 360

    TextEdit {
        objectName: "startupFailureText"
        anchors.centerIn: parent
        width: Math.min(implicitWidth, parent.width - 48)
        text: "Не удалось открыть Тессари.\n" + window.text
        readOnly: true
        selectByMouse: true
        wrapMode: TextEdit.Wrap
        horizontalAlignment: TextEdit.AlignHCenter
        color: window.Material.foreground
        selectionColor: window.Material.accent
        font.pixelSize: Theme.fontLarge
    }
}
