import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio

// The heading of a card on a page: one size and weight for every card, a step below the
// page's own heading (SectionTitle). Plain text: a heading may carry a name from outside.
Label {
    Layout.fillWidth: true
    font.pixelSize: Theme.fontLarge
    font.weight: Font.Bold
    wrapMode: Text.Wrap
    textFormat: Text.PlainText
}
