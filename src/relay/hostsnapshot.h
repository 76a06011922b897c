#pragma once

#include "common/json.h"

#include <QString>

namespace tessary {

class TessaryController;

// What a host tells the relay about itself: one JSON object rebuilt whole from the
// controller each time, its keys in the order the console expects.
class HostSnapshot
{
public:
    struct Link
    {
        bool resourceProtocol = false;
        QString status;
        bool dictationAvailable = false;
        bool transcribing = false;
    };

    static Json build(const TessaryController &controller, const Link &link);

    static Json models(const Json &controllerModels);
    static Json requests(const Json &pending);
    static Json messages(const TessaryController &controller);

    static constexpr int kModelLimit = 50;
    static constexpr int kFileLimit = 80;
    static QString appVersion();
    static QString transcribingPhase();
};

} // namespace tessary
