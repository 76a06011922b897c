#pragma once

#include "common/json.h"
#include "localrelay/relayrequest.h"

#include <QString>

namespace tessary::localrelay {

class AuthRoutes;

// Remembered sign-in ("/api/auth/remembered/…"): a device begins a sign-in with its
// password, its session (binding its key) or its refresh token; the relay answers a context
// the device signs with its Ed25519 key, and finishes with a session sealed with AES-256-GCM
// under the key the device chose. A result can be read again and acknowledged. The state
// (pending sign-ins, sessions, renewals) is AuthRoutes'.
class RememberedRoutes
{
public:
    explicit RememberedRoutes(AuthRoutes &auth);

private:
    // A remembered sign-in's begin on its way to a pending context.
    struct Begin
    {
        Json body;
        QString purpose;
        QString user;      // of the computer, whose share it spends
        QString bearer;
        QString device;
        bool trusted = false;
        QString username;
        Json renewal;      // the refresh token's hash for a renewal
    };
    void add();
    RelayReply rememberedBegin(const RelayRequest &request);
    RelayReply rememberedFinish(const RelayRequest &request);
    RelayReply rememberedResult(const RelayRequest &request);
    RelayReply passwordLogin(Begin begin);
    RelayReply passwordChecked(Begin begin, const QString &account, qint64 attempt, bool matches);
    RelayReply pendingBegin(const Begin &begin);

    AuthRoutes &_auth;
};

} // namespace tessary::localrelay
