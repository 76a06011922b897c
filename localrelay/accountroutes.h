#pragma once

#include "common/json.h"
#include "localrelay/relayrequest.h"

#include <QString>
#include <optional>

namespace tessary::localrelay {

class AuthRoutes;

// The account family: "/api/auth/methods", "/api/auth/account", "/api/me", registration
// ("/api/register"), a password change ("/api/auth/password", with the current password or
// a step-up token) and "/api/logout". Accounts and sessions are AuthRoutes'.
class AccountRoutes
{
public:
    explicit AccountRoutes(AuthRoutes &auth);

private:
    void add();
    RelayReply registration(const RelayRequest &request);
    RelayReply passwordChange(const RelayRequest &request);
    RelayReply passwordChanged(const QString &name, const QString &password, const QString &user);
    bool taken(const QString &name) const;
    // The refusal of a registration by `user` (a PeerUser source) when accounts are full.
    std::optional<RelayReply> noRoomFor(const QString &user) const;

    AuthRoutes &_auth;
};

} // namespace tessary::localrelay
