import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Course
import Tessary.Studio

// "Где живут ваши данные": a list kept in the page's memory or in a browser's storage, a
// second browser and an exported copy, over the data simulation; three checks to pass.
ColumnLayout {
    id: screen

    readonly property var win: screen.ApplicationWindow.window
    signal complete

    spacing: Theme.spacingL

    DataSimulation {
        id: browser
        onCompletion: screen.complete()
    }

    SectionTitle {
        Layout.fillWidth: true
        title: "Где живут ваши данные"
        subtitle: "Проверьте перезапуск, другой браузер и восстановление. Здесь файлы и записи учебные."
    }
    RowLayout {
        Layout.fillWidth: true
        spacing: Theme.spacingM
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Label {
                Layout.fillWidth: true
                text: "Сохранять в браузере"
                font.weight: Font.DemiBold
                Accessible.ignored: true
            }
            Label {
                Layout.fillWidth: true
                text: browser.persistent ? "localStorage · после перезапуска остаётся" : "Только память страницы"
                font.pixelSize: Theme.fontSmall
                color: Theme.skinColor(screen.win, Theme.muted)
                wrapMode: Text.Wrap
            }
        }
        Switch {
            objectName: "persist-switch"
            checked: browser.persistent
            Accessible.name: "Сохранять в браузере"
            onToggled: {
                browser.setPersistent(checked)
                checked = Qt.binding(() => browser.persistent)
            }
        }
    }
    Panel {
        Layout.fillWidth: true
        fill: Theme.paper
        contentItem: ColumnLayout {
            spacing: Theme.spacingXs
            RowLayout {
                Layout.fillWidth: true
                spacing: Theme.spacingS
                MaterialIcon {
                    name: "language"
                    color: Theme.skinColor(screen.win, Theme.ink)
                }
                Label {
                    Layout.fillWidth: true
                    text: browser.origin
                    font.weight: Font.Bold
                    elide: Text.ElideRight
                }
                Label {
                    text: browser.countLine
                    color: Theme.skinColor(screen.win, Theme.muted)
                }
            }
            Label {
                visible: browser.records.length === 0
                text: "Список пуст"
                color: Theme.skinColor(screen.win, Theme.muted)
            }
            Repeater {
                model: browser.shownRecords
                delegate: Label {
                    required property string modelData
                    Layout.fillWidth: true
                    text: "• " + modelData
                    elide: Text.ElideRight
                }
            }
        }
    }
    Flow {
        Layout.fillWidth: true
        ActionButton {
            text: "Добавить"
            iconName: "add"
            onPressed: browser.add()
        }
        ActionButton {
            text: "Перезапустить"
            iconName: "refresh"
            onPressed: browser.reload()
        }
        ActionButton {
            text: "Другой браузер"
            iconName: "devices"
            onPressed: browser.switchOrigin()
        }
        ActionButton {
            text: "Экспорт копии"
            iconName: "save"
            onPressed: browser.exportCopy()
        }
        ActionButton {
            text: "Очистить данные"
            iconName: "delete"
            onPressed: browser.clear()
        }
        ActionButton {
            text: "Импорт backup.json"
            iconName: "restore"
            onPressed: browser.importData(false)
        }
        ActionButton {
            text: "Импорт wrong.json"
            iconName: "insert_drive_file"
            onPressed: browser.importData(true)
        }
    }
    FeedbackLine {
        Layout.fillWidth: true
        text: browser.message
        ok: browser.succeeded
    }
    Flow {
        Layout.fillWidth: true
        spacing: Theme.spacingS
        Repeater {
            model: [{ "text": "Перезапуск", "done": browser.reloadChecked },
                    { "text": "Восстановление", "done": browser.restoreChecked },
                    { "text": "Плохой файл", "done": browser.badFileChecked }]
            delegate: Rectangle {
                id: chip
                required property var modelData
                implicitWidth: chipRow.implicitWidth + 2 * Theme.spacingM
                implicitHeight: 32
                radius: 16
                color: "transparent"
                border.width: 1
                border.color: Theme.role(screen.win, "outline", "#79747E")
                Accessible.role: Accessible.StaticText
                Accessible.name: chip.modelData.text
                Accessible.description: chip.modelData.done ? "Проверено" : "Ещё не проверено"
                RowLayout {
                    id: chipRow
                    anchors.centerIn: parent
                    spacing: 6
                    MaterialIcon {
                        name: chip.modelData.done ? "check_circle" : "radio_button_unchecked"
                        size: 18
                        color: Theme.skinColor(screen.win, chip.modelData.done ? Theme.ink : Theme.muted)
                    }
                    Label {
                        text: chip.modelData.text
                        font.pixelSize: Theme.fontSmall
                        Accessible.ignored: true
                    }
                }
            }
        }
    }
}
