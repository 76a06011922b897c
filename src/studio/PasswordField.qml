import QtQuick
import QtQuick.Controls

// The one field for a password or another secret, on every screen. Qt 6.4's Controls text
// field, once it hides its characters, reaches the accessibility tree without its name, so
// a screen reader says only "password text"; a bare text input keeps the name. This is
// such an input, drawn like the Material field beside it (an underline, or an outline
// where `outlined`). `label` is what it is read out with; `revealed` shows the characters.
//
// Qt 6.4 also hands the accessibility tree an input's real text whatever it shows, so any
// screen reader or other client would read a hidden secret in the clear. While hidden, the
// input therefore stays out of the tree and `reader` stands in for it: the same name and
// place, the "password text" role, one dot a character, and text set through the tree
// goes on to the input.
//
// A `revealable` field carries its own eye button at its end, over its underline, so that
// the line runs as far as the fields beside it; the button asks for `revealToggled`.
TextInput {
    id: field

    property string label
    property string placeholderText
    property bool revealed: false
    property bool outlined: false
    property bool revealable: false
    readonly property var window: field.ApplicationWindow.window
    readonly property color hintColour: field.Material.hintTextColor

    signal revealToggled

    // The input's own size is its text and these paddings: as tall as the field beside it.
    topPadding: outlined ? 13 : twin.topPadding
    bottomPadding: outlined ? 14 : twin.bottomPadding
    leftPadding: outlined ? Theme.spacingM : 0
    rightPadding: (outlined ? Theme.spacingM : 0) + (revealable ? eye.width : 0)
    verticalAlignment: TextInput.AlignVCenter
    clip: true

    // The type and spacing of a text field, taken from one that is never shown.
    TextField {
        id: twin
        visible: false
        Accessible.ignored: true
    }
    font: twin.font
    color: enabled ? field.Material.foreground : field.hintColour
    selectionColor: field.Material.accentColor
    selectedTextColor: field.Material.primaryHighlightedTextColor
    selectByMouse: true
    echoMode: field.revealed ? TextInput.Normal : TextInput.Password
    passwordCharacter: "•"
    inputMethodHints: Qt.ImhHiddenText | Qt.ImhSensitiveData | Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
    activeFocusOnTab: true

    Accessible.role: Accessible.EditableText
    Accessible.name: field.label
    Accessible.ignored: !field.revealed

    // A hidden input of its own, so the tree gives it the "password text" role and keeps
    // its name (an item merely marked as a password edit loses the name in Qt 6.4). It
    // paints nothing and lies under the field, which takes the mouse and the keys.
    TextInput {
        id: reader

        property bool mirroring: false

        function mirror() {
            mirroring = true
            text = field.passwordCharacter.repeat(field.length)
            mirroring = false
        }

        anchors.fill: parent
        z: -1
        visible: !field.revealed
        echoMode: TextInput.Password
        color: "transparent"
        selectionColor: "transparent"
        selectedTextColor: "transparent"
        cursorDelegate: Item {}
        readOnly: field.readOnly
        activeFocusOnTab: false
        inputMethodHints: field.inputMethodHints
        Accessible.ignored: field.revealed
        Accessible.role: Accessible.EditableText
        Accessible.name: field.label
        Accessible.editable: !field.readOnly
        Accessible.focusable: true
        Accessible.focused: field.activeFocus

        // Text that arrives through the tree is the new secret; the tree keeps only dots.
        onTextChanged: {
            if (mirroring)
                return
            field.text = text
            mirror()
        }
        // Focus given through the tree belongs to the field, which takes the keys.
        onActiveFocusChanged: if (activeFocus) field.forceActiveFocus()
        Component.onCompleted: mirror()

        Connections {
            target: field
            function onLengthChanged() { reader.mirror() }
            function onPasswordCharacterChanged() { reader.mirror() }
        }
    }

    HoverHandler {
        id: hover
        cursorShape: Qt.IBeamCursor
    }

    Text {
        id: placeholder
        x: field.leftPadding
        y: field.topPadding
        width: field.width - field.leftPadding - field.rightPadding
        height: field.height - field.topPadding - field.bottomPadding
        visible: field.length === 0 && field.preeditText === ""
        text: field.placeholderText
        font: field.font
        color: field.hintColour
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        Accessible.ignored: true
    }

    // The Material field's underline: thicker and in the accent colour while typing.
    Rectangle {
        visible: !field.outlined
        x: 0
        y: field.height - height - field.bottomPadding + 8
        width: field.width
        height: field.activeFocus || (field.enabled && hover.hovered) ? 2 : 1
        color: field.activeFocus ? field.Material.accentColor
                                 : (field.enabled && hover.hovered ? field.Material.primaryTextColor : field.hintColour)
    }

    IconButton {
        id: eye
        objectName: "revealButton"
        visible: field.revealable
        // Above the underline, inside the field.
        anchors.right: parent.right
        anchors.rightMargin: field.outlined ? Theme.spacingXs : 0
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.bottomMargin: field.outlined ? 0 : field.bottomPadding - 6
        width: 40
        iconName: field.revealed ? "visibility_off" : "visibility"
        hint: field.revealed ? "Скрыть пароль" : "Показать пароль"
        onClicked: field.revealToggled()
    }

    // The outlined form of the service screens.
    Rectangle {
        visible: field.outlined
        anchors.fill: parent
        radius: Theme.radiusS
        color: "transparent"
        border.width: field.activeFocus ? 2 : 1
        border.color: field.activeFocus ? field.Material.accent : Theme.role(field.window, "outline", "#79747E")
        opacity: field.enabled ? 1 : 0.5
    }
}
