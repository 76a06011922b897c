import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio
import Tessary.Console

// The network page's sign-in and registration form; every value and check lives in the
// page's state.
ColumnLayout {
    id: form

    required property NetworkPageState pageState
    readonly property color mutedColour: Theme.skinColor(form.ApplicationWindow.window, Theme.muted)

    spacing: Theme.spacingM

    component FieldLabel: Label {
        Layout.fillWidth: true
        font.weight: Font.Medium
        wrapMode: Text.Wrap
        Accessible.ignored: true
    }
    component Help: Label {
        Layout.fillWidth: true
        visible: text !== ""
        font.pixelSize: Theme.fontSmall
        color: form.mutedColour
        wrapMode: Text.Wrap
        maximumLineCount: 3
        elide: Text.ElideRight
    }

    Label {
        Layout.fillWidth: true
        text: "Аккаунт VELMIRAN"
        font.pixelSize: 20
        font.weight: Font.Bold
        wrapMode: Text.Wrap
    }

    SegmentedButton {
        objectName: "signInMode"
        Layout.fillWidth: true
        segments: ["Вход", "Регистрация"]
        currentIndex: form.pageState.registering ? 1 : 0
        enabled: !form.pageState.busy
        onActivated: index => form.pageState.registering = index === 1
    }

    FieldLabel { text: "Имя аккаунта" }
    TextField {
        objectName: "userNameField"
        Layout.fillWidth: true
        text: form.pageState.userName
        placeholderText: "Например, anna_ivanova"
        inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText | Qt.ImhPreferLatin
        enabled: !form.pageState.busy
        Accessible.name: "Имя аккаунта"
        onTextChanged: form.pageState.userName = text
    }
    Help { text: form.pageState.userHelp }

    FieldLabel { text: "Пароль" }
    PasswordField {
        objectName: "passwordField"
        Layout.fillWidth: true
        text: form.pageState.password
        revealed: form.pageState.passwordVisible
        revealable: true
        enabled: !form.pageState.busy
        label: "Пароль"
        onTextChanged: form.pageState.password = text
        onAccepted: if (!form.pageState.busy) form.pageState.submit()
        onRevealToggled: form.pageState.passwordVisible = !form.pageState.passwordVisible
    }
    Help { text: form.pageState.passwordHelp }

    FieldLabel {
        visible: form.pageState.registering
        text: "Повторите пароль"
    }
    PasswordField {
        objectName: "repeatField"
        Layout.fillWidth: true
        visible: form.pageState.registering
        text: form.pageState.repeat
        revealed: form.pageState.passwordVisible
        enabled: !form.pageState.busy
        label: "Повторите пароль"
        onTextChanged: form.pageState.repeat = text
    }

    FieldLabel { text: "Название компьютера" }
    TextField {
        objectName: "deviceNameField"
        Layout.fillWidth: true
        text: form.pageState.deviceName
        placeholderText: "Например, Домашний Ubuntu"
        enabled: !form.pageState.busy
        Accessible.name: "Название компьютера"
        onTextChanged: form.pageState.deviceName = text
    }
    Help {
        text: "Любое понятное вам название. Можно по-русски."
        maximumLineCount: 2
    }

    // A refusal stands over the button the person has just pressed, and a screen reader
    // reads it out as an alert when it appears or changes. A Label of Qt 6.4 gives itself
    // the role of static text whatever it is told, so the alert is the item around it.
    Item {
        objectName: "signInError"
        Layout.fillWidth: true
        visible: form.pageState.formError !== ""
        implicitHeight: errorText.implicitHeight
        Accessible.role: Accessible.AlertMessage
        Accessible.name: form.pageState.formError
        Label {
            id: errorText
            width: parent.width
            text: form.pageState.formError
            color: Theme.role(form.ApplicationWindow.window, "error", "#B3261E")
            wrapMode: Text.Wrap
            Accessible.ignored: true
        }
    }

    FilledButton {
        objectName: "signInSubmit"
        text: form.pageState.submitLabel
        enabled: !form.pageState.busy
        onClicked: form.pageState.submit()
    }

    ExpandableEntry {
        objectName: "connectionSettings"
        Layout.fillWidth: true
        title: "Расширенные настройки подключения"

        FieldLabel { text: "Адрес сети" }
        TextField {
            objectName: "serverField"
            Layout.fillWidth: true
            text: form.pageState.server
            enabled: !form.pageState.busy
            inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoAutoUppercase
            Accessible.name: "Адрес сети"
            onTextChanged: form.pageState.server = text
        }
    }
}
