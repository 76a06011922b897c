#pragma once

// The real program's studio hub on a private display, read and driven through the
// accessibility tree as a person with a mouse and keyboard would. The program starts on a
// fresh data folder whose start-up choice is the finished studio, finds its agent through
// "TESSARY_CODEX_BIN" (the scripted fake agent, or the real one) and connects it at once;
// the desktop programs' stand-ins come first on PATH and the relay is an unused loopback
// port. Photographs go to the build folder's "tests/studio/screens".

#include "accessiblescreen.h"
#include "offlinecodexhome.h"
#include "tempdir.h"

#include "../agent/agentrules.h"

#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QThread>
#include <gtest/gtest.h>

#include <vector>

namespace tessary::test {

inline const QString kHubProgram = QStringLiteral(TESSARY_TEST_BINARY_DIR "/src/tessary");
inline const QString kHubFakeAgent = QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/support/fake-agent/fake-agent");
inline const QString kHubStandins = QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/support/desktop-standins");
inline const QString kHubScreens = QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/studio/screens/");
inline const QString kHubTitle = QStringLiteral("Тессари · ваши идеи с Codex");

inline ScreenQuery button(const QString &name)
{
    return ScreenQuery::of(QStringLiteral("push button"), name);
}

inline ScreenQuery label(const QString &name)
{
    return ScreenQuery::of(QStringLiteral("label"), name);
}

inline ScreenQuery dialog(const QString &title)
{
    return ScreenQuery::of(QStringLiteral("dialog"), title);
}

// The composer's field.
inline ScreenQuery taskField()
{
    return ScreenQuery::of(QStringLiteral("text"), QStringLiteral("Задача для помощника"));
}

// The fake agent's rules of a signed-in account with one model and thread "th-1", and no
// VS Code chats (listed as the real agent lists none).
inline Json signedInHubRules()
{
    Json rules = Json::array();
    rules.push_back(rule("thread/list", Json::array({answerWith(Json::parse(R"({"data":[],"nextCursor":null})"))})));
    rules.push_back(rule("account/read", Json::array({answerWith(Json::parse(
        R"({"account":{"type":"chatgpt","email":"ann@example.com","planType":"plus"},"requiresOpenaiAuth":true})"))})));
    rules.push_back(rule("model/list", Json::array({answerWith(Json::parse(
        R"({"data":[{"model":"gpt-b","displayName":"GPT B","isDefault":true,"supportedReasoningEfforts":[{"reasoningEffort":"low"},{"reasoningEffort":"high"}],"defaultReasoningEffort":"low"}]})"))})));
    rules.push_back(rule("thread/start", Json::array({answerWith(Json::parse(R"({"thread":{"id":"th-1","turns":[]}})"))})));
    rules.push_back(rule("thread/resume", Json::array({answerWith(Json::parse(R"({"thread":{"id":"th-1","turns":[]}})"))})));
    return rules;
}

class HubScreen
{
public:
    // The display's size; the window opens at its own default size on it.
    explicit HubScreen(QSize display = {1280, 800})
        : screen(display)
    {
        environment = QProcessEnvironment::systemEnvironment();
        environment.insert("TESSARY_DATA_DIR", dir.file("data"));
        environment.insert("HOME", dir.path());
        environment.insert("XDG_CONFIG_HOME", dir.file("config"));
        environment.insert("TESSARY_AUTOCONNECT", "1");
        environment.insert("TESSARY_RELAY_URL", QStringLiteral("http://127.0.0.1:%1/relay/").arg(unusedPort()));
        environment.insert("PATH", kHubStandins + ":" + environment.value("PATH"));
        environment.remove("FAKE_AGENT_SCENARIO");
        environment.remove("FAKE_AGENT_LOG");
        dir.write("data/desktop-startup.json",
                  R"({"schema":1,"language":"ru","mode":"assistant","activation_complete":true,"full_access":true})");
    }

    // The scripted fake agent, answering by these rules; what it receives goes to its log.
    void fakeAgent(const Json &rules)
    {
        dir.write("scenario.json", QByteArray::fromStdString(rules.dump()));
        environment.insert("TESSARY_CODEX_BIN", kHubFakeAgent);
        environment.insert("FAKE_AGENT_SCENARIO", dir.file("scenario.json"));
        environment.insert("FAKE_AGENT_LOG", dir.file("agent.log"));
    }

