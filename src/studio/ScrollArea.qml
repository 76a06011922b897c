import QtQuick

// A scrolling part of a screen: it shows only a window onto what it holds. Qt tells the
// accessibility bus that a control scrolled past that window's edge (under a page's bar,
// say) is still on screen, since it lies inside the program's window; standing in the tree
// as a pane of its own, the area gives a screen reader, and anything else that reads the
// screen from the tree, the edges beyond which nothing it holds can be seen.
Flickable {
    clip: true
    Accessible.role: Accessible.Pane
}
