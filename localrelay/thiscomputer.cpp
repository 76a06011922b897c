/*
 * Asks the security broker for its status, one such request at a time, and queues callers until it
 * ends. A good answer replaces the stored status that the other methods read; a failed one leaves
 * it as it was and starts the quiet time. Queued callers run either way, so running doesn't mean
 * the device is known.
 */
#include "localrelay/thiscomputer.h"

#include "localrelay/relaylog.h"

namespace tessary::localrelay {

ThisComputer::ThisComputer(QString securityDirectory, QObject *parent)
    : QObject(parent)
    , _broker(std::move(securityDirectory))
{
    // Asked at once, so that the first sign-in seldom waits.
    if (_broker.configured())
        askStatus();
}

bool ThisComputer::is(const Json &begin) const
{
    // The string check comes first: nothing matches before the broker has named its key.
    return jsonIsString(_status, "device_key") && jsonMember(begin, "public_key") == _status["device_key"];
}

QString ThisComputer::device() const
{
    return jsonString(_status, "device");
}

void ThisComputer::whenKnown(std::function<void()> then)
{
    // After a failure 4 seconds ago `then` runs at once, unless a request is under way; after 10
    // seconds the broker is asked again.
    const bool quiet = _failed.isValid() && _failed.elapsed() < kQuietMs;
    if (!_broker.configured() || jsonIsString(_status, "device_key") || (quiet && !_asking)) {
        then();
        return;
    }
    _waiting.push_back(std::move(then));
    if (!_asking)
        askStatus();
}

void ThisComputer::askStatus()
{
    _asking = true;
    _broker.ask(Json{{"op", "status"}}, [this](const Json &answer) {
        _asking = false;
        if (jsonIsString(answer, "device_key")) {
            _status = answer;
            _failed.invalidate();
        } else {
            _failed.start();
        }
        // Moved out first, so a callback that calls whenKnown can't alter the list being walked.
        const std::vector<std::function<void()>> waiting = std::move(_waiting);
        _waiting.clear();
        for (const auto &then : waiting)
            then();
    });
}

void ThisComputer::holdNetwork(const QString &network)
{
    for (const Json &held : jsonList(_status, "networks")) {
        if (held == Json(toStd(network)))
            return;
    }
    _broker.ask(Json{{"op", "network.add"}, {"network", toStd(network)}}, [this, network](const Json &answer) {
        if (!jsonIsTrue(answer, "allowed")) {
            relayLog(QStringLiteral("брокер безопасности не принял ключ владельца сети ") + network);
            return;
        }
        // What the broker now holds is asked again.
        if (!_asking)
            askStatus();
    });
}

} // namespace tessary::localrelay