    // The pinned real agent, offline: its home folder points it at a stand-in model, and no
    // key of this machine reaches it.
    void realAgent(const OfflineCodexHome &home)
    {
        environment.insert("TESSARY_CODEX_BIN", OfflineCodexHome::codexExecutable());
        environment.insert("CODEX_HOME", home.path());
        environment.remove("OPENAI_API_KEY");
        environment.remove("CODEX_API_KEY");
    }

    // Starts the program and waits for the hub's window.
    bool open()
    {
        if (!screen.start(kHubProgram, {}, QStringLiteral("tessary"), environment))
            return false;
        const std::optional<QString> found = screen.display().waitForWindow(QStringLiteral("studio"), 30000);
        if (!found) {
            ADD_FAILURE() << "no studio window; " << screen.tree().toStdString();
            return false;
        }
        window = *found;
        return bool(screen.find(ScreenQuery::of(QStringLiteral("frame"), kHubTitle), 20000));
    }

    // The window at this width, as a person would drag it; waits until the screen reader
    // sees the new size.
    bool resize(int width, int height = 720)
    {
        if (!screen.display().resize(window, QSize(width, height)))
            return false;
        return bool(screen.waitFor(ScreenQuery::of(QStringLiteral("frame"), kHubTitle),
                                   [&](const ScreenNode &frame) { return frame.rect.width() == width; }));
    }

    // The node once it has stopped moving (a drawer or sheet slides in), so that a click
    // lands on it.
    ScreenNode steady(const ScreenQuery &query) { return screen.steady(query); }

    // A picture of the whole window under `name`.png.
    void photograph(const QString &name)
    {
        const ScreenNode frame = screen.find(ScreenQuery::of(QStringLiteral("frame"), kHubTitle));
        // Let a transition that the last action started come to rest.
        QThread::msleep(400);
        EXPECT_FALSE(screen.photograph(frame.rect, screens + name + QStringLiteral(".png")).isNull()) << name.toStdString();
    }

    // Types into the composer as a person does and checks what it then holds.
    bool typeTask(const QString &text) { return screen.typeInto(taskField(), text); }
    QString taskText() { return screen.find(taskField()).text; }

    // The JSON lines the fake agent received, in order.
    std::vector<Json> agentReceived() const
    {
        std::vector<Json> lines;
        QFile file(dir.file("agent.log"));
        if (!file.open(QIODevice::ReadOnly))
            return lines;
        while (!file.atEnd()) {
            const Json record = Json::parse(file.readLine().toStdString(), nullptr, false);
            if (!record.is_object() || !record.contains("received"))
                continue;
            const Json line = Json::parse(record["received"].get<std::string>(), nullptr, false);
            if (line.is_object())
                lines.push_back(line);
        }
        return lines;
    }

    // The lines that answer the fake agent's own requests, in order.
    std::vector<Json> agentAnswers() const
    {
        std::vector<Json> answers;
        for (const Json &line : agentReceived()) {
            if (!line.contains("method") && line.contains("id"))
                answers.push_back(line);
        }
        return answers;
    }

    // The requests of this method the program sent the fake agent, in order.
    std::vector<Json> agentRequests(const std::string &method) const
    {
        std::vector<Json> requests;
        for (const Json &line : agentReceived()) {
            if (line.value("method", "") == method)
                requests.push_back(line);
        }
        return requests;
    }

    // Waits until the fake agent has received this many answers.
    std::vector<Json> waitForAnswers(std::size_t count, int ms = 10000) const
    {
        QElapsedTimer waited;
        waited.start();
        std::vector<Json> answers = agentAnswers();
        while (answers.size() < count && waited.elapsed() < ms) {
            QThread::msleep(50);
            answers = agentAnswers();
        }
        return answers;
    }

    static quint16 unusedPort()
    {
        QTcpServer server;
        return server.listen(QHostAddress::LocalHost, 0) ? server.serverPort() : 9;
    }

    TempDir dir;
    QProcessEnvironment environment;
    AccessibleScreen screen;
    // Where photographs go; a subsystem's tests keep theirs in its own folder.
    QString screens = kHubScreens;
    QString window;
};

} // namespace tessary::test
