import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio

// A titled section whose content a tap on the title opens and closes; closed at first.
ColumnLayout {
    id: section

    property string title
    property bool expanded: false
    default property alias content: body.data

    spacing: Theme.spacingS

    Button {
        id: header
        Layout.fillWidth: true
        flat: true
        text: section.title
        onClicked: section.expanded = !section.expanded
        Accessible.name: section.title
        Accessible.description: section.expanded ? "Раздел открыт" : "Раздел закрыт"
        contentItem: RowLayout {
            spacing: Theme.spacingS
            Label {
                Layout.fillWidth: true
                // "Файлы · 3": a narrow pane breaks the line before the words, never
                // between the dot and its number.
                text: section.title.replace(/ · /g, "\u00A0·\u00A0")
                font.pixelSize: Theme.fontLarge
                font.weight: Font.DemiBold
                font.capitalization: Font.MixedCase
                wrapMode: Text.Wrap
                Accessible.ignored: true
            }
            MaterialIcon {
                name: section.expanded ? "expand_less" : "expand_more"
                size: 24
            }
        }
    }

    ColumnLayout {
        id: body
        Layout.fillWidth: true
        visible: section.expanded
        spacing: Theme.spacingS
    }
}
