import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio
import Tessary.Tools

// "Разрешённые сайты": one address a line, two to five lines high, with its explanation.
ColumnLayout {
    id: field

    property BrowserSettingsModel model
    readonly property color muted: Theme.skinColor(field.ApplicationWindow.window, Theme.muted)

    spacing: Theme.spacingXs

    Label {
        text: "Разрешённые сайты"
        font.pixelSize: Theme.fontSmall
        color: field.muted
        Accessible.ignored: true
    }
    ScrollView {
        id: scroll
        Layout.fillWidth: true
        readonly property real lineHeight: sites.font.pixelSize * 1.45
        Layout.preferredHeight: Math.min(Math.max(sites.lineCount, 2), 5) * lineHeight + sites.topPadding + sites.bottomPadding
        TextArea {
            id: sites
            text: field.model.sitesText
            placeholderText: field.model.sitePlaceholder
            enabled: field.model.canEdit
            wrapMode: TextEdit.NoWrap
            inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhUrlCharactersOnly
            leftPadding: Theme.spacingM
            rightPadding: Theme.spacingM
            Accessible.name: "Разрешённые сайты"
            onTextChanged: if (text !== field.model.sitesText) field.model.sitesText = text
            background: Rectangle {
                radius: Theme.radiusS
                color: "transparent"
                border.width: sites.activeFocus ? 2 : 1
                border.color: sites.activeFocus ? sites.Material.accent
                                                : Theme.role(sites.ApplicationWindow.window, "outline", "#79747E")
                opacity: sites.enabled ? 1 : 0.5
            }
        }
    }
    Label {
        Layout.fillWidth: true
        text: "По одному адресу без пути. Поддомены добавляются отдельно."
        font.pixelSize: Theme.fontSmall
        color: field.muted
        wrapMode: Text.Wrap
    }
}
