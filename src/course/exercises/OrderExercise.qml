import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Course
import Tessary.Studio

// "Сначала смысл потом действие": four work steps to put in order by dragging a card's
// handle or with its arrows, then to check.
ColumnLayout {
    id: screen

    readonly property var win: screen.ApplicationWindow.window
    // Every card as tall as the tallest one needs: a narrow window wraps a card's words onto
    // more lines, and the cards keep one pitch, so that a dragged card lands in its gap.
    property int cardHeight: 72
    readonly property int gap: Theme.spacingS
    signal complete

    function measure() {
        let tallest = 72
        for (let index = 0; index < cards.count; ++index) {
            const card = cards.itemAt(index)
            if (card)
                tallest = Math.max(tallest, Math.ceil(card.needed))
        }
        cardHeight = tallest
    }

    spacing: Theme.spacingL

    OrderExerciseModel {
        id: steps
        onCompletion: screen.complete()
    }

    SectionTitle {
        Layout.fillWidth: true
        title: "Сначала смысл потом действие"
        subtitle: "Перетащите карточки или используйте стрелки. Начните с того, зачем нужна функция."
    }
    // The cards stand at fixed places; a dragged card follows the hand until it is dropped.
    Item {
        id: list
        Layout.fillWidth: true
        implicitHeight: 4 * screen.cardHeight + 3 * screen.gap

        Repeater {
            id: cards
            model: steps.order
            onItemAdded: Qt.callLater(screen.measure)
            delegate: Rectangle {
                id: card
                required property int modelData
                required property int index
                readonly property var step: steps.steps[modelData]
                readonly property real needed: words.implicitHeight + 2 * Theme.spacingS
                onNeededChanged: Qt.callLater(screen.measure)
                objectName: "step-" + modelData
                width: list.width
                height: screen.cardHeight
                y: index * (screen.cardHeight + screen.gap)
                z: handle.drag.active ? 2 : 1
                radius: Theme.radiusM
                color: Theme.skinColor(screen.win, Theme.white)
                border.width: 1
                border.color: Theme.role(screen.win, "outlineVariant", "#CAC4D0")

                RowLayout {
                    anchors.fill: parent
                    anchors.leftMargin: Theme.spacingS
                    anchors.rightMargin: Theme.spacingS
                    spacing: Theme.spacingS
                    MaterialIcon {
                        name: "drag_indicator"
                        size: 24
                        color: Theme.skinColor(screen.win, Theme.muted)
                        MouseArea {
                            id: handle
                            anchors.fill: parent
                            anchors.margins: -8
                            cursorShape: Qt.OpenHandCursor
                            // The page scrolls under a vertical drag unless the handle keeps it.
                            preventStealing: true
                            drag.target: card
                            drag.axis: Drag.YAxis
                            drag.minimumY: 0
                            drag.maximumY: list.height - card.height
                            onReleased: {
                                // The gap the card's middle came to, counted before the move.
                                const middle = card.y + card.height / 2
                                const pitch = screen.cardHeight + screen.gap
                                let gapIndex = 0
                                for (let position = 0; position < 4; ++position) {
                                    if (position * pitch + screen.cardHeight / 2 < middle)
                                        gapIndex = position + 1
                                }
                                const from = card.index
                                card.y = Qt.binding(() => card.index * (screen.cardHeight + screen.gap))
                                steps.drop(from, gapIndex)
                            }
                        }
                    }
                    ColumnLayout {
                        id: words
                        Layout.fillWidth: true
                        spacing: 2
                        Label {
                            Layout.fillWidth: true
                            text: card.step.title
                            font.weight: Font.Bold
                            wrapMode: Text.Wrap
                        }
                        Label {
                            Layout.fillWidth: true
                            text: card.step.hint
                            font.pixelSize: Theme.fontSmall
                            color: Theme.skinColor(screen.win, Theme.muted)
                            wrapMode: Text.Wrap
                        }
                    }
                    IconButton {
                        iconName: "arrow_upward"
                        hint: "Выше: " + card.step.title
                        enabled: card.index > 0
                        onClicked: steps.move(card.index, card.index - 1)
                    }
                    IconButton {
                        iconName: "arrow_downward"
                        hint: "Ниже: " + card.step.title
                        enabled: card.index < 3
                        onClicked: steps.move(card.index, card.index + 1)
                    }
                }
            }
        }
    }
    FilledButton {
        text: "Проверить порядок"
        iconName: "check"
        onClicked: steps.check()
    }
    FeedbackLine {
        Layout.fillWidth: true
        text: steps.message
        ok: steps.correct
    }
}
