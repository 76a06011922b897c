/*
 * Begins a sign-in flow under a random id, stores it in the map AuthRoutes owns and answers its
 * secret and result key. A second route finds the flow by that id, checks the secret and reads or
 * moves its phase. Nothing here sets "complete" or "sealed"; the second route just passes them on
 * once they are there.
 */
#include "localrelay/flowroutes.h"

#include "common/crypto.h"
#include "common/exactpattern.h"
#include "localrelay/authchecks.h"
#include "localrelay/authroutes.h"

namespace tessary::localrelay {

using namespace authchecks;

FlowRoutes::FlowRoutes(AuthRoutes &auth)
    : _auth(auth)
{
    add();
}

void FlowRoutes::add()
{
    _auth.on("POST", QStringLiteral("/api/auth/flows"), [this](const RelayRequest &request) {
        const Json &body = request.json();
        const Json purpose = jsonMember(body, "purpose");
        static const QRegularExpression purposePattern = exactPattern(QStringLiteral("[a-z_-]{1,32}"));
        // A missing or null purpose is accepted; a given one must match the pattern.
        if (!purpose.is_null() && !matches(purpose, purposePattern))
            return badSignIn();
        Json flow = Json::object();
        // Asked before the flow is stored, so a refusal adds nothing to `_flows` here.
        if (!_auth.takePending(_auth._flowShare, _auth._flows, flow, sourceOf(request), QString()))
            return refused(503, "Сервер занят. Повторите вход позже");
        // 16 bytes make 32 hex digits, the length the second route's pattern takes.
        const QString id = QString::fromLatin1(crypto::secureRandom(16).toHex());
        Json reply = Json::object();
        reply["flow_id"] = toStd(id);
        reply["secret"] = toStd(deviceRandom(24));
        reply["result_key"] = toStd(QString::fromLatin1(crypto::base64UrlEncode(crypto::secureRandom(32))));
        reply["expires"] = nowSeconds() + 600;
        reply["browser_url"] = toStd(_auth._relay.base().toString() + QStringLiteral("api/auth/browser/") + id);
        // The whole reply is kept because later requests are checked against its secret.
        flow["reply"] = reply;
        flow["phase"] = "pending";
        flow["purpose"] = purpose;
        flow["_created"] = nowSeconds();
        _auth._flows[id] = flow;
        return RelayReply::json(reply);
    });
    _auth.on("POST", QStringLiteral("/api/auth/flows/([a-f0-9]{32})/(result|ack|cancel)"), [this](const RelayRequest &request) {
        const auto found = _auth._flows.find(request.capture(1));
        // An unknown id and a wrong secret get the same answer.
        if (found == _auth._flows.end() || text(request.json(), "secret") != text(found->second["reply"], "secret"))
            return refused(404, "Вход не найден");
        Json &flow = found->second;
        const QString action = request.capture(2);
        // "result" changes nothing and can be polled again; after "ack" or "cancel" the phase is
        // no longer "complete", so the sealed result is left out.
        if (action == QLatin1String("ack"))
            flow["phase"] = "acknowledged";
        else if (action == QLatin1String("cancel"))
            flow["phase"] = "cancelled";
        Json reply = Json::object();
        reply["flow_id"] = toStd(request.capture(1));
        reply["phase"] = flow["phase"];
        if (flow["phase"] == "complete")
            reply["encrypted_result"] = flow["sealed"];
        return RelayReply::json(reply);
    });
}

} // namespace tessary::localrelay
