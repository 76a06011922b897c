#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace tessary {

// The running program's version as the app bars show it (`DesktopVersionLabel`).
class DesktopVersion : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString version READ version CONSTANT)
    Q_PROPERTY(int build READ build CONSTANT)
    Q_PROPERTY(QString label READ label CONSTANT)
    Q_PROPERTY(QString tooltip READ tooltip CONSTANT)
public:
    using QObject::QObject;

    static QString version() { return QStringLiteral("0.24.2"); }
    static int build() { return 133; }
    // "v0.24.2+133"
    static QString label();
    // "Версия клиента 0.24.2, сборка 133"
    static QString tooltip();
};

} // namespace tessary
