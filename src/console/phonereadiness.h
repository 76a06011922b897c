#pragma once

#include "common/json.h"

#include <QString>
#include <QVariantMap>

namespace tessary {

// Whether the console may send a task now, and what to tell the person when it may not.
// There are exactly nine values; `of` picks the first rule that holds.
struct PhoneReadiness
{
    QString code;
    QString title;
    QString detail;
    bool canSend = false;

    struct Inputs
    {
        bool uploading = false;
        bool selectionConfirmed = false;   // a folder is chosen and the host has it selected
        bool switching = false;
        bool sending = false;
        bool connectionLost = false;
        bool trusted = false;
        // This console's pairing with the host is still pending: its grant is not in yet,
        // and a host that wants signed commands would refuse a task.
        bool awaitingGrant = false;
    };

    static PhoneReadiness of(const Inputs &inputs, const Json &hostState);
    static PhoneReadiness byCode(const QString &code);
    QVariantMap toMap() const;
    bool operator==(const PhoneReadiness &other) const { return code == other.code; }
};

} // namespace tessary
