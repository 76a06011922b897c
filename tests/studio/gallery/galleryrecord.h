#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

// What reached the gallery's stand-in screen actions, shown on screen so that a test reads
// it the way a person would.
class GalleryRecord : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the gallery")
    Q_PROPERTY(QString text READ text NOTIFY changed)
public:
    using QObject::QObject;

    QString text() const { return _text; }
    void add(const QString &line);

Q_SIGNALS:
    void changed();

private:
    QString _text;
};
