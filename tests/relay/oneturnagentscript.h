#pragma once

// The fake agent's script of the end-to-end roads: no account needed, one model, thread
// "th-1", and a turn that answers with one final message and ends.

#include "common/json.h"

#include <string>

namespace tessary::test {

// `pauseMs` holds the turn open before its answer; with `refuseFirstStart` the first
// "turn/start" gets the agent's error answer instead.
inline Json oneTurnAgentScript(const std::string &answer, int pauseMs = 0, bool refuseFirstStart = false)
{
    const auto write = [](const char *json) { return Json::object({{"write", Json::parse(json)}}); };
    const auto rule = [](const char *on, Json actions, bool repeat = true) {
        return Json::object({{"on", on}, {"repeat", repeat}, {"do", std::move(actions)}});
    };
    Json completed = Json::parse(
        R"({"method":"item/completed","params":{"threadId":"th-1","turnId":"turn-1","item":{"type":"agentMessage","id":"msg_1","phase":"final_answer"}}})");
    completed["params"]["item"]["text"] = answer;
    Json turn = Json::array();
    turn.push_back(write(R"({"id":"$id","result":{"turn":{"id":"turn-1","status":"inProgress"}}})"));
    turn.push_back(write(R"({"method":"turn/started","params":{"threadId":"th-1","turn":{"id":"turn-1","status":"inProgress"}}})"));
    if (pauseMs > 0)
        turn.push_back(Json::object({{"sleep", pauseMs}}));
    turn.push_back(Json::object({{"write", completed}}));
    turn.push_back(write(R"({"method":"turn/completed","params":{"threadId":"th-1","turn":{"id":"turn-1","status":"completed"}}})"));
    const char *thread = R"({"id":"$id","result":{"thread":{"id":"th-1","turns":[]}}})";
    Json rules = Json::array();
    rules.push_back(rule("account/read", Json::array({write(R"({"id":"$id","result":{"account":null,"requiresOpenaiAuth":false}})")})));
    rules.push_back(rule("model/list", Json::array({write(
        R"({"id":"$id","result":{"data":[{"model":"gpt-test","displayName":"Test","isDefault":true,"supportedReasoningEfforts":[]}]}})")})));
    rules.push_back(rule("thread/start", Json::array({write(thread)})));
    rules.push_back(rule("thread/resume", Json::array({write(thread)})));
    if (refuseFirstStart) {
        rules.push_back(rule("turn/start", Json::array({write(
            R"({"id":"$id","error":{"code":-32600,"message":"model gpt-test is not available"}})")}), false));
    }
    rules.push_back(rule("turn/start", turn));
    return rules;
}

// Three turns of one thread: the first answers `answer` at once; the second asks for
// approval of a command and answers `approved` once it has the reply; the third runs until
// it is interrupted.
inline Json threeTurnAgentScript(const std::string &answer, const std::string &approved)
{
    const auto write = [](const char *json) { return Json::object({{"write", Json::parse(json)}}); };
    const auto rule = [](const char *on, Json actions) {
        return Json::object({{"on", on}, {"repeat", false}, {"do", std::move(actions)}});
    };
    Json rules = oneTurnAgentScript(answer);
    // The first turn stays; the further ones follow it.
    for (Json &entry : rules) {
        if (entry["on"] == "turn/start")
            entry["repeat"] = false;
    }
    Json answered = Json::parse(
        R"({"method":"item/completed","params":{"threadId":"th-1","turnId":"turn-2","item":{"type":"agentMessage","id":"msg_2","phase":"final_answer"}}})");
    answered["params"]["item"]["text"] = approved;
    rules.push_back(rule("turn/start", Json::array({
        write(R"({"id":"$id","result":{"turn":{"id":"turn-2","status":"inProgress"}}})"),
        write(R"({"method":"turn/started","params":{"threadId":"th-1","turn":{"id":"turn-2","status":"inProgress"}}})"),
        write(R"({"id":900,"method":"item/commandExecution/requestApproval","params":{"threadId":"th-1","turnId":"turn-2","itemId":"cmd-1","reason":"Нужно удалить папку build","command":"rm -rf build"}})"),
    })));
    rules.push_back(rule("@response", Json::array({
        Json::object({{"write", answered}}),
        write(R"({"method":"turn/completed","params":{"threadId":"th-1","turn":{"id":"turn-2","status":"completed"}}})"),
    })));
    rules.push_back(rule("turn/start", Json::array({
        write(R"({"id":"$id","result":{"turn":{"id":"turn-3","status":"inProgress"}}})"),
        write(R"({"method":"turn/started","params":{"threadId":"th-1","turn":{"id":"turn-3","status":"inProgress"}}})"),
    })));
    rules.push_back(rule("turn/interrupt", Json::array({
        write(R"({"id":"$id","result":{}})"),
        write(R"({"method":"turn/completed","params":{"threadId":"th-1","turn":{"id":"turn-3","status":"interrupted"}}})"),
    })));
    return rules;
}

} // namespace tessary::test
