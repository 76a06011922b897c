/*
 * Builds the broker's reply and grant objects and reads members out of requests without trusting
 * their types. The readers give "", 0 or false where a member is missing or of another type, so
 * callers can chain comparisons without testing the shape first.
 */
#include "brokerjson.h"

#include <algorithm>

namespace broker {

namespace {

const char *const grantActions[] = {"agent.turn.start",        "agent.project.select",   "agent.model.set",
                                    "account.session.switch",  "account.session.browser", "account.session.cancel",
                                    "account.session.confirm", "agent.turn.stop",        "agent.approval.answer"};

} // namespace

Json refuse(const std::string &code)
{
    Json reply = Json::object();
    reply["allowed"] = false;
    reply["code"] = code;
    return reply;
}

Json allowed()
{
    Json reply = Json::object();
    reply["allowed"] = true;
    return reply;
}

std::string text(const Json &object, const char *key)
{
    if (!object.is_object())
        return {};
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

bool isInteger(const Json &object, const char *key)
{
    // contains comes before the lookup because operator[] on a const object requires the key to
    // exist. A number written 1.0 is a float and does not count.
    return object.is_object() && object.contains(key)
        && (object[key].is_number_integer() || object[key].is_number_unsigned());
}

long long integer(const Json &object, const char *key)
{
    // A missing member and a real 0 look alike here; where that matters, the caller asks isInteger
    // first.
    return isInteger(object, key) ? object[key].get<long long>() : 0;
}

bool contains(const Json &list, const std::string &value)
{
    return list.is_array() && std::find(list.begin(), list.end(), Json(value)) != list.end();
}

Json allGrantActions()
{
    Json actions = Json::array();
    for (const char *action : grantActions)
        actions.push_back(action);
    return actions;
}

// The owner grant body, keys in the order consoles read them.
Json grantBody(const std::string &id, long long revision, const std::string &subject, const std::string &subjectKey,
               const std::string &network, const std::string &target, long long notBefore, long long expires)
{
    // ordered_json keeps insertion order, so moving one of these assignments changes the key order
    // of the grant that enrollPacket signs.
    Json grant = Json::object();
    grant["version"] = 1;
    grant["kind"] = "grant";
    grant["id"] = id;
    grant["revision"] = revision;
    grant["subject"] = subject;
    grant["subject_key"] = subjectKey;
    grant["network"] = network;
    grant["target"] = target;
    grant["not_before"] = notBefore;
    grant["expires"] = expires;
    grant["actions"] = allGrantActions();
    grant["resources"] = Json::array({"ai-workspace"});
    return grant;
}

} // namespace broker
