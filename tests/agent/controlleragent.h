/*
 * Rules built by the free functions are written to scenario.json, and the agent, started with that
 * path in its environment, acts on them and logs what it receives to agent.log. The query methods
 * parse that log afresh on each call, so they show what has arrived so far. A test adds its
 * projects and, if needed, a journal, then calls startAgent, and after that sends text and
 * inspects the log. The environment variables belong to the whole process, so they are cleared
 * both before and after a test.
 */
#pragma once

// A workspace controller of a fresh profile whose bridge runs the scripted fake agent, with
// helpers to write the agent's rules and read back what it was sent.

#include "agent/codexbridge.h"
#include "agent/nativeturnguard.h"
#include "agent/tessarycontroller.h"
#include "common/json.h"

#include "agentrules.h"

#include "runsync.h"
#include "tempdir.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace tessary::test {

inline const QString kFakeAgent = QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/support/fake-agent/fake-agent");

inline Json notification(const char *method, const Json &params)
{
    Json message = Json::object();
    message["method"] = method;
    message["params"] = params;
    return message;
}

// Here a rule serves once unless told otherwise, while answerRule below repeats by default.
inline Json agentRule(const char *on, const Json &actions, bool repeat = false)
{
    return rule(on, actions, repeat);
}

// The rule that answers every request of `method` with `result`, then does `after`.
inline Json answerRule(const char *method, const Json &result, const Json &after = Json::array(), bool repeat = true)
{
    // The reply is put first, so notifications in `after` reach the controller once the request
    // has been answered.
    Json actions = Json::array();
    actions.push_back(answerWith(result));
    for (const Json &action : after)
        actions.push_back(action);
    return agentRule(method, actions, repeat);
}

// Takes agentRule's default, so it refuses one request; a later rule for the same method can
// answer the next.
inline Json errorRule(const char *method, const char *message)
{
    return agentRule(method, Json::array({refuseWith(message)}));
}

inline Json threadResult(const char *threadId, const Json &turns = Json::array())
{
    Json thread = Json::object();
    thread["id"] = threadId;
    thread["turns"] = turns;
    Json result = Json::object();
    result["thread"] = thread;
    return result;
}

// The turn is reported as "inProgress", so it stays open until the script sends something that
// ends it.
inline Json turnResult(const char *turnId)
{
    Json turn = Json::object();
    turn["id"] = turnId;
    turn["status"] = "inProgress";
    Json result = Json::object();
    result["turn"] = turn;
    return result;
}

class ControllerAgent : public ::testing::Test
{
protected:
    void SetUp() override
    {
        profile = dir.path() + QStringLiteral("/studio");
        QDir().mkpath(profile);
        controller = std::make_unique<TessaryController>(profile);
        qunsetenv("FAKE_AGENT_SCENARIO");
        qunsetenv("FAKE_AGENT_LOG");
    }

    void TearDown() override
    {
        // The controller is disposed and destroyed while the temporary folder still exists, since
        // its profile lies inside it.
        controller->dispose();
        controller.reset();
        qunsetenv("FAKE_AGENT_SCENARIO");
        qunsetenv("FAKE_AGENT_LOG");
    }

    std::shared_ptr<TessaryProject> addProject(const QString &id, std::optional<QString> directory = std::nullopt,
                                               std::optional<QString> threadId = std::nullopt)
    {
        auto item = std::make_shared<TessaryProject>();
        item->id = id;
        item->name = id;
        item->directory = directory;
        item->threadId = threadId;
        controller->projects.append(item);
        controller->selectedId = id;
        // projectDirectory() takes no id and works from the selection, so selectedId has to be set
        // first.
        QDir().mkpath(controller->projectDirectory());
        return item;
    }

    void useJournal()
    {
        journal = std::make_shared<NativeTurnGuard>(profile);
        // The test and the controller share one journal object, so a test can inspect what the
        // controller recorded.
        controller->useJournal(journal);
    }

    // Reads the file itself, not the shared object, to show what would survive a restart. No file
    // gives empty bytes.
    QByteArray journalBytes() const
    {
        QFile file(profile + QStringLiteral("/node-turn.json"));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Starts the bridge directly and not through connectAgent, so none of the connect's account,
    // model or limits requests appear in the log. That is why the two state flags are set by hand.
    void startAgent(const Json &rules)
    {
        const QString scenario = dir.file(QStringLiteral("scenario.json"));
        dir.write(QStringLiteral("scenario.json"), QByteArray::fromStdString(rules.dump()));
        // Must be set before the start, because a child process gets its environment when it is
        // launched.
        qputenv("FAKE_AGENT_SCENARIO", scenario.toUtf8());
        qputenv("FAKE_AGENT_LOG", dir.file(QStringLiteral("agent.log")).toUtf8());
        runSync(controller->bridge->start(kFakeAgent, dir.path()), 15000);
        controller->connected = true;
        controller->authenticated = true;
    }

    // Every JSON line the agent received, in order.
    std::vector<Json> received() const
    {
        std::vector<Json> lines;
        QFile file(dir.file(QStringLiteral("agent.log")));
        if (!file.open(QIODevice::ReadOnly))
            return lines;
        while (!file.atEnd()) {
            // The agent may still be writing, so parsing runs without exceptions and a broken line
            // is skipped. The message is stored as text inside "received", hence the second parse.
            const Json record = Json::parse(file.readLine().toStdString(), nullptr, false);
            if (record.is_object() && record.contains("received"))
                lines.push_back(Json::parse(record["received"].get<std::string>(), nullptr, false));
        }
        return lines;
    }

    // Matches by method alone, so notifications with that name are returned as well as requests.
    std::vector<Json> requestsOf(const char *method) const
    {
        std::vector<Json> found;
        for (const Json &line : received()) {
            if (line.is_object() && line.value("method", std::string()) == method)
                found.push_back(line);
        }
        return found;
    }

    // The client's answers to the agent's requests (lines with an id and no method).
    std::vector<Json> responses() const
    {
        std::vector<Json> found;
        for (const Json &line : received()) {
            if (line.is_object() && !line.contains("method") && line.contains("id"))
                found.push_back(line);
        }
        return found;
    }

    void send(const QString &text, SendOptions options = {})
    {
        runSync(controller->send(text, std::move(options)), 15000);
    }

    Json messages() const { return controller->project()->messages; }

    // Declared first so that it is destroyed last, after the controller and journal that use files
    // in it.
    TempDir dir;
    QString profile;
    std::unique_ptr<TessaryController> controller;
    std::shared_ptr<NativeTurnGuard> journal;
};

} // namespace tessary::test
