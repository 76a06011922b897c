import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio

// One course card as the lesson page and the memo library show it: its leading text, its
// paragraphs, its items as bullets and its code as text a person can select and copy.
// `card` is the card's content as CardContent gives it.
ColumnLayout {
    id: content

    property var card: ({})
    readonly property var win: content.ApplicationWindow.window

    spacing: Theme.spacingS

    Label {
        Layout.fillWidth: true
        visible: text !== ""
        text: content.card.text !== undefined ? content.card.text : ""
        wrapMode: Text.Wrap
        lineHeight: 1.5
    }
    Repeater {
        model: content.card.paragraphs !== undefined ? content.card.paragraphs : []
        delegate: Label {
            required property string modelData
            Layout.fillWidth: true
            text: modelData
            wrapMode: Text.Wrap
            lineHeight: 1.5
        }
    }
    Repeater {
        model: content.card.items !== undefined ? content.card.items : []
        delegate: Label {
            required property string modelData
            Layout.fillWidth: true
            text: "• " + modelData
            wrapMode: Text.Wrap
            lineHeight: 1.5
        }
    }
    Rectangle {
        Layout.fillWidth: true
        visible: content.card.code !== undefined && content.card.code !== ""
        implicitHeight: code.implicitHeight + 2 * Theme.spacingM
        radius: Theme.radiusS
        color: Theme.skinColor(content.win, Theme.paper)
        SelectableText {
            id: code
            x: Theme.spacingM
            y: Theme.spacingM
            width: parent.width - 2 * Theme.spacingM
            text: content.card.code !== undefined ? content.card.code : ""
            font.family: "monospace"
            font.pixelSize: Theme.fontBody - 1
            color: content.Material.foreground
        }
    }
}
