#include "offlinecodexhome.h"

#include <QFile>
#include <QTcpServer>
#include <stdexcept>

namespace tessary::test {

namespace {
quint16 unusedLoopbackPort()
{
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0))
        throw std::runtime_error("no free loopback port");
    return server.serverPort();
}
} // namespace

OfflineCodexHome::OfflineCodexHome(quint16 modelPort, bool requireSignIn)
    : _port(modelPort ? modelPort : unusedLoopbackPort())
{
    QFile file(_dir.filePath(QStringLiteral("config.toml")));
    if (!_dir.isValid() || !file.open(QIODevice::WriteOnly) || file.write(config(_port, requireSignIn)) < 0)
        throw std::runtime_error("cannot write the agent's config");
}

QByteArray OfflineCodexHome::config(quint16 modelPort, bool requireSignIn)
{
    if (!modelPort)
        modelPort = unusedLoopbackPort();
    return QStringLiteral("model_provider = \"standin\"\n"
                          "model = \"gpt-5.5\"\n"
                          "\n"
                          "[model_providers.standin]\n"
                          "name = \"Stand-in\"\n"
                          "base_url = \"http://127.0.0.1:%1/v1\"\n"
                          "wire_api = \"responses\"\n"
                          "%2"
                          "request_max_retries = 0\n"
                          "stream_max_retries = 0\n"
                          "\n"
                          "[features]\n"
                          "plugins = false\n"
                          "unbounded_connection_retries = false\n")
        .arg(modelPort)
        .arg(requireSignIn ? QStringLiteral("requires_openai_auth = true\n") : QString())
        .toUtf8();
}

QString OfflineCodexHome::codexExecutable()
{
    return QStringLiteral(TESSARY_CODEX_DIR "/node_modules/.bin/codex");
}

} // namespace tessary::test
