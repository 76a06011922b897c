#pragma once

#include "localrelayclient.h"

#include <functional>
#include <memory>
#include <vector>

namespace tessary::test {

// The requests of the user who runs this computer's relay (a password sign-in, the device
// list, a command to its own host), each timed alone, with the host channel its commands
// go to; and what else the owner must still be able to do while others load the relay.
class OwnerRequests
{
public:
    // Milliseconds, the median of the samples; -1 when one was refused or failed.
    struct Times
    {
        double signIn = -1;
        double devices = -1;
        double command = -1;
    };

    static constexpr int kSamples = 9;

    OwnerRequests(const LocalRelayClient &client, QString name);

    // Registers the account and brings its host on line.
    bool make();
    // A fresh session and host channel: an account keeps only its newest sessions, and
    // each load's sign-ins would otherwise outlive the one the channel opened with.
    bool renew();
    // `why` says which request was refused when the figures are not measured.
    Times measure(QString &why);

    // The owner's upload of `bytes` to its host, and its host's view: their statuses.
    int upload(qint64 bytes) const;
    int view() const;

    const RelayAccount &account() const { return _account; }
    int closeCode() const { return _channel ? _channel->closeCode : 0; }

private:
    bool signIn(QString &why);
    bool devices(QString &why);
    bool command(QString &why);

    const LocalRelayClient &_client;
    RelayAccount _account;
    // The timed sign-ins are another device's (a phone's): a device's new sign-in replaces
    // its session, which would end the host's channel session a minute later.
    RelayDeviceKey _phone;
    std::unique_ptr<LocalRelayClient::Channel> _channel;
    int _commands = 0;
};

// A small view of one project sent on `channel`, and once the relay shows it.
bool showProject(const LocalRelayClient &client, const RelayAccount &host, LocalRelayClient::Channel &channel);

} // namespace tessary::test
