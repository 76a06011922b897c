import QtQuick
import QtQuick.Controls
import Tessary.Studio

// One message of a conversation with the agent: what the person wrote (right-aligned, at
// 86 % of the width), the agent's progress, an intermediate or final answer, or a plain
// assistant message. A progress message can be folded; the fold is kept in the screen's
// page storage under `storageKey`, so it survives the card being scrolled away and back.
//
// A long message is drawn as several cards, one per part of its text (`part` from 0), so a
// list lays out only the parts in view: the first carries the header, the last closes the
// box, and between them the box runs on without a seam.
Item {
    id: card

    property string text
    property bool isUser: false
    // The message's "phase" when it is a text, else null.
    property var phase: null
    property bool streaming: false
    // The conversation's work is folded away (WorkspaceLayout.workFor).
    property bool workCollapsed: false
    property string storageKey
    property PageStorage pageStorage: null

    property int part: 0
    property bool lastPart: true

    property bool progressCollapsed: false

    readonly property var look: ConversationMessageStyle.lookOf(
                                    isUser, phase, Theme.appliedAppearance(card.ApplicationWindow.window))
    readonly property bool isProgress: look.kind === "progress"
    readonly property bool isFinal: look.kind === "final"
    readonly property bool hidden: workCollapsed && (look.kind === "progress" || look.kind === "partial")
    readonly property bool opensMessage: part === 0
    // A folded progress message shows its header only.
    readonly property bool folded: isProgress && progressCollapsed && !opensMessage
    // The box ends with this card: the message's last part, or a folded message's header.
    readonly property bool closesBox: lastPart || (isProgress && progressCollapsed)
    // How far a joined edge of the box reaches past the card, where it is clipped away.
    readonly property int joinReach: box.radius + 2
    // A part that ends a paragraph ends with its line break; the next part starts on the
    // next line, so the empty line after the break is not drawn.
    readonly property bool endsWithBreak: !lastPart && text.endsWith("\n")

    function readFold() {
        progressCollapsed = pageStorage !== null && pageStorage.flag(storageKey)
    }
    function toggleProgress() {
        progressCollapsed = !progressCollapsed
        if (pageStorage !== null && storageKey !== "")
            pageStorage.setValue(storageKey, progressCollapsed)
    }
    onStorageKeyChanged: readFold()
    onPageStorageChanged: readFold()
    Component.onCompleted: readFold()
    // The other parts of a folded message follow the fold.
    Connections {
        target: card.pageStorage
        function onValueChanged(key) {
            if (key === card.storageKey)
                card.readFold()
        }
    }

    objectName: look.key
    visible: !hidden && !folded
    clip: !opensMessage || !closesBox
    implicitWidth: 480
    implicitHeight: hidden || folded ? 0 : box.contentHeight

    Rectangle {
        id: box

        readonly property int padding: 14

        Accessible.role: Accessible.Grouping
        Accessible.name: card.look.label
        Accessible.description: card.text

        // The card's own height: a joined edge has no padding.
        readonly property real contentHeight: column.implicitHeight + (card.opensMessage ? padding : 0)
                                              + (card.closesBox ? padding : 0)

        width: card.isUser ? card.width * 0.86 : card.width
        x: card.isUser ? card.width - width : 0
        y: card.opensMessage ? 0 : -card.joinReach
        implicitHeight: contentHeight + (card.opensMessage ? 0 : card.joinReach) + (card.closesBox ? 0 : card.joinReach)
        height: implicitHeight
        radius: 16
        color: card.look.fill
        border.width: card.look.borderWidth
        border.color: card.look.border

        Column {
            id: column
            x: box.padding
            y: card.opensMessage ? box.padding : card.joinReach
            width: box.width - 2 * box.padding
            spacing: 4

            // The header only opens a message: the other parts of a long one make none of it.
            Loader {
                active: card.opensMessage
                visible: active
                width: parent.width
                sourceComponent: Column {
                    spacing: column.spacing

                    Row {
                        spacing: 8
                        MaterialIcon {
                            name: card.look.icon
                            size: card.isFinal ? 24 : 18
                            color: card.look.header
                            anchors.verticalCenter: parent.verticalCenter
                        }
                        Label {
                            text: card.look.label
                            font.weight: Font.Bold
                            font.pixelSize: card.isFinal ? Theme.fontLarge : Theme.fontBody
                            color: card.look.header
                            anchors.verticalCenter: parent.verticalCenter
                        }
                    }
                    Label {
                        visible: !card.isUser && card.streaming
                        text: "Печатает…"
                        font.pixelSize: Theme.fontSmall
                        color: card.look.body
                        opacity: 0.8
                    }
                    FlatTextButton {
                        objectName: "toggle-progress-text"
                        visible: card.isProgress
                        x: -6
                        text: card.progressCollapsed ? "Развернуть" : "Свернуть"
                        iconName: card.progressCollapsed ? "expand_more" : "expand_less"
                        onClicked: card.toggleProgress()
                    }
                    Item {
                        // Under a final answer a thin rule in its header colour, else a small gap.
                        width: parent.width
                        height: card.isFinal ? 9 : 2
                        Rectangle {
                            visible: card.isFinal
                            anchors.verticalCenter: parent.verticalCenter
                            width: parent.width
                            height: 1
                            color: Qt.rgba(card.look.header.r, card.look.header.g, card.look.header.b, 0.25)
                        }
                    }
                }
            }
            Item {
                visible: card.text !== "" && !(card.isProgress && card.progressCollapsed)
                width: parent.width
                implicitHeight: body.implicitHeight - (card.endsWithBreak ? body.contentHeight / Math.max(1, body.lineCount) : 0)
                SelectableText {
                    id: body
                    width: parent.width
                    text: card.text
                    color: card.look.body
                    font.pixelSize: card.isProgress ? Theme.fontBody - 1 : Theme.fontBody
                }
            }
        }
    }
}
