import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio
import Tessary.Usage

// "Расход ИИ": the relay's usage report for a period, a category, a user and an agent account
// — totals, token figures, coverage, the API-equivalent cost and one row per request, 50 a
// page. Pushed over a window's screen; its back button leads there again. Every figure is
// the relay's; the page only writes them (UsagePageState).
Page {
    id: page
    objectName: "usage-page"

    // The link's shared UsageAccounting ledger.
    property QtObject ledger: null
    readonly property color mutedColour: Theme.skinColor(page.ApplicationWindow.window, Theme.muted)
    readonly property color warningColour: Theme.role(page.ApplicationWindow.window, "error", "#B3261E")

    // A bound chosen by hand: its date, then its time.
    property bool pickingStart: true
    property date pickedDay
    function pick(isStart) {
        page.pickingStart = isStart
        dateDialog.show(isStart ? "Начало периода" : "Конец периода", isStart ? usage.start : usage.end)
    }

    title: "Расход ИИ"

    UsagePageState {
        id: usage
        ledger: page.ledger
    }
    Component.onDestruction: usage.close()

    Shortcut {
        sequences: [StandardKey.Back]
        enabled: page.StackView.view !== null && page.StackView.status === StackView.Active
        onActivated: page.StackView.view.pop()
    }

    header: ToolBar {
        contentHeight: 48
        Accessible.name: page.title
        background: Rectangle {
            color: Theme.skinColor(page.ApplicationWindow.window, Theme.white)
        }
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: Theme.spacingS
            spacing: Theme.spacingS
            IconButton {
                objectName: "usage-back"
                visible: page.StackView.view !== null && page.StackView.index > 0
                hint: "Назад"
                iconName: "arrow_back"
                onClicked: page.StackView.view.pop()
            }
            Label {
                Layout.fillWidth: true
                Layout.leftMargin: Theme.spacingS
                text: page.title
                font.pixelSize: Theme.fontLarge
                font.weight: Font.Bold
                elide: Text.ElideRight
                Accessible.role: Accessible.Heading
            }
        }
    }

    Label {
        objectName: "usage-denied"
        anchors.centerIn: parent
        visible: !usage.canView
        text: "Раздел доступен только разработчикам"
        color: page.mutedColour
    }

    ScrollView {
        id: scroll
        anchors.fill: parent
        visible: usage.canView
        contentWidth: availableWidth

        ColumnLayout {
            width: Math.min(scroll.availableWidth - 2 * Theme.spacingL, 1180)
            x: (scroll.availableWidth - width) / 2
            spacing: Theme.spacingM

            Item {
                Layout.preferredHeight: Theme.spacingXs
            }
            Label {
                Layout.fillWidth: true
                text: "Расход всех пользователей приложения. Одно поручение — одна запись."
                wrapMode: Text.Wrap
            }
            Flow {
                objectName: "usage-period"
                Layout.fillWidth: true
                enabled: !usage.loading
                ActionButton {
                    text: usage.startText
                    iconName: "event"
                    onPressed: page.pick(true)
                }
                ActionButton {
                    text: usage.endText
                    iconName: "event"
                    onPressed: page.pick(false)
                }
                Repeater {
                    model: [1, 7, 30]
                    ActionButton {
                        required property int modelData
                        text: modelData === 1 ? "Сегодня" : modelData + " дней"
                        iconName: "date_range"
                        onPressed: usage.quickPeriod(modelData)
                    }
                }
            }
            Flow {
                Layout.fillWidth: true
                spacing: Theme.spacingS
                enabled: !usage.loading
                UsageChooser {
                    objectName: "usage-operation-filter"
                    label: "Операция"
                    model: usage.operations
                    currentIndex: usage.operationIndex
                    onChosen: index => usage.setOperation(index)
                }
                UsageChooser {
                    objectName: "usage-user-filter"
                    label: "Логин Тессари"
                    model: usage.userChoices.map(entry => entry.text)
                    currentIndex: usage.userIndex
                    onChosen: index => usage.setUser(index)
                }
                UsageChooser {
                    objectName: "usage-ai-filter"
                    label: "Аккаунт Codex"
                    model: usage.accountChoices.map(entry => entry.text)
                    currentIndex: usage.accountIndex
                    onChosen: index => usage.setAccount(index)
                }
                FilledButton {
                    objectName: "usage-apply"
                    text: "Показать"
                    iconName: "filter_alt"
                    onClicked: usage.fetch()
                }
            }
            ProgressBar {
                Layout.fillWidth: true
                visible: usage.loading
                indeterminate: true
            }
            Label {
                objectName: "usage-error"
                Layout.fillWidth: true
                visible: usage.error !== ""
                text: usage.error
                color: page.warningColour
                wrapMode: Text.Wrap
            }
            UsageReportView {
                Layout.fillWidth: true
                visible: usage.hasReport
                report: usage
                scroller: scroll.contentItem
            }
        }
    }

    UsageDateDialog {
        id: dateDialog
        onPicked: day => {
            page.pickedDay = day
            timeDialog.show(page.pickingStart ? usage.start : usage.end)
        }
    }
    UsageTimeDialog {
        id: timeDialog
        onPicked: (hour, minute) => usage.setBound(page.pickingStart, page.pickedDay.getFullYear(),
                                                   page.pickedDay.getMonth() + 1, page.pickedDay.getDate(), hour, minute)
    }
}
