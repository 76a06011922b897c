import QtQuick
import QtQuick.Controls
import Tessary.Studio
import Tessary.Console

// The icon of a device's form as the device model names it ("phone", "tablet", "laptop",
// "desktop", "computer" for another host, "device" for anything else).
MaterialIcon {
    property string form

    name: {
        switch (form) {
        case "phone": return "smartphone"
        case "tablet": return "tablet"
        case "laptop": return "laptop"
        case "desktop": return "desktop_windows"
        case "computer": return "computer"
        default: return "devices_other"
        }
    }
}
