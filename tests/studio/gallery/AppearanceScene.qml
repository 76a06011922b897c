import QtQuick
import QtQuick.Controls
import Tessary.Studio

// The appearance gallery on its page, pushed on a stack as the console's entry does.
StackView {
    initialItem: AppearanceGalleryPage {}
}
