#pragma once

// The words of the scripted fake agent's scenario files (tests/support/fake-agent): a rule
// names the method it answers and the actions it then does.

#include "common/json.h"

#include <string>

namespace tessary::test {

// {"write": message}: the agent writes the message as one line.
inline Json writeAction(const Json &message)
{
    Json action = Json::object();
    action["write"] = message;
    return action;
}

// Writes {"id": <request id>, "result": result}.
inline Json answerWith(const Json &result)
{
    Json message = Json::object();
    message["id"] = "$id";
    message["result"] = result;
    return writeAction(message);
}

// The agent's refusal, as it words its domain failures.
inline Json refuseWith(const std::string &text, int code = -32600)
{
    Json error = Json::object();
    error["code"] = code;
    error["message"] = text;
    Json message = Json::object();
    message["id"] = "$id";
    message["error"] = error;
    return writeAction(message);
}

inline Json rule(const std::string &on, Json actions, bool repeat = true)
{
    Json entry = Json::object();
    entry["on"] = on;
    entry["repeat"] = repeat;
    entry["do"] = std::move(actions);
    return entry;
}

} // namespace tessary::test
