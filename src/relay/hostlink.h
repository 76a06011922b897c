#pragma once

#include <QObject>
#include <QUrl>

namespace tessary {

class HostSession;
class NetworkLink;
class NetworkLinkSession;
class TessaryController;

// The relay link of a computer that runs tasks (the studio's window or the headless
// node): the link, its WebSocket session with the relay, its sign-in lifecycle and its
// device list, wired to the profile's security broker and device key. The link owns the
// other parts; deleting it ends them all.
struct HostLink
{
    NetworkLink *link = nullptr;
    NetworkLinkSession *session = nullptr;
    HostSession *host = nullptr;

    static HostLink assemble(TessaryController *controller, QUrl base, QObject *parent);
};

} // namespace tessary
