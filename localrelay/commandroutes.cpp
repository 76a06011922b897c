// The views of the conversations the history family archived (a VS Code chat's); any other
// conversation is the console family's to answer.
#include "localrelay/relayserver.h"

namespace tessary::localrelay {

void RelayServer::addCommandRoutes()
{
    route("GET", QStringLiteral("/api/conversations/([^/]+)"), [this](const RelayRequest &request) {
        const auto found = _state.conversations.find(request.capture(1));
        if (found == _state.conversations.end())
            return RelayReply::pass();
        const std::optional<Caller> from = caller(request);
        if (!from || !reaches(*from, jsonString(found->second, "host_id")))
            return RelayReply::error(404, QStringLiteral("Разговор не найден"));
        return RelayReply::json(found->second);
    });
}

} // namespace tessary::localrelay
