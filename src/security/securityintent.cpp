/*
 * Turns a raw command into the fixed-shape intent, checks that shape, and translates intent
 * actions into grant actions. A missing member and a null one both become the default, so they
 * give the same intent. The lookup of a grant action and the list of grant names read one shared
 * table and therefore cannot drift apart.
 */
#include "security/securityintent.h"

namespace tessary {

namespace {

using Json = nlohmann::ordered_json;

// The command's member, or `fallback` when it is missing or null.
Json member(const Json &command, const char *key, const Json &fallback)
{
    if (!command.is_object())
        return fallback;
    const auto found = command.find(key);
    if (found == command.end() || found->is_null())
        return fallback;
    return *found;
}

Json actionOf(const Json &command)
{
    const Json type = member(command, "type", Json());
    // For these two types the type itself is the action, and an "action" member is ignored:
    // {"type": "stop", "action": "run"} gives "stop".
    if (type == "stop" || type == "approval")
        return type;
    return member(command, "action", "run");
}

Json jobIdOf(const Json &command)
{
    const Json type = member(command, "type", Json());
    // A plain command, whether typed so or untyped, gets an empty job_id even when it carries one.
    if (type.is_null() || type == "command")
        return "";
    return member(command, "job_id", "");
}

} // namespace

Json securityIntent(const Json &command, const std::string &network, const std::string &sender,
                    const std::string &target)
{
    // An ordered_json object keeps its members in the order of insertion, so these assignments
    // must follow securityIntentKeys. Moving one makes isSecurityIntent() reject the result.
    Json intent = Json::object();
    intent["type"] = member(command, "type", "command");
    intent["id"] = member(command, "command_id", "");
    intent["network"] = network;
    intent["sender"] = sender;
    intent["target"] = target;
    intent["project_id"] = member(command, "project_id", "");
    intent["text"] = member(command, "text", "");
    intent["action"] = actionOf(command);
    intent["full_access"] = member(command, "full_access", false);
    intent["attachments"] = member(command, "attachments", Json::array());
    intent["model"] = member(command, "model", "");
    intent["effort"] = member(command, "effort", "");
    intent["account_identity"] = member(command, "account_identity", "");
    intent["conversation_id"] = member(command, "conversation_id", "");
    intent["native_thread_id"] = member(command, "native_thread_id", "");
    intent["job_id"] = jobIdOf(command);
    intent["request_id"] = member(command, "request_id", "");
    intent["decision"] = member(command, "decision", "");
    return intent;
}

bool isSecurityIntent(const Json &value)
{
    // Equal sizes also keep the index below inside the key array.
    if (!value.is_object() || value.size() != securityIntentKeys.size())
        return false;
    size_t index = 0;
    for (auto it = value.begin(); it != value.end(); ++it, ++index) {
        if (it.key() != securityIntentKeys[index])
            return false;
    }
    return true;
}

namespace {

const std::pair<const char *, const char *> actionMap[] = {
    {"run", "agent.turn.start"},
    {"select_project", "agent.project.select"},
    {"set_model", "agent.model.set"},
    {"account_switch", "account.session.switch"},
    {"account_browser", "account.session.browser"},
    {"account_cancel", "account.session.cancel"},
    {"account_confirm", "account.session.confirm"},
    {"stop", "agent.turn.stop"},
    {"approval", "agent.approval.answer"},
};

} // namespace

std::string grantActionFor(const std::string &intentAction)
{
    for (const auto &[action, grant] : actionMap) {
        if (intentAction == action)
            return grant;
    }
    // An unknown action gives the empty text, not an exception.
    return {};
}

std::array<const char *, 9> grantActionNames()
{
    std::array<const char *, 9> names{};
    // Adding a row to the table without raising the array size stops the build here.
    static_assert(std::size(actionMap) == 9);
    for (size_t i = 0; i < names.size(); ++i)
        names[i] = actionMap[i].second;
    return names;
}

} // namespace tessary
