#pragma once

// The scripted fake agent of a signed-in AI account with one model, whose first
// conversation is thread "th-1" (started, or resumed by a later activation).

#include "../agent/agentrules.h"

namespace tessary::test {

inline Json signedInAgentRules()
{
    Json rules = Json::array();
    rules.push_back(rule("account/read", Json::array({answerWith(Json::parse(
        R"({"account":{"type":"chatgpt","email":"ann@example.com","planType":"plus"},"requiresOpenaiAuth":true})"))})));
    rules.push_back(rule("model/list", Json::array({answerWith(Json::parse(R"({"data":[{"model":"gpt-b","isDefault":true}]})"))})));
    rules.push_back(rule("account/rateLimits/read", Json::array({answerWith(Json::object())})));
    const Json thread = Json::parse(R"({"thread":{"id":"th-1","turns":[]}})");
    rules.push_back(rule("thread/start", Json::array({answerWith(thread)})));
    rules.push_back(rule("thread/resume", Json::array({answerWith(thread)})));
    return rules;
}

} // namespace tessary::test
