#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace tessary {

// Text services of the trainer's fields and buttons: the length limit of a field counted
// in UTF-16 code units, the unit the progress file checks, and the clipboard.
class TrainerText : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    using QObject::QObject;

    // The text cut to at most `units` UTF-16 code units, never inside a surrogate pair.
    Q_INVOKABLE static QString clip(const QString &text, int units);
    // Puts the text on the clipboard; true once the clipboard holds it.
    Q_INVOKABLE static bool copy(const QString &text);

    static TrainerText *create(QQmlEngine *, QJSEngine *);
};

} // namespace tessary
