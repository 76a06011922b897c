import QtQuick
import QtQuick.Controls
import Tessary.Studio
import Tessary.Relay
import Tessary.Voice
import Tessary.Usage

// The studio's window, in the chosen palette: the device-setup wizard while first-run
// activation is pending, then (or at once) the hub of `app` (CoachApp). Pages the hub or
// the wizard open (the settings page of the relay link, the network page, the document
// workbench) are pushed on the window's stack and lead back; a VS Code chat's history,
// opened from the hub's chat list, covers the whole window until it closes. The pages of
// the other subsystems are opened by their address, so that they are compiled when a person
// first opens them rather than with the window, and each is destroyed when it is left.
AppearanceApp {
    id: window
    objectName: "studio"

    property CoachApp app
    property string courseVersion
    property int lessonCount: 0
    property bool activationPending: false
    // The data directory; the local services keep their folders in it.
    property string dataDirectory
    // A close while a task runs waits for the task's end (see StudioClosing).
    property StudioClosing closing: null
    onClosing: close => {
        if (window.closing && !window.closing.mayClose())
            close.accepted = false
    }
    // The settings page of the relay link, with the studio's blocks in it.
    readonly property url networkPage: Qt.resolvedUrl("StudioNetworkPage.qml")

    // "Расход ИИ" in the hub's conversation header, over the hub's usage ledger.
    usageEntry: Component {
        UsageEntryButton {
            ledger: window.app && window.app.home ? window.app.home.usage : null
            onOpenRequested: stack.push(Qt.resolvedUrl("Tessary/Usage/UsagePage.qml"), {"ledger": ledger})
        }
    }

    // A page over the hub (the course trainer) may name the window while it is shown.
    title: stack.currentItem && stack.currentItem.windowTitle !== undefined ? stack.currentItem.windowTitle
                                                                           : (app ? app.title : "Тессари · ваши идеи с Codex")

    // Deep green ink on paper, white surfaces; a chosen palette is laid over it.
    baseTheme: Theme.designTheme

    // The hub decides its form from the window's width.
    Binding {
        target: window.app ? window.app.home : null
        property: "width"
        value: window.width
    }

    // What the window shows: the wizard while there is one, else the hub.
    property QtObject shownRoot: null
    function showRoot() {
        if (!window.app)
            return
        const setup = window.app.setup ? window.app.setup.page : null
        const root = setup ? setup : window.app.home
        if (!root || root === window.shownRoot)
            return
        window.shownRoot = root
        if (setup)
            stack.replace(null, wizardPage, { "setup": setup }, StackView.Immediate)
        else
            stack.replace(null, hubPage, { "home": root }, StackView.Immediate)
    }
    Component.onCompleted: showRoot()
    Connections {
        target: window.app
        function onSetupChanged() { window.showRoot() }
        function onHomeChanged() { window.showRoot() }
    }
    // The hub asks for its settings page at a section: pushed over it once.
    Connections {
        target: window.app ? window.app.home : null
        function onNetworkPageRequested(section) {
            if (stack.depth === 1 && window.app.home.network)
                stack.push(window.networkPage, {"link": window.app.home.network, "initialSection": section,
                                                "studio": window})
        }
        function onDocumentsRequested(workbench) {
            if (stack.depth === 1)
                stack.push(Qt.resolvedUrl("Tessary/Tools/DocumentWorkbenchPage.qml"), {"workbench": workbench})
            else
                workbench.dispose()
        }
    }

    StackView {
        id: stack
        objectName: "studio-stack"
        anchors.fill: parent
        // Back on the hub: the page left is destroyed once its transition ends; its
        // objects are then collected and the memory they held handed back.
        onDepthChanged: if (depth === 1 && !busy) pageRelease.restart()
        onBusyChanged: if (depth === 1 && !busy) pageRelease.restart()
    }
    Timer {
        id: pageRelease
        interval: 500
        onTriggered: {
            gc()
            if (window.app)
                window.app.releaseFreedMemory(window)
        }
    }

    Component {
        id: wizardPage
        DesktopDeviceSetupPage {
            accountPage: Qt.createComponent(window.networkPage)
            permissionsCard: Component {
                LocalResourceSettings {}
            }
        }
    }
    Component {
        id: hubPage
        StudioHubPage {
            chatsOffered: true
            onContentReleased: pageRelease.restart()
            projectPane: Component {
                ResultPanelView {
                    panel: window.app.home.resultPanel
                }
            }
            learningTab: Component {
                LearningTabView {
                    tab: window.app.home.learning
                    trainerOffered: window.app.home.course !== undefined && window.app.home.progress !== null
                    onTrainerRequested: {
                        if (stack.depth === 1)
                            stack.push(Qt.resolvedUrl("Tessary/Course/TessaryApp.qml"),
                                       {"course": window.app.home.course, "progress": window.app.home.progress})
                    }
                }
            }
            voiceControl: Component {
                VoiceInputButtonView {}
            }
        }
    }
    // A VS Code chat's history over the whole window, made when the first one opens.
    property QtObject historyLayer: null
    Connections {
        target: window.app && window.app.home ? window.app.home.sidebar : null
        function onHistoryOpened(page) {
            if (!window.historyLayer)
                window.historyLayer = Qt.createComponent(Qt.resolvedUrl("Tessary/Console/VscodeHistoryLayer.qml"))
                                        .createObject(window)
            window.historyLayer.show(page)
        }
    }
    // Over everything else, the history layer included.
    ClosingNotice {
        parent: Overlay.overlay
        z: 2000
        closing: window.closing
    }
}
