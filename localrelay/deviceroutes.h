#pragma once

#include "common/json.h"
#include "localrelay/authroutes.h"
#include "localrelay/devicelist.h"
#include "localrelay/relayserver.h"

#include <map>
#include <optional>
#include <set>
#include <vector>

namespace tessary::localrelay {

// The relay's device and pairing families: "/api/devices…",
// "/api/network/profile", "/api/security/pairings/…" and "/api/security/restored-grants".
// The caller is the device of the session its bearer token belongs to (AuthRoutes); it
// sees and changes only the devices of its own network, approves and changes another's
// standing only when it is trusted, and its own record takes only the settings a device
// may set ("name", "usage", "platform", "form"). A trusted computer's auto-host pulses
// ("/api/auto-host/pulse") keep it on line and hold the network's lease; this relay never
// enables execution through it.
class DeviceRoutes
{
public:
    DeviceRoutes(RelayServer &relay, AuthRoutes &auth);
    ~DeviceRoutes();
    DeviceRoutes(const DeviceRoutes &) = delete;
    DeviceRoutes &operator=(const DeviceRoutes &) = delete;

    // The device a sign-in to `network` with the begin body's "public_key" would be: the
    // record that already holds that key, else a new one (with the id `preferredId` when
    // given and free); the first device of a network is its owner's and trusted. `choose`
    // only proposes; `adopt` makes the record, named by the body's "device_name", once the
    // key has signed (none when the id was taken meanwhile or the device is blocked);
    // `assign` does both at once. Records made here carry their network and key in members
    // that start with "_", which "/api/devices" never shows.
    AuthRoutes::Assigned choose(const QString &network, const Json &begin, const QString &preferredId) const;
    std::optional<AuthRoutes::Assigned> adopt(const QString &network, const Json &begin, const QString &device);
    AuthRoutes::Assigned assign(const QString &network, const Json &begin, const QString &preferredId);

    // The device records of every network as "/api/devices" lists them.
    const DeviceList &devices() const { return _devices; }
    const Json *device(const QString &id) const;
    // The device's record says it is trusted (a device without one: nothing changes).
    void trust(const QString &id);
    // Drops pairings that were never answered within a day, or answered an hour ago.
    void prune();
    // Writes when each device was last seen into its record, for those seen since it was
    // last written (the relay is about to end).
    void keepSeen();
    // Counts the changes of the device records (see AuthRoutes::revision).
    quint64 revision() const { return _revision; }
    void markChanged() { ++_revision; }

    static constexpr int kDevicesPerNetwork = 32;
    // What the profile's name may hold, and how stale a device's kept last contact may be.
    static constexpr int kNameLength = 64;
    static constexpr double kSeenGranularity = 30.0;
    static constexpr qint64 kGrantSize = 16 * 1024;
    static constexpr int kPairingsPerNetwork = 32;

    // How long an auto-host lease lasts without a new pulse, in seconds.
    static constexpr double kLeaseSeconds = 30.0;
    // How long a device that made a request counts as on line through that contact.
    static constexpr double kRecentSeconds = 60.0;

private:
    friend class RelayTables;
    friend class RelayState;
    friend class RoutesSeam;
    struct Lease
    {
        QString owner;
        QString instance;
        qint64 epoch = 0;
        double until = 0;
    };
    std::optional<RelayServer::Caller> caller(const RelayRequest &request) const;
    RelayReply pulse(const RelayRequest &request);
    QString networkOf(const QString &device) const;
    void addDevices();
    void addPairings();
    RelayReply listDevices(const RelayRequest &request);
    std::vector<std::size_t> reachable(const RelayServer::Caller &caller) const;
    RelayReply approve(const RelayRequest &request);
    RelayReply settings(const RelayRequest &request);
    RelayReply lifecycle(const RelayRequest &request);
    RelayReply submit(const RelayRequest &request);
    RelayReply respond(const RelayRequest &request);
    RelayReply result(const RelayRequest &request);
    RelayReply profileOf(const RelayRequest &request) const;
    RelayReply rename(const RelayRequest &request);
    RelayReply restoredGrantsOf(const RelayRequest &request) const;
    void keepRestoredGrant(const QString &device, const QString &from, const Json &grant);
    void forgetRestoredGrants(const QString &device);
    void makeRoom(const QString &network);
    void sawToken(const QString &token);
    void seen(const QString &id, double when);
    Json presence(const QString &id, const std::set<QString> &channels);

    RelayServer &_relay;
    AuthRoutes &_auth;
    DeviceList _devices;
    // Pairings by id: {"id", "peer", "target", "packet", and once answered "response"}.
    std::map<QString, Json> _pairings;
    std::map<QString, Lease> _leases;   // by network
    quint64 _revision = 0;
    std::map<QString, double> _pulses;  // each computer's last pulse, seconds since the epoch
    std::map<QString, double> _seen;    // when each device was last on line or made a request
    // The name each network was given ("/api/network/profile"); a network without one has
    // none (the screens call it "Моя сеть").
    std::map<QString, QString> _names;
    // Grants a trusted host restored for a device it brought back, by that device and
    // then by the host that signed them: what the device adopts on its next refresh.
    std::map<QString, std::map<QString, Json>> _restoredGrants;
    std::vector<QMetaObject::Connection> _watching;
    // Ids of devices whose rows could not be read back: never given to another device.
    std::set<QString> _setAside;
};

} // namespace tessary::localrelay
