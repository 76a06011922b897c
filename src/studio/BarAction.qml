import QtQuick
import Tessary.Studio

// One action of an app bar (BarActions): an icon button whose hint names it. Whether the
// screen offers it is `shown`, never `visible`: the bar hides the actions that do not fit
// and offers them in its "Ещё" menu instead.
IconButton {
    id: action

    property bool shown: true
    // Set by the bar: the action lives in the "Ещё" menu for now.
    property bool overflowed: false

    visible: shown && !overflowed
}
