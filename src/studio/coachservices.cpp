/*
 * Builds the hub's relay link and pairs it with a callable that restores the session belonging to
 * that same link.
 */
#include "studio/coachservices.h"

#include "relay/linkassembly.h"
#include "relay/networklinksession.h"

namespace tessary {

HubLink assembleHubLink(TessaryController *controller, QUrl base, QObject *parent)
{
    NetworkLink *link = LinkAssembly::build(controller, std::move(base), false, parent);
    return HubLink{link, std::bind(&NetworkLinkSession::restore, NetworkLinkSession::of(link))};
}

} // namespace tessary
