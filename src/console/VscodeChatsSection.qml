import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio
import Tessary.Relay
import Tessary.Console

// The searchable list of one computer's VS Code chats, a section of a larger page: the
// network page shows this computer's (give `link` and `controller`), the console's screen
// the chosen host's (give `link` and `controls`). A page whose list is made in C++ gives
// it as `chats` instead. A tapped chat opens its whole history on top of the window;
// `chatContinued` tells the page that a chat was continued from there.
ColumnLayout {
    id: section
    objectName: "vscodeChats"

    property NetworkLink link: null
    // The workspace controller (TessaryController) of this computer.
    property QtObject controller: null
    property PhoneControls controls: null
    // Another host than the console's chosen one, for a list fed by `snapshot`.
    property string host: ""
    // {"vscode_chats", "vscode_error", "vscode_checked_at"} for a list with neither
    // controller nor controls.
    property var snapshot: undefined
    // A list a C++ page made with callbacks of its own; none: the section makes its own.
    property VscodeChats chats: null

    readonly property VscodeChats model: chats ? chats : own
    // Not called "window": a page that makes the section binds to its own window by that id.
    readonly property var shell: section.ApplicationWindow.window
    readonly property color mutedColour: Theme.paletteRole(shell, "muted")
    readonly property color errorColour: Theme.role(shell, "error", "#B3261E")

    signal chatContinued

    function openChat(index) {
        readerLayer.show(section.model.openChat(index))
    }

    spacing: Theme.spacingM

    VscodeChats {
        id: own
        link: section.chats ? null : section.link
        controller: section.chats ? null : section.controller
        controls: section.chats ? null : section.controls
        host: section.host
    }
    onSnapshotChanged: {
        if (snapshot !== undefined)
            own.snapshot = snapshot
    }
    Component.onCompleted: {
        if (snapshot !== undefined)
            own.snapshot = snapshot
        section.model.start()
    }
    Component.onDestruction: own.dispose()

    Connections {
        target: section.model
        function onChatContinued() {
            section.chatContinued()
        }
    }
    // Opened and closed by the list: the person's answer goes back to it.
    readonly property bool asking: section.model.question.title !== undefined
    onAskingChanged: asking ? question.open() : question.close()

    SectionTitle {
        Layout.fillWidth: true
        title: "Чаты Codex в VS Code"
        subtitle: "Выберите чат, чтобы прочитать всю переписку. Продолжение работы доступно отдельной кнопкой."
    }
    Label {
        objectName: "vscodeChecked"
        Layout.fillWidth: true
        visible: text !== ""
        text: section.model.checkedText
        font.pixelSize: Theme.fontSmall
        color: section.mutedColour
    }

    ColumnLayout {
        Layout.fillWidth: true
        spacing: Theme.spacingXs
        Label {
            text: "Поиск чатов"
            font.pixelSize: Theme.fontSmall
            color: section.mutedColour
            Accessible.ignored: true
        }
        TextField {
            id: search
            objectName: "vscodeChatSearch"
            Layout.fillWidth: true
            placeholderText: "Название или текст переписки"
            text: section.model.search
            leftPadding: 36
            rightPadding: clear.visible ? clear.width + Theme.spacingXs : padding
            onTextEdited: section.model.search = text
            Keys.onEscapePressed: event => {
                if (text === "") {
                    event.accepted = false
                    return
                }
                section.model.clearSearch()
            }
            Accessible.name: "Поиск чатов"
            Accessible.description: placeholderText
            MaterialIcon {
                name: "search"
                x: 8
                anchors.verticalCenter: parent.verticalCenter
                color: section.mutedColour
            }
            IconButton {
                id: clear
                objectName: "vscodeChatSearchClear"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                visible: section.model.clearVisible
                // Escape in the field clears it too; Tab goes on to the chats.
                focusPolicy: Qt.NoFocus
                hint: "Очистить поиск"
                iconName: "close"
                iconColor: section.mutedColour
                onClicked: {
                    section.model.clearSearch()
                    search.forceActiveFocus()
                }
            }
        }
    }

    RowLayout {
        Layout.fillWidth: true
        visible: section.model.errorText !== ""
        spacing: Theme.spacingS
        Label {
            objectName: "vscodeCatalogError"
            Layout.fillWidth: true
            text: section.model.errorText
            wrapMode: Text.Wrap
            color: section.errorColour
        }
        FlatTextButton {
            objectName: "vscodeCatalogRetry"
            text: "Повторить"
            iconName: "refresh"
            onClicked: section.model.refreshCatalogNow()
        }
    }
    ProgressBar {
        objectName: "vscodeCatalogProgress"
        Layout.fillWidth: true
        Layout.preferredHeight: 2
        visible: section.model.refreshing
        indeterminate: true
        Accessible.name: "Обновление каталога"
    }
    Label {
        objectName: "vscodeSnapshotError"
        Layout.fillWidth: true
        visible: text !== ""
        text: section.model.snapshotError
        wrapMode: Text.Wrap
        color: section.errorColour
    }
    Label {
        objectName: "vscodeChatsEmpty"
        Layout.fillWidth: true
        visible: text !== ""
        text: section.model.emptyText
        wrapMode: Text.Wrap
        color: section.mutedColour
    }

    Repeater {
        model: section.model.rows
        VscodeChatCard {
            required property int index
            Layout.fillWidth: true
            onClicked: section.openChat(index)
        }
    }

    VscodeHistoryLayer {
        id: readerLayer
    }

    // Continuing this computer's chat asks the person first; it shows over the history page.
    Dialog {
        id: question
        objectName: "vscodeContinueQuestion"
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(parent ? parent.width - 2 * Theme.spacingXl : 420, 460)
        modal: true
        z: 10
        closePolicy: Popup.CloseOnEscape
        Material.accent: Theme.appliedAppearance(section.shell) ? Theme.role(section.shell, "primary", Theme.ink)
                                                                  : Theme.ink
        // The keyboard starts on the answer the person came for; Enter presses it.
        focus: true
        onOpened: openButton.forceActiveFocus()
        title: section.model.question.title !== undefined ? section.model.question.title : ""

        Label {
            width: parent.width
            text: section.model.question.text !== undefined ? section.model.question.text : ""
            wrapMode: Text.Wrap
        }
        footer: DialogButtonBox {
            Button {
                objectName: "vscodeQuestionCancel"
                text: "Отмена"
                flat: true
                Accessible.name: text
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
                Keys.onReturnPressed: clicked()
                Keys.onEnterPressed: clicked()
            }
            Button {
                id: openButton
                objectName: "vscodeQuestionOpen"
                focus: true
                text: "Открыть чат"
                flat: true
                Accessible.name: text
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
                Keys.onReturnPressed: clicked()
                Keys.onEnterPressed: clicked()
            }
        }
        onAccepted: section.model.answerQuestion(true)
        onRejected: section.model.answerQuestion(false)
        // Escape closes it without an answer: that is a no.
        onClosed: {
            if (section.asking)
                section.model.answerQuestion(false)
        }
    }
}
