/*
 * Looks up a request's headers, reads its body and builds the replies that routes return. The
 * body's JSON and hash are worked out on first use and cached in mutable fields, unless already
 * filled in. JSON text is scanned for nesting and for members per object before it is parsed.
 */
#include "localrelay/relayrequest.h"

#include "common/crypto.h"
#include "common/jsonoutsidestrings.h"

#include <vector>

namespace tessary::localrelay {

// The first header of that name wins, in any letter case; a missing one gives an empty value.
QByteArray RelayRequest::header(const QByteArray &name) const
{
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

QString RelayRequest::bearer() const
{
    const QByteArray value = header("Authorization");
    if (!value.startsWith("Bearer "))
        return {};
    return QString::fromUtf8(value.mid(7));
}

// Changing `body` after the first call does not refresh the cached value.
const Json &RelayRequest::json() const
{
    if (!parsed)
        parsed = std::make_shared<const Json>(requestJson(body));
    return *parsed;
}

QString RelayRequest::bodyHash() const
{
    if (!hashed)
        hashed = resourceHash(body);
    return *hashed;
}

namespace {

// Whether no object of the text holds more than `limit` members: one pass that counts the
// colons outside strings on a stack of open objects and arrays.
bool membersWithin(QByteArrayView text, int limit)
{
    std::vector<int> open;   // members so far of each open object; -1 for an array
    // With a limit of 1, {"a":[5],"c":2} counts "a" as 1, pushes -1 for the array and pops it,
    // then "c" makes 2 and the callback returns false.
    return jsonOutsideStrings(std::string_view(text.data(), size_t(text.size())), [&](char c) {
        if (c == '{')
            open.push_back(0);
        else if (c == '[')
            open.push_back(-1);
        else if ((c == '}' || c == ']') && !open.empty())
            open.pop_back();
        else if (c == ':' && !open.empty() && open.back() >= 0)
            return ++open.back() <= limit;
        return true;
    });
}

} // namespace

Json relayJson(QByteArrayView bytes, int members)
{
    const std::string_view text(bytes.data(), size_t(bytes.size()));
    if (!jsonNestingWithin(text) || !membersWithin(bytes, members))
        return Json(Json::value_t::discarded);
    return parseBoundedJson(text);
}

Json requestJson(const QByteArray &body)
{
    // Whitespace alone counts as empty, so a POST without a body still passes the server's check
    // for an object.
    return body.trimmed().isEmpty() ? Json::object() : relayJson(body);
}

RelayReply RelayReply::json(const Json &value, int status)
{
    RelayReply reply;
    reply.status = status;
    reply.body = compactJsonBytes(value);
    return reply;
}

RelayReply RelayReply::error(int status, const QString &detail)
{
    Json body = Json::object();
    body["detail"] = toStd(detail);
    return json(body, status);
}

RelayReply RelayReply::text(int status, const QByteArray &body, const QByteArray &type)
{
    RelayReply reply;
    reply.status = status;
    reply.body = body;
    reply.contentType = type;
    return reply;
}

RelayReply RelayReply::stalled()
{
    RelayReply reply;
    reply.stall = true;
    return reply;
}

RelayReply RelayReply::pass()
{
    RelayReply reply;
    // Status and body keep their defaults: dispatch looks only at this flag before trying the next
    // matching rule.
    reply.passed = true;
    return reply;
}

RelayReply RelayReply::partial(const QByteArray &body, qint64 announced)
{
    RelayReply reply = text(200, body, "application/octet-stream");
    // With a 10-byte body and 100 announced, the client is left waiting for 90 bytes.
    reply.contentLength = announced;
    reply.hold = true;
    return reply;
}

} // namespace tessary::localrelay
