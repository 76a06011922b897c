#pragma once

// Scenario files for the scripted fake agent (tests/support/fake-agent) and a reader of
// what it received, for controller tests that drive a real child process.

#include "agentrules.h"
#include "common/json.h"
#include "scopedenv.h"
#include "tempdir.h"

#include <QDir>
#include <QFile>
#include <QStringList>

namespace tessary::test {

inline const QString kFakeAgentPath = QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/support/fake-agent/fake-agent");

inline Json notification(const std::string &method, const Json &params)
{
    Json message = Json::object();
    message["method"] = method;
    message["params"] = params;
    return writeAction(message);
}

// A profile folder and the fake agent's scenario and log, wired through the environment.
class FakeAgentScript
{
public:
    FakeAgentScript()
        : profile(_dir.path() + QStringLiteral("/profile"))
        , _scenario("FAKE_AGENT_SCENARIO", _dir.file(QStringLiteral("scenario.json")).toUtf8())
        , _log("FAKE_AGENT_LOG", _dir.file(QStringLiteral("agent.log")).toUtf8())
    {
        QDir().mkpath(profile);
        setRules(Json::array());
    }

    // Read by each agent process when it starts.
    void setRules(const Json &rules) const
    {
        _dir.write(QStringLiteral("scenario.json"), compactJsonBytes(rules));
    }

    // The methods of every request and notification the agents received, in order.
    QStringList received() const
    {
        QStringList methods;
        for (const Json &message : receivedMessages())
            methods << jsonString(message, "method");
        return methods;
    }

    std::vector<Json> receivedMessages() const
    {
        std::vector<Json> messages;
        QFile file(_dir.file(QStringLiteral("agent.log")));
        if (!file.open(QIODevice::ReadOnly))
            return messages;
        while (!file.atEnd()) {
            const QByteArray line = file.readLine().trimmed();
            const Json record = Json::parse(line.constBegin(), line.constEnd(), nullptr, false);
            if (record.is_object() && record.contains("received"))
                messages.push_back(Json::parse(record["received"].get<std::string>(), nullptr, false));
        }
        return messages;
    }

    int count(const QString &method) const { return int(received().count(method)); }

    QString file(const QString &name) const { return profile + QLatin1Char('/') + name; }

    QByteArray read(const QString &name) const
    {
        QFile file(this->file(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    void write(const QString &name, const QByteArray &bytes) const
    {
        QFile file(this->file(name));
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write(bytes);
    }

private:
    TempDir _dir;

public:
    const QString profile;

private:
    ScopedEnv _scenario;
    ScopedEnv _log;
};

} // namespace tessary::test
