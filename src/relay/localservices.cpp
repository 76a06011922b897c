#include "relay/localservices.h"

#include "common/childprocess.h"
#include "common/failure.h"
#include "common/statefile.h"

#include <QCoroAbstractSocket>
#include <QCoroLocalSocket>
#include <QCoroProcess>
#include <QCoroTimer>
#include <QDeadlineTimer>
#include <QFile>
#include <QLocalSocket>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTcpSocket>

#include <csignal>
#include <cstdio>
#include <sys/prctl.h>

namespace tessary {
namespace {

const QString brokerUnit = QStringLiteral("velmiran-security.service");

void say(const QString &text)
{
    std::fprintf(stderr, "%s\n", text.toUtf8().constData());
    std::fflush(stderr);
}

} // namespace

LocalServices::LocalServices(QString dataDirectory, QString programDirectory, QObject *parent)
    : QObject(parent)
    , _dataDirectory(std::move(dataDirectory))
    , _programDirectory(std::move(programDirectory))
{
}

LocalServices::~LocalServices()
{
    stop();
}

bool LocalServices::servesEndpoint(const QUrl &endpoint)
{
    return endpoint.isValid() && endpoint.scheme() == QLatin1String("https") && endpoint.host() == QLatin1String("127.0.0.1")
        && endpoint.port() > 0 && endpoint.path() == QLatin1String("/tessary/") && endpoint.userInfo().isEmpty()
        && !endpoint.hasQuery() && !endpoint.hasFragment();
}

QString LocalServices::securityDirectory() const
{
    return _dataDirectory + QStringLiteral("/security-v1");
}

QString LocalServices::relayDirectory() const
{
    return _dataDirectory + QStringLiteral("/local-relay");
}

QCoro::Task<> LocalServices::start(QUrl endpoint)
{
    QPointer<LocalServices> self(this);
    try {
        co_await startBroker();
        if (!self)
            co_return;
        co_await startRelay(endpoint);
    } catch (const std::exception &failure) {
        say(failureText(failure));
    }
}

void LocalServices::stop()
{
    for (QProcess *child : {_relay.data(), _broker.data()}) {
        if (!child || child->state() == QProcess::NotRunning)
            continue;
        child->terminate();
        if (!child->waitForFinished(3000))
            child->kill();
        child->waitForFinished(2000);
    }
}

// A child that ends with this process, also when this process is killed.
QProcess *LocalServices::companion(const QString &program, const QStringList &arguments)
{
    auto *child = new QProcess(this);
    child->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    child->start(program, arguments);
    return child;
}

QCoro::Task<bool> LocalServices::brokerAnswers()
{
    QLocalSocket socket;
    socket.connectToServer(securityDirectory() + QStringLiteral("/broker.sock"));
    if (socket.state() == QLocalSocket::ConnectedState)
        co_return true;
    if (socket.state() == QLocalSocket::UnconnectedState)
        co_return false;
    co_return co_await qCoro(socket).waitForConnected(std::chrono::milliseconds(2000));
}

QCoro::Task<bool> LocalServices::waitForBroker(QProcess *child)
{
    QPointer<LocalServices> self(this);
    const QDeadlineTimer deadline(readyTimeoutMs);
    while (!deadline.hasExpired()) {
        if (co_await brokerAnswers())
            co_return true;
        if (!self || (child && child->state() == QProcess::NotRunning))
            co_return false;
        co_await QCoro::sleepFor(std::chrono::milliseconds(100));
    }
    co_return false;
}

QCoro::Task<> LocalServices::startBroker()
{
    if (co_await brokerAnswers())
        co_return;
    // Installed as the user's service: started there, where it outlives this window.
    const QString unit = qEnvironmentVariable("HOME") + QStringLiteral("/.config/systemd/user/") + brokerUnit;
    if (!qEnvironmentVariableIsEmpty("HOME") && QFile::exists(unit)) {
        QStringList arguments;
        arguments << QStringLiteral("--user") << QStringLiteral("start") << brokerUnit;
        const ProcessResult started = co_await ChildProcess::run(QStringLiteral("systemctl"), arguments, 20000);
        const bool running = started.started && started.exitCode == 0 && co_await waitForBroker(nullptr);
        if (running)
            co_return;
    }
    StateFile::ensurePrivateDir(securityDirectory());
    const QString program = _programDirectory + QStringLiteral("/data/resource_runtime/security-broker");
    QStringList arguments;
    arguments << QStringLiteral("--directory") << securityDirectory();
    _broker = companion(program, arguments);
    const bool answered = co_await waitForBroker(_broker);
    if (!answered)
        say(QStringLiteral("Служба безопасности не запустилась: ") + program);
}

QCoro::Task<bool> LocalServices::relayAnswers(QUrl endpoint)
{
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), quint16(endpoint.port()));
    co_return co_await qCoro(socket).waitForConnected(std::chrono::milliseconds(2000));
}

QCoro::Task<> LocalServices::startRelay(QUrl endpoint)
{
    QPointer<LocalServices> self(this);
    if (co_await relayAnswers(endpoint)) {
        // Another window of this computer started it; its authority is already in place.
        if (self)
            trustRelayAuthority();
        co_return;
    }
    if (!self)
        co_return;
    const QString program = _programDirectory + QStringLiteral("/tessary-relay");
    QStringList arguments;
    arguments << QStringLiteral("--directory") << relayDirectory() << QStringLiteral("--port")
              << QString::number(endpoint.port()) << QStringLiteral("--broker") << securityDirectory();
    _relay = companion(program, arguments);
    QPointer<QProcess> relay = _relay;
    const QDeadlineTimer deadline(readyTimeoutMs);
    QByteArray said;
    while (relay && relay->state() != QProcess::NotRunning && !said.contains('\n') && !deadline.hasExpired()) {
        co_await qCoro(relay.data()).waitForReadyRead(std::chrono::milliseconds(std::max<qint64>(1, deadline.remainingTime())));
        if (relay)
            said += relay->readAllStandardOutput();
    }
    if (!self)
        co_return;
    if (!said.startsWith("port ")) {
        say(QStringLiteral("Локальный сервер VELMIRAN не запустился: ") + program);
        co_return;
    }
    trustRelayAuthority();
}

// The relay's certificate is signed by this computer's own authority, which may sign
// only for 127.0.0.1 and localhost; every TLS connection of this process accepts it.
void LocalServices::trustRelayAuthority()
{
    const QList<QSslCertificate> authority
        = QSslCertificate::fromPath(relayDirectory() + QStringLiteral("/authority.pem"), QSsl::Pem);
    if (authority.isEmpty())
        return;
    // Named authorities replace the system's unless they are named too.
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setCaCertificates(QSslConfiguration::systemCaCertificates() + authority);
    QSslConfiguration::setDefaultConfiguration(configuration);
}

} // namespace tessary
