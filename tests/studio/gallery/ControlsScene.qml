import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio

// One of each kind of control the program's style draws, as every screen meets them: a
// filled, a raised, a flat, a faded and an outlined button, a switch, a check box, a
// drop-down list, a tooltip, and the dialog, menu and drawer the buttons below open.
Pane {
    id: scene

    ColumnLayout {
        spacing: 8

        RowLayout {
            spacing: 12
            Button { text: "Сделать"; highlighted: true }
            Button { text: "Обычная" }
            Button { text: "Плоская"; flat: true }
            Button { text: "Недоступна"; highlighted: true; enabled: false }
            ActionButton { text: "Обведённая"; iconName: "explore" }
        }
        RowLayout {
            spacing: 12
            Switch { Accessible.name: "Переключатель" }
            CheckBox { text: "Флажок" }
            ComboBox { Accessible.name: "Список"; model: ["Первый", "Второй", "Третий"] }
        }
        RowLayout {
            spacing: 12
            Button { text: "Открыть диалог"; onClicked: dialog.open() }
            Button { text: "Открыть меню"; onClicked: menu.popup() }
            Button { text: "Открыть панель"; onClicked: drawer.open() }
            Button {
                id: hinted
                text: "С подсказкой"
                ToolTip { visible: hinted.hovered; text: "Подсказка, которую читают" }
            }
        }
        Label {
            Layout.preferredWidth: 560
            wrapMode: Text.Wrap
            text: "Текст страницы под диалогом: если у диалога нет тела, эти строки видны сквозь него. "
                  + "Текст страницы под диалогом: если у диалога нет тела, эти строки видны сквозь него. "
                  + "Текст страницы под диалогом: если у диалога нет тела, эти строки видны сквозь него."
        }
    }

    Dialog {
        id: dialog
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        width: 420
        title: "Диалог"
        contentItem: Label { text: "Тело диалога"; wrapMode: Text.Wrap }
        footer: DialogButtonBox {
            Button { text: "Отмена"; flat: true; DialogButtonBox.buttonRole: DialogButtonBox.RejectRole }
            Button { text: "Готово"; highlighted: true; DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole }
        }
    }
    Menu {
        id: menu
        MenuItem { text: "Первый пункт" }
        MenuItem { text: "Второй пункт" }
    }
    Drawer {
        id: drawer
        width: 300
        height: scene.height
        Label { x: 16; y: 16; text: "Панель" }
    }
}
