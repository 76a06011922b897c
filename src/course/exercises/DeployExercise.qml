import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Course
import Tessary.Studio

// "Коммит ещё не сайт": a release on the learning hosting, the local process stopped, a
// second version and the way back to the first, over the publishing simulation.
ColumnLayout {
    id: screen

    readonly property var win: screen.ApplicationWindow.window
    readonly property color onAccent: Theme.skinOnAccent(win, Theme.white)
    signal complete

    spacing: Theme.spacingL

    DeploySimulation {
        id: deploy
        onCompletion: screen.complete()
    }

    SectionTitle {
        Layout.fillWidth: true
        title: "Коммит ещё не сайт"
        subtitle: "Разместите учебный выпуск, остановите локальный процесс, обновите и верните версию."
    }
    Rectangle {
        objectName: "deploy-scheme"
        Layout.fillWidth: true
        implicitHeight: scheme.implicitHeight + 2 * Theme.spacingL
        radius: Theme.radiusL
        color: Theme.skinAccentBackground(screen.win)
        ColumnLayout {
            id: scheme
            anchors.fill: parent
            anchors.margins: Theme.spacingL
            spacing: Theme.spacingS
            Label {
                Layout.fillWidth: true
                text: "УЧЕБНАЯ СХЕМА ПУБЛИКАЦИИ"
                font.pixelSize: Theme.fontSmall
                font.letterSpacing: 2
                color: screen.onAccent
                wrapMode: Text.Wrap
            }
            Label {
                Layout.fillWidth: true
                text: deploy.headline
                font.pixelSize: Theme.fontTitle
                font.weight: Font.Bold
                color: screen.onAccent
                wrapMode: Text.Wrap
            }
            Label {
                Layout.fillWidth: true
                text: deploy.statusLines
                color: screen.onAccent
                opacity: 0.9
                lineHeight: 1.4
                wrapMode: Text.Wrap
            }
        }
    }
    Flow {
        Layout.fillWidth: true
        ActionButton {
            text: "Отправить код"
            iconName: "cloud_upload"
            onPressed: deploy.push()
        }
        ActionButton {
            text: "Опубликовать v1"
            iconName: "public"
            onPressed: deploy.publish()
        }
        ActionButton {
            text: "Остановить локально"
            iconName: "stop"
            onPressed: deploy.stopLocal()
        }
        ActionButton {
            text: "Проверить сайт"
            iconName: "open_in_browser"
            onPressed: deploy.openHosted()
        }
        ActionButton {
            text: "Выпустить v2"
            iconName: "upgrade"
            onPressed: deploy.update()
        }
        ActionButton {
            text: "Вернуть v1"
            iconName: "restore"
            onPressed: deploy.rollback()
        }
    }
    FeedbackLine {
        Layout.fillWidth: true
        text: deploy.message
        ok: deploy.done
    }
    Label {
        Layout.fillWidth: true
        text: "Эта схема не загружает файлы в интернет. Настоящий выпуск — во вкладке «С Codex»."
        font.pixelSize: Theme.fontSmall
        color: Theme.skinColor(screen.win, Theme.muted)
        wrapMode: Text.Wrap
    }
}
