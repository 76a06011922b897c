import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio

// "Вы проверили результат?": the owner's acknowledgement of a page opening whose outcome
// is unknown. It marks the manual check and never repeats the request.
Dialog {
    id: dialog
    objectName: "browserReviewDialog"

    property string requestId
    signal confirmed(string requestId)

    function ask(id) {
        dialog.requestId = id
        dialog.open()
    }

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(520, parent ? parent.width - 48 : 520)
    modal: true
    title: "Вы проверили результат?"
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    contentItem: Label {
        text: "Открытие страницы могло состояться. Это отметит ручную проверку, но не повторит запрос."
        wrapMode: Text.Wrap
    }
    footer: DialogButtonBox {
        Button {
            text: "Отмена"
            flat: true
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            onClicked: dialog.close()
        }
        Button {
            text: "Проверено"
            highlighted: true
            DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            onClicked: {
                dialog.close()
                dialog.confirmed(dialog.requestId)
            }
        }
    }
}
