#pragma once

// The stand-in local service as a program of its own (see main.cpp), for tests that need
// it beside them as it runs beside the studio: told by its script file, read back from its
// request log.
#include "common/json.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSaveFile>
#include <QThread>
#include <vector>

namespace tessary::test {

const QString kStandin = QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/support/local-service-standin/local-service-standin");

// One stand-in service program in the data directory's folder of its kind.
class StandinProgram
{
public:
    StandinProgram(const QString &kind, const QString &folder, const Json &seed)
        : _folder(folder)
    {
        QDir().mkpath(folder);
        QStringList arguments = {"--kind", kind, "--folder", folder};
        if (!seed.is_null()) {
            QFile file(folder + QStringLiteral("/../") + kind + QStringLiteral("-seed.json"));
            if (file.open(QIODevice::WriteOnly))
                file.write(compactJsonBytes(seed));
            arguments << "--state" << file.fileName();
        }
        _process.start(kStandin, arguments);
        QElapsedTimer waited;
        waited.start();
        while (!QFile::exists(folder + QStringLiteral("/local-connection.json")) && waited.elapsed() < 20000)
            QThread::msleep(50);
        started = QFile::exists(folder + QStringLiteral("/local-connection.json"));
    }
    ~StandinProgram()
    {
        _process.kill();
        _process.waitForFinished(5000);
    }

    // Scripted answers by "METHOD /path" (see LocalServiceStandin::Reply::fromJson).
    void script(const Json &answers) const
    {
        QSaveFile file(_folder + QStringLiteral("/standin-script.json"));
        if (file.open(QIODevice::WriteOnly)) {
            file.write(compactJsonBytes(answers));
            file.commit();
        }
    }
    // Every request so far, as logged: "method", "target", "authorization", "body".
    std::vector<Json> requests() const
    {
        std::vector<Json> lines;
        QFile file(_folder + QStringLiteral("/standin-requests.jsonl"));
        if (!file.open(QIODevice::ReadOnly))
            return lines;
        for (const QByteArray &line : file.readAll().split('\n')) {
            if (!line.isEmpty())
                lines.push_back(Json::parse(line.constBegin(), line.constEnd(), nullptr, false));
        }
        return lines;
    }
    std::vector<Json> requestsTo(const std::string &method, const std::string &target) const
    {
        std::vector<Json> found;
        for (const Json &request : requests()) {
            if (request.value("method", std::string()) == method && request.value("target", std::string()) == target)
                found.push_back(request);
        }
        return found;
    }

    // Waits until at least `count` such requests have come.
    bool waitFor(const std::string &method, const std::string &target, size_t count, int ms = 20000) const
    {
        QElapsedTimer waited;
        waited.start();
        while (requestsTo(method, target).size() < count) {
            if (waited.elapsed() > ms)
                return false;
            QThread::msleep(50);
        }
        return true;
    }

    // The bytes of never-ending answers the system took from the service, as the service
    // noted when such an answer's connection closed; -1 before any did.
    qint64 endlessBytes() const
    {
        QFile file(_folder + QStringLiteral("/standin-endless-bytes"));
        if (!file.open(QIODevice::ReadOnly))
            return -1;
        bool number = false;
        const qint64 bytes = file.readAll().toLongLong(&number);
        return number ? bytes : -1;
    }

    bool started = false;

private:
    QString _folder;
    QProcess _process;
};

} // namespace tessary::test
