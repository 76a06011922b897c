import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio
import Tessary.Usage

// The report the usage page holds: the users and agent accounts of the period, the
// summary, the groups and coverage, the notes, the request table and its pages.
ColumnLayout {
    id: view

    required property UsagePageState report
    // The page's scrolling area, under whose top edge the tables keep their headers.
    property Flickable scroller: null
    readonly property color mutedColour: Theme.skinColor(view.ApplicationWindow.window, Theme.muted)

    spacing: Theme.spacingM

    CollapsibleSection {
        objectName: "usage-accounts"
        Layout.fillWidth: true
        visible: view.report.users.length > 0
        expanded: true
        title: view.report.usersTitle
        UsageTable {
            Layout.fillWidth: true
            columns: ["Пользователь", "Записей за период", "Состояние учёта"]
            rows: view.report.users
            widths: [220, 160, 240]
            pinnedIn: view.scroller
        }
    }

    CollapsibleSection {
        objectName: "usage-codex-accounts"
        Layout.fillWidth: true
        expanded: true
        title: "Аккаунты Codex пользователей"
        Label {
            Layout.fillWidth: true
            text: "Текущее подключение и расход с подтверждённой привязкой — разные сведения."
            color: view.mutedColour
            wrapMode: Text.Wrap
        }
        Label {
            Layout.fillWidth: true
            visible: view.report.codexAccounts.length === 0
            text: "Данные об аккаунтах Codex ещё не поступили"
            wrapMode: Text.Wrap
        }
        Repeater {
            model: view.report.codexAccounts
            ColumnLayout {
                required property var modelData
                Layout.fillWidth: true
                spacing: 0
                Accessible.role: Accessible.ListItem
                Accessible.name: modelData.title
                Accessible.description: modelData.line
                Label {
                    Layout.fillWidth: true
                    text: modelData.title
                    font.weight: Font.DemiBold
                    wrapMode: Text.Wrap
                    Accessible.ignored: true
                }
                Label {
                    Layout.fillWidth: true
                    text: modelData.line
                    color: view.mutedColour
                    wrapMode: Text.Wrap
                    Accessible.ignored: true
                }
            }
        }
        Label {
            Layout.fillWidth: true
            text: "Для старых записей аккаунт Codex не фиксировался. Нынешний аккаунт компьютера к ним не приписывается."
            color: view.mutedColour
            wrapMode: Text.Wrap
        }
    }

    Panel {
        objectName: "usage-summary"
        Layout.fillWidth: true
        contentItem: ColumnLayout {
            spacing: Theme.spacingS
            SectionTitle {
                Layout.fillWidth: true
                title: view.report.summaryHeading
            }
            Flow {
                Layout.fillWidth: true
                spacing: Theme.spacingS
                Repeater {
                    model: view.report.tiles
                    UsageTile {
                        required property var modelData
                        caption: modelData.caption
                        value: modelData.value
                    }
                }
            }
            Label {
                Layout.fillWidth: true
                visible: text !== ""
                text: view.report.accountCoverage
                wrapMode: Text.Wrap
            }
            Label {
                Layout.fillWidth: true
                text: view.report.apiEstimate
                wrapMode: Text.Wrap
            }
            Label {
                Layout.fillWidth: true
                text: view.report.pricedLine
                wrapMode: Text.Wrap
            }
            Label {
                Layout.fillWidth: true
                text: "Минимум, максимум и средние рассчитаны по оконченным поручениям с полным учётом. Частичные и отсутствующие данные не подменяются нулём."
                color: view.mutedColour
                wrapMode: Text.Wrap
            }
        }
    }

    Repeater {
        model: view.report.groupLines
        Label {
            required property string modelData
            Layout.fillWidth: true
            text: modelData
            font.weight: Font.DemiBold
            wrapMode: Text.Wrap
        }
    }
    Label {
        Layout.fillWidth: true
        text: view.report.sourcesLine
        wrapMode: Text.Wrap
    }
    Label {
        Layout.fillWidth: true
        visible: text !== ""
        text: view.report.unreportedLine
        color: Theme.role(view.ApplicationWindow.window, "error", "#B3261E")
        wrapMode: Text.Wrap
    }
    Label {
        Layout.fillWidth: true
        text: "Учёт появляется после обновления AI-исполнителя. Старые версии и недоступные счётчики могут оставлять пробелы."
        color: view.mutedColour
        wrapMode: Text.Wrap
    }
    Label {
        Layout.fillWidth: true
        text: "Категория определяется приблизительно на устройстве. Кэш уже входит во вход, рассуждения — в выход. Оценка API Standard не является счётом подписки и не включает внешние платные инструменты."
        color: view.mutedColour
        wrapMode: Text.Wrap
    }

    Label {
        Layout.fillWidth: true
        visible: view.report.rows.length === 0
        text: "За этот период записей пока нет"
        font.weight: Font.DemiBold
    }
    UsageTable {
        objectName: "usage-table"
        Layout.fillWidth: true
        visible: view.report.rows.length > 0
        columns: view.report.columns
        rows: view.report.rows
        widths: [130, 150, 200, 90, 130, 90, 90, 90, 90, 110, 90, 130, 100, 130]
        pinnedIn: view.scroller
    }

    RowLayout {
        Layout.fillWidth: true
        spacing: Theme.spacingS
        ActionButton {
            objectName: "usage-previous"
            text: "Назад"
            iconName: "chevron_left"
            enabled: view.report.canGoBack
            onPressed: view.report.previousPage()
        }
        Label {
            objectName: "usage-page-number"
            text: view.report.pageText
        }
        ActionButton {
            objectName: "usage-next"
            text: "Далее"
            iconName: "chevron_right"
            enabled: view.report.canGoNext
            onPressed: view.report.nextPage()
        }
    }
    Item {
        Layout.preferredHeight: Theme.spacingL
    }
}
