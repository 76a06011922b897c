#pragma once

namespace tessary {

// How every window of the program is drawn: its controls style and its renderer. Every
// program that shows our screens (the application, its test programs and harnesses)
// prepares the look before it makes its first QML engine, so that what a test sees is
// what a person sees.
class WindowLook
{
public:
    static void prepare();

    // The style's module, which every screen reaches through "import QtQuick.Controls".
    static const char *styleName();
};

} // namespace tessary
