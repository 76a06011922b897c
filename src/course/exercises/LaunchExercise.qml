import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Course
import Tessary.Studio

// "От папки до приложения": files, then a process, then a browser, brought up by three
// actions; the page opened is the success.
ColumnLayout {
    id: screen

    readonly property var win: screen.ApplicationWindow.window
    signal complete

    spacing: Theme.spacingL

    LaunchExerciseModel {
        id: launch
        onCompletion: screen.complete()
    }

    SectionTitle {
        Layout.fillWidth: true
        title: "От папки до приложения"
        subtitle: "Нажмите на действия. Можно ошибаться: результат покажет, чего не хватает."
    }
    Flow {
        Layout.fillWidth: true
        spacing: Theme.spacingM
        Repeater {
            model: [{ "name": "Файлы", "icon": "folder" }, { "name": "Процесс", "icon": "terminal" },
                    { "name": "Браузер", "icon": "web" }]
            delegate: Rectangle {
                id: station
                required property var modelData
                required property int index
                readonly property bool up: launch.stations[index]
                objectName: "station-" + index
                width: 170
                implicitHeight: stationColumn.implicitHeight + 2 * Theme.spacingL
                radius: Theme.radiusL
                color: Theme.skinColor(screen.win, up ? Theme.paleGreen : Theme.paper)
                ColumnLayout {
                    id: stationColumn
                    anchors.fill: parent
                    anchors.margins: Theme.spacingL
                    spacing: Theme.spacingXs
                    MaterialIcon {
                        name: station.modelData.icon
                        size: 28
                        color: Theme.skinColor(screen.win, station.up ? Theme.ink : Theme.muted)
                    }
                    Label {
                        Layout.fillWidth: true
                        text: station.modelData.name
                        font.weight: Font.Bold
                        color: Theme.skinColor(screen.win, Theme.ink)
                    }
                    Label {
                        Layout.fillWidth: true
                        text: launch.statuses[station.index]
                        font.pixelSize: Theme.fontSmall
                        color: Theme.skinColor(screen.win, Theme.muted)
                        wrapMode: Text.Wrap
                    }
                }
            }
        }
    }
    Flow {
        Layout.fillWidth: true
        ActionButton {
            text: "Создать файлы"
            iconName: "create_new_folder"
            onPressed: launch.run(0)
        }
        ActionButton {
            text: "Запустить"
            iconName: "play_arrow"
            onPressed: launch.run(1)
        }
        ActionButton {
            text: "Открыть страницу"
            iconName: "open_in_browser"
            onPressed: launch.run(2)
        }
    }
    FeedbackLine {
        Layout.fillWidth: true
        text: launch.message
        ok: launch.pageOpened
    }
}
