/*
 * Records the history posts that the relay accepted, for a test to read back. Each override passes
 * the request on first and keeps the body only when the status is below 400, then returns the
 * relay's reply unchanged. Archive and catalog posts have a list each, while the upload steps
 * share one in order of arrival, which uploadsOf filters by step.
 */
#include "relay-standin/historystandin.h"

#include <QUrl>

namespace tessary::test {

HistoryStandin::HistoryStandin(RelayStandin &relay)
    : HistoryRoutes(relay)
    , _standin(relay)
{
    // What reached the family and was taken is kept (what a test's own override answered
    // never reached it).
    relay.override("POST", QStringLiteral("/api/conversations/archive"), [this](const StandinRequest &request) {
        const StandinReply reply = _standin.passOn(request);
        if (reply.status < 400)
            archivePosts.push_back(request.json());
        return reply;
    });
    relay.override("POST", QStringLiteral("/api/vscode-history/catalog"), [this](const StandinRequest &request) {
        const StandinReply reply = _standin.passOn(request);
        if (reply.status < 400)
            catalogPosts.push_back(request.json());
        return reply;
    });
    // The four steps share one override, so their order relative to each other is preserved. The
    // conversation is percent-decoded: a segment "a%2Fb" is recorded as "a/b".
    relay.override("POST", QStringLiteral("/api/vscode-history/([^/]+)/(begin|batch|finish|load)"), [this](const StandinRequest &request) {
        const StandinReply reply = _standin.passOn(request);
        if (reply.status < 400) {
            Json record = Json::object();
            record["step"] = toStd(request.capture(2));
            record["conversation"] = toStd(QUrl::fromPercentEncoding(request.capture(1).toUtf8()));
            record["body"] = request.json();
            uploads.push_back(record);
        }
        return reply;
    });
}

// Returns copies in posting order: after begin, batch, batch, finish, asking for "batch" gives two
// records. A step that was not posted gives an empty list.
std::vector<Json> HistoryStandin::uploadsOf(const char *step) const
{
    std::vector<Json> found;
    for (const Json &upload : uploads) {
        if (upload["step"] == step)
            found.push_back(upload);
    }
    return found;
}

} // namespace tessary::test
