#pragma once

#include "common/json.h"
#include "localrelay/brokerclient.h"

#include <QElapsedTimer>
#include <QObject>
#include <functional>
#include <vector>

namespace tessary::localrelay {

// This computer as its security broker knows it: the broker's device id and key, asked when
// the relay starts and kept once the broker answers, so that a sign-in with the broker's key
// gets the broker's device id; and the networks whose owner key the broker holds. Nothing
// here waits on the relay's thread: a sign-in that needs the answer waits for it (`whenKnown`)
// while the relay serves everyone else.
class ThisComputer : public QObject
{
    Q_OBJECT
public:
    explicit ThisComputer(QString securityDirectory, QObject *parent = nullptr);

    // Runs `then` once the broker's status is known, or at once when there is no broker,
    // its answer is already known or it failed to answer a moment ago.
    void whenKnown(std::function<void()> then);
    // Whether the begin body signs in with the broker's own key.
    bool is(const Json &begin) const;
    QString device() const;
    // Has the broker hold the network's owner key (this computer is trusted in it).
    void holdNetwork(const QString &network);

    // How long a broker that did not answer is not asked again for a sign-in.
    static constexpr qint64 kQuietMs = 10000;

private:
    void askStatus();

    BrokerClient _broker;
    Json _status = Json::object();
    bool _asking = false;
    QElapsedTimer _failed;   // since the broker last failed to answer (invalid: it never did)
    std::vector<std::function<void()>> _waiting;
};

} // namespace tessary::localrelay
