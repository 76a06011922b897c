#pragma once

namespace tessary {

// Qt 6.4 tells the desktop's accessibility bus nothing of whether a Quick control is
// enabled: a screen reader hears a faded-out button ("Создать проект" before there is a
// name) as one that can be pressed. Installed once, this describes every accessible item
// of the program's windows with its enabled state, and announces when that changes.
class ControlAccessibility
{
public:
    static void install();
};

} // namespace tessary
