#pragma once

#include "relay/networklink.h"

#include <QObject>
#include <QtQml/qqml.h>

namespace tessary {

// Makes the relay link known to QML by name, so that screens can declare a `NetworkLink`
// property and hand it on; start-up makes the links, never a screen.
struct NetworkLinkForeign
{
    Q_GADGET
    QML_FOREIGN(tessary::NetworkLink)
    QML_NAMED_ELEMENT(NetworkLink)
    QML_UNCREATABLE("The relay link is made by start-up")
};

} // namespace tessary
