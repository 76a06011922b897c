#pragma once

#include "floorserverprogram.h"
#include "localrelayotherusers.h"
#include "localrelayownerrequests.h"
#include "userslices.h"

#include <functional>

namespace tessary::test {

// The owner's requests on this computer's relay (a password sign-in, the device list, a
// command to its host), each on its own, idle and while one or four other users of the
// computer load the relay in one way (answers never read, host views, many connections
// asking, TLS handshakes, transfers, large commands, host channels, trickled bodies,
// usage rows, registrations, …), each alone and all at once; with the relay's memory
// right before the load, at most while it ran and once it ended, and what the owner must
// keep (its host's view and channel, its upload, its usage rows, its registration). The
// idle figure is taken again right before each load, so that a machine busy with other
// work weighs on both sides alike. Prints one line a load and number of users; true when
// every figure was measured, every ratio is at most 2, the owner was never refused, kept
// its own and the memory came back near where it was.
class UserSharesBench
{
public:
    // A program of one of the other users: relay-attacker's arguments, and whether it
    // says when it holds (the others are given a moment to get going).
    struct Program
    {
        uid_t uid = 0;
        QStringList arguments;
        bool reports = true;
    };
    using Users = std::vector<const RelayOtherUsers::User *>;
    struct Load
    {
        QString name;
        std::function<std::vector<Program>(const Users &)> programs;
        // What the users set up first, run to its end before the idle figure is taken.
        std::function<bool(const Users &)> setup = {};
        // What the owner must still have while the load runs: a figure, and whether it holds.
        std::function<bool(QString &figure)> kept = {};
        // Connections of the owner's own that say nothing, in place of other users' programs.
        int ownSilent = 0;
        // Among "all of these at once".
        bool inAll = true;
        // How long programs that do not say when they hold are given to get going.
        int settleMs = 1000;
        // Whether programs may end before the owner's last request (the relay closing some
        // of so many connections): those that did are named and counted.
        bool mayEnd = false;
    };

    // `slices`: the processor groups the other users' programs are started in.
    UserSharesBench(LocalRelayProgram &relay, UserSlices &slices);
    // `chosen`: the loads' numbers (1-based); empty: all of them.
    bool run(const std::vector<int> &chosen);

private:
    struct Figures;
    bool prepare();
    std::vector<Load> loads();
    Figures measure(const Load &load, int users);
    // Runs `timed` (the owner's requests) and counts into `waits` how long the bench's and
    // the relay's threads waited for a processor meanwhile; then times the client's round
    // trip to the server that only answers.
    OwnerRequests::Times timedWaits(Figures &figures, bool loaded, const std::function<OwnerRequests::Times()> &timed) const;
    static QString waited(const Figures &figures);
    bool report(const Load &load, int users, const Figures &figures) const;
    int ownerRowsKept() const;

    LocalRelayProgram &_relay;
    UserSlices &_slices;
    const LocalRelayClient _client;
    OwnerRequests _owner;
    RelayOtherUsers _others;
    FloorServerProgram _floor;
    int _registrations = 0;
};

} // namespace tessary::test
