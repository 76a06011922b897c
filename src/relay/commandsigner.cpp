#include "relay/commandsigner.h"

namespace tessary {
namespace {

Json textOf(const Json &command, const char *key)
{
    const auto found = command.find(key);
    if (found != command.end() && found->is_string())
        return *found;
    return "";
}

Json valueOr(const Json &command, const char *key, Json fallback)
{
    const auto found = command.find(key);
    if (found != command.end() && !found->is_null())
        return *found;
    return fallback;
}

} // namespace

Json commandIntent(const Json &command, const QString &network, const QString &sender, const QString &target)
{
    const Json type = valueOr(command, "type", "command");
    const bool jobAction = type == "stop" || type == "approval";
    Json intent = Json::object();
    intent["type"] = type;
    intent["id"] = textOf(command, "command_id");
    intent["network"] = toStd(network);
    intent["sender"] = toStd(sender);
    intent["target"] = toStd(target);
    intent["project_id"] = textOf(command, "project_id");
    intent["text"] = textOf(command, "text");
    intent["action"] = jobAction ? type : valueOr(command, "action", "run");
    intent["full_access"] = valueOr(command, "full_access", false);
    intent["attachments"] = valueOr(command, "attachments", Json::array());
    intent["model"] = textOf(command, "model");
    intent["effort"] = textOf(command, "effort");
    intent["account_identity"] = textOf(command, "account_identity");
    intent["conversation_id"] = textOf(command, "conversation_id");
    intent["native_thread_id"] = textOf(command, "native_thread_id");
    intent["job_id"] = textOf(command, "job_id");
    intent["request_id"] = textOf(command, "request_id");
    intent["decision"] = textOf(command, "decision");
    return intent;
}

} // namespace tessary
