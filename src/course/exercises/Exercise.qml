import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Course

// The exercise of the lesson at position `index`: launch, order, version control, filter,
// data, the debugging questions, publishing, and at any other position the final
// questions. `complete` comes after every action that leaves the exercise succeeded.
Loader {
    id: exercise

    property int index: 0
    signal complete

    readonly property var byLesson: [launch, order, git, filter, dataExercise, debugging, deploy]

    sourceComponent: index >= 0 && index < byLesson.length ? byLesson[index] : finals

    Component {
        id: launch
        LaunchExercise {
            onComplete: exercise.complete()
        }
    }
    Component {
        id: order
        OrderExercise {
            onComplete: exercise.complete()
        }
    }
    Component {
        id: git
        GitExercise {
            onComplete: exercise.complete()
        }
    }
    Component {
        id: filter
        FilterExercise {
            onComplete: exercise.complete()
        }
    }
    Component {
        id: dataExercise
        DataExercise {
            onComplete: exercise.complete()
        }
    }
    Component {
        id: debugging
        DecisionsExercise {
            finalSet: false
            onComplete: exercise.complete()
        }
    }
    Component {
        id: deploy
        DeployExercise {
            onComplete: exercise.complete()
        }
    }
    Component {
        id: finals
        DecisionsExercise {
            finalSet: true
            onComplete: exercise.complete()
        }
    }
}
