import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio
import Tessary.Tools

// The QR code the messaging service painted for the phone to scan, on white.
Rectangle {
    id: frame

    property alias image: picture.image

    Layout.preferredWidth: 248
    Layout.preferredHeight: 248
    color: "white"
    radius: Theme.radiusS
    Accessible.role: Accessible.Graphic
    Accessible.name: "QR-код для входа"

    PictureView {
        id: picture
        anchors.fill: parent
        anchors.margins: 4
    }
}
