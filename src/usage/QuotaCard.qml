import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio
import Tessary.Usage

// The agent's remaining rate limits: each limit with the share left in each window and
// when that window starts afresh, the last read's failure and when the limits were checked.
// Without a refresh action the card only shows what it was given.
Panel {
    id: card
    objectName: "quota-card"

    property var snapshot: ({})
    // A function without arguments, or null.
    property var refresh: null

    readonly property color mutedColour: Theme.skinColor(card.ApplicationWindow.window, Theme.muted)

    fill: Theme.white
    padding: Theme.spacingL
    Accessible.role: Accessible.Grouping
    Accessible.name: limits.title

    QuotaCardState {
        id: limits
        snapshot: card.snapshot ? card.snapshot : ({})
    }

    contentItem: ColumnLayout {
        spacing: Theme.spacingS

        CardTitle {
            text: limits.title
        }
        Label {
            Layout.fillWidth: true
            visible: limits.emptyText !== ""
            text: limits.emptyText
            wrapMode: Text.Wrap
        }
        Repeater {
            model: limits.buckets
            delegate: ColumnLayout {
                required property var modelData
                Layout.fillWidth: true
                spacing: Theme.spacingXs

                Label {
                    Layout.fillWidth: true
                    text: modelData.name
                    font.weight: Font.Bold
                    // A host's limits come from the relay: their names are shown, never read as markup.
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                }
                Repeater {
                    model: modelData.windows
                    delegate: ColumnLayout {
                        required property var modelData
                        Layout.fillWidth: true
                        spacing: 2
                        Label {
                            Layout.fillWidth: true
                            text: modelData.label
                        }
                        ProgressBar {
                            Layout.fillWidth: true
                            value: modelData.fraction
                            Accessible.name: modelData.label
                        }
                        Label {
                            Layout.fillWidth: true
                            visible: modelData.reset !== ""
                            text: modelData.reset
                            font.pixelSize: Theme.fontSmall
                            color: card.mutedColour
                        }
                    }
                }
                Label {
                    Layout.fillWidth: true
                    visible: modelData.unreported
                    text: "Остаток для этого лимита не сообщён"
                    wrapMode: Text.Wrap
                }
            }
        }
        Label {
            Layout.fillWidth: true
            visible: limits.errorText !== ""
            text: limits.errorText
            wrapMode: Text.Wrap
            color: Theme.role(card.ApplicationWindow.window, "error", "#B3261E")
        }
        Label {
            Layout.fillWidth: true
            visible: limits.checkedLine !== ""
            text: limits.checkedLine
            font.pixelSize: Theme.fontSmall
            color: card.mutedColour
        }
        FlatTextButton {
            visible: typeof card.refresh === "function"
            text: "Обновить лимиты"
            iconName: "refresh"
            onClicked: card.refresh()
        }
    }
}
