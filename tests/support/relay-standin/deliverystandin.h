#pragma once

#include "common/json.h"

#include <QObject>
#include <map>
#include <string>

namespace tessary::test {

class AuthStandin;
class RelayStandin;

// The relay's delivery of a posted command to its host: "POST /api/commands" gets a job id
// and goes out at once as a "command" frame with "job_id" and the caller's device as
// "sender_id" on the host channels (the stand-in serves one host, so every channel that
// presented a token gets it); "/api/hosts/<id>/view" tells, as the relay learns it from
// the host's latest snapshot, whether the host requires signed commands. A delivered
// frame can be sent again, as a relay does after it lost track of a delivery.
class DeliveryStandin : public QObject
{
    Q_OBJECT
public:
    DeliveryStandin(RelayStandin &relay, AuthStandin &auth, QObject *parent = nullptr);

    // Sends a delivered job's frame again, exactly as before; false for an unknown job.
    bool redeliver(const std::string &job);

private:
    void addRoutes();

    RelayStandin &_relay;
    AuthStandin &_auth;
    Json _snapshot = Json::object();
    std::map<std::string, Json> _delivered;   // by job id
    int _jobs = 0;
};

} // namespace tessary::test
