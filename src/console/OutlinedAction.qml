import QtQuick
import Tessary.Studio

// The shared outlined button of the network screens, faded while it cannot be used.
ActionButton {
    opacity: enabled ? 1 : 0.38
}
