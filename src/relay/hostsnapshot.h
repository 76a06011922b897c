#pragma once

#include "common/json.h"

#include <QString>

namespace tessary {

class TessaryController;

// What a host tells the relay about itself: one JSON object rebuilt whole from the
// controller each time, its keys in the order the console expects, then the host's own
// account of its remote jobs ("active_job", "finished_jobs") for the relay.
class HostSnapshot
{
public:
    struct Link
    {
        bool resourceProtocol = false;
        QString status;
        bool dictationAvailable = false;
        bool transcribing = false;
        // The remote job this host runs (empty: none) and how its last ones ended.
        QString activeJob;
        Json finishedJobs = Json::array();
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
