import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Course
import Tessary.Studio

// "Сломайте и верните": a commit, a breaking edit, a failed check, a restore and a check
// that passes, over the version-control simulation.
ColumnLayout {
    id: screen

    readonly property var win: screen.ApplicationWindow.window
    readonly property color onAccent: Theme.skinOnAccent(win, Theme.white)
    signal complete

    spacing: Theme.spacingL

    GitSimulation {
        id: git
        onCompletion: screen.complete()
    }

    SectionTitle {
        Layout.fillWidth: true
        title: "Сломайте и верните"
        subtitle: "Коммит — подписанная точка возврата. Сохранить можно даже сломанную версию. Попробуйте оба варианта."
    }
    Rectangle {
        objectName: "git-scheme"
        Layout.fillWidth: true
        implicitHeight: scheme.implicitHeight + 2 * Theme.spacingL
        radius: Theme.radiusL
        color: Theme.skinAccentBackground(screen.win)
        ColumnLayout {
            id: scheme
            anchors.fill: parent
            anchors.margins: Theme.spacingL
            spacing: Theme.spacingS
            RowLayout {
                Layout.fillWidth: true
                spacing: Theme.spacingS
                MaterialIcon {
                    name: "code"
                    color: screen.onAccent
                }
                Label {
                    Layout.fillWidth: true
                    text: git.fileLine
                    color: screen.onAccent
                    elide: Text.ElideRight
                }
                MaterialIcon {
                    name: git.broken ? "error" : "check_circle"
                    size: 22
                    color: git.broken ? Theme.skinColor(screen.win, Theme.orange) : "#9CD6A4"
                }
            }
            Label {
                Layout.fillWidth: true
                text: git.resultLine
                font.pixelSize: Theme.fontTitle
                font.weight: Font.Bold
                color: screen.onAccent
                wrapMode: Text.Wrap
            }
            Label {
                Layout.fillWidth: true
                text: git.historyLine
                color: screen.onAccent
                opacity: 0.85
                wrapMode: Text.Wrap
            }
        }
    }
    Flow {
        Layout.fillWidth: true
        ActionButton {
            text: "Сделать коммит"
            iconName: "bookmark_add"
            onPressed: git.commit()
        }
        ActionButton {
            text: "Внести поломку"
            iconName: "edit"
            onPressed: git.edit()
        }
        ActionButton {
            text: "Проверить кнопку"
            iconName: "checklist"
            onPressed: git.test()
        }
        ActionButton {
            text: "Вернуть из коммита"
            iconName: "restore"
            onPressed: git.restore()
        }
    }
    FeedbackLine {
        Layout.fillWidth: true
        text: git.message
        ok: git.done
    }
    Label {
        Layout.fillWidth: true
        text: "Задача: рабочий коммит → поломка → отказ проверки → возврат → успешная проверка."
        font.pixelSize: Theme.fontSmall
        color: Theme.skinColor(screen.win, Theme.muted)
        wrapMode: Text.Wrap
    }
}
