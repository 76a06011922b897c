#pragma once

#include <QUrl>

class QObject;

namespace tessary {

class HostSession;
class NetworkLink;
class TessaryController;

// Builds the relay link of a window or of the headless node with the parts it drives: the
// sign-in lifecycle, the device list and pairing, and on a host the relay session with
// the broker behind it. Every maker of a link goes through here, so that no role runs
// with a part missing.
class LinkAssembly
{
public:
    // A console link (`controlOnly`) or a host link; owned by `parent`.
    static NetworkLink *build(TessaryController *controller, QUrl base, bool controlOnly, QObject *parent);
    // The history uploads ride on the host session: the conversation archive with each
    // snapshot, the VS Code history with each snapshot and every three seconds while ready.
    static void wireHistory(NetworkLink *link, HostSession *host);
};

} // namespace tessary
