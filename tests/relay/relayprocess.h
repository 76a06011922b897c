#pragma once

// The stand-in relay as a program of its own, for tests that run every part as a real
// program (the node, the console).
#include "common/json.h"
#include "endwithtest.h"
#include "runsync.h"

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QString>
#include <QUrl>
#include <gtest/gtest.h>
#include <utility>
#include <vector>

namespace tessary::test {

inline const QString kRelayProgram = QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/support/relay-standin/relay-standin");

inline Json parsed(const QByteArray &text)
{
    return Json::parse(text.constBegin(), text.constEnd(), nullptr, false);
}

// The stand-in relay as its own process, scripted through its standard input. Its events go
// to a file, never blocking the relay while the test looks elsewhere (at a screen, say);
// every line is kept in order, so the test can tell what the host sent before what.
class RelayProcess
{
public:
    ~RelayProcess()
    {
        if (_process.state() == QProcess::NotRunning)
            return;
        _process.closeWriteChannel();
        if (!_process.waitForFinished(5000))
            _process.kill();
        _process.waitForFinished(2000);
    }

    bool start(const QString &certificateFolder)
    {
        _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        _process.setChildProcessModifier(endWithTest);
        _eventsFile = _folder.filePath(QStringLiteral("events"));
        _process.start(kRelayProgram, {QStringLiteral("--control"), QStringLiteral("--tls"), certificateFolder,
                                       QStringLiteral("--events"), _eventsFile});
        return _process.waitForStarted(10000) && spinUntil([this] { return read(), _port != 0; }, 15000);
    }

    QUrl base() const { return QUrl(QStringLiteral("https://127.0.0.1:%1/tessary/").arg(_port)); }

    // One command; its answer line ("ok", "session …" or "error …").
    QByteArray command(const QByteArray &line)
    {
        const size_t before = _answers.size();
        _process.write(line + '\n');
        if (!spinUntil([&] { return read(), _answers.size() > before; }, 15000))
            return "error no answer";
        return _answers[before];
    }
    void send(const Json &frame) { EXPECT_EQ(command("send " + compactJsonBytes(frame)), "ok"); }

    const std::vector<QByteArray> &events()
    {
        read();
        return _events;
    }
    // Read once: each read may add events and move the list.
    int count(const QByteArray &event)
    {
        const std::vector<QByteArray> &all = events();
        return int(std::count(all.begin(), all.end(), event));
    }

    // The frames the host sent, each with its place among all events.
    std::vector<std::pair<size_t, Json>> frames(const std::string &type)
    {
        std::vector<std::pair<size_t, Json>> found;
        const auto &all = events();
        for (size_t index = 0; index < all.size(); ++index) {
            if (!all[index].startsWith("bridge {"))
                continue;
            const Json frame = parsed(all[index].mid(7));
            if (frame.is_object() && frame.value("type", Json()) == type)
                found.emplace_back(index, frame);
        }
        return found;
    }
    std::vector<std::pair<size_t, Json>> jobStates(const std::string &job)
    {
        std::vector<std::pair<size_t, Json>> found;
        for (auto &entry : frames("job_state")) {
            if (entry.second.value("job_id", Json()) == job)
                found.push_back(entry);
        }
        return found;
    }
    // What consoles posted to the console family, in order: "command", "select", "stop" or
    // "reply" bodies as the relay took them.
    std::vector<Json> posted(const QByteArray &kind)
    {
        std::vector<Json> found;
        const QByteArray mark = "console-" + kind + ' ';
        for (const QByteArray &event : events()) {
            if (event.startsWith(mark))
                found.push_back(parsed(event.mid(mark.size())));
        }
        return found;
    }
    std::vector<std::string> statesOf(const std::string &job)
    {
        std::vector<std::string> states;
        for (const auto &entry : jobStates(job))
            states.push_back(entry.second.value("state", std::string()));
        return states;
    }

private:
    void read()
    {
        while (_process.canReadLine()) {
            const QByteArray line = _process.readLine().trimmed();
            if (line.startsWith("port "))
                _port = line.mid(5).toUShort();
            else if (line == "ok" || line.startsWith("session ") || line.startsWith("error "))
                _answers.push_back(line);
        }
        readEvents();
    }
    // The complete lines the relay has added to its events file since the last look.
    void readEvents()
    {
        QFile file(_eventsFile);
        if (!file.open(QIODevice::ReadOnly) || !file.seek(_eventsRead))
            return;
        const QByteArray added = file.readAll();
        const qsizetype end = added.lastIndexOf('\n');
        if (end < 0)
            return;
        _eventsRead += end + 1;
        for (const QByteArray &line : added.left(end).split('\n'))
            _events.push_back(line.trimmed());
    }

    QTemporaryDir _folder;
    QString _eventsFile;
    qint64 _eventsRead = 0;
    QProcess _process;
    quint16 _port = 0;
    std::vector<QByteArray> _answers;
    std::vector<QByteArray> _events;
};

} // namespace tessary::test
