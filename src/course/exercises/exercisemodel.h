#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace tessary {

// The state behind one lesson exercise: its feedback text, its success condition, and the
// report of completion after every action that leaves that condition true. A screen makes
// one when it is shown and drops it with itself; nothing of it is saved.
class ExerciseModel : public QObject
{
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(QString message READ message NOTIFY changed)
    Q_PROPERTY(bool succeeded READ succeeded NOTIFY changed)
public:
    using QObject::QObject;

    QString message() const { return _message; }
    virtual bool succeeded() const = 0;

Q_SIGNALS:
    void changed();
    // An action ended with the success condition holding; may come several times.
    void completion();

protected:
    void setMessage(const QString &message) { _message = message; }
    // Ends one action: the screen redraws, and an action that may complete the exercise
    // reports completion when the condition now holds.
    void finish(bool mayComplete = true);

private:
    QString _message;
};

} // namespace tessary
