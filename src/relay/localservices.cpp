#include "relay/localservices.h"

#include "common/childprocess.h"
#include "common/companionprocess.h"
#include "common/errorline.h"
#include "common/failure.h"
#include "common/json.h"
#include "common/plainfailure.h"
#include "common/statefile.h"
#include "relay/tlsprobe.h"

#include <QCoroAbstractSocket>
#include <QCoroLocalSocket>
#include <QCoroProcess>
#include <QCoroTimer>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QSslConfiguration>
#include <QStandardPaths>
#include <QTcpSocket>

#include <csignal>

namespace tessary {
namespace {

const QString brokerUnit = QStringLiteral("velmiran-security.service");
const QString noteLinked = QStringLiteral("Заметка локального сервера не должна быть ссылкой");
// What the relay said is kept across its starts up to this size, then begun afresh.
constexpr qint64 kLogLimit = 1024 * 1024;

struct Note
{
    QString directory;
    QString broker;
    qint64 started = 0;   // ms since the epoch; 0: not said
};

// The folders the relay on the port was started with, when a program of this user left a
// note of them and the relay's folder is still there.
std::optional<Note> readNote(quint16 port)
{
    try {
        const QString path = LocalServices::notePath(port);
        if (path.isEmpty())
            return std::nullopt;
        const std::optional<QByteArray> bytes = StateFile::read(path, noteLinked, 4096);
        if (!bytes)
            return std::nullopt;
        const Json note = tryParseJson(*bytes);
        const QString directory = jsonString(note, "directory");
        const QString broker = jsonString(note, "broker");
        if (!directory.startsWith(QLatin1Char('/')) || !broker.startsWith(QLatin1Char('/')) || !QDir(directory).exists())
            return std::nullopt;
        const Json started = jsonMember(note, "started");
        return Note{directory, broker, started.is_number_integer() ? started.get<qint64>() : 0};
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

} // namespace

LocalServices::LocalServices(QString dataDirectory, QString programDirectory, QObject *parent)
    : QObject(parent)
    , _dataDirectory(std::move(dataDirectory))
    , _programDirectory(std::move(programDirectory))
{
    _watch.setSingleShot(true);
    connect(&_watch, &QTimer::timeout, this, [this] { watch(); });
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

QString LocalServices::notePath(quint16 port)
{
    // This user's own runtime folder (made private by Qt when it has to make it). Qt names
    // none when the folder is refused (another user made it first, or it is open to
    // others): there is then no private place for the note, and none is used.
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (runtime.isEmpty() || !runtime.startsWith(QLatin1Char('/')))
        return QString();
    return runtime + QStringLiteral("/tessary-relay-%1.json").arg(port);
}

QString LocalServices::leasePath(const QString &relayFolder)
{
    return relayFolder + QStringLiteral("/users.lock");
}

QString LocalServices::startLockPath(const QString &relayFolder)
{
    return relayFolder + QStringLiteral("/starting.lock");
}

QString LocalServices::logPath(const QString &relayFolder)
{
    return relayFolder + QStringLiteral("/relay.log");
}

QString LocalServices::noteSkippedText()
{
    return QStringLiteral("Папка времени выполнения этого пользователя недоступна (её мог создать другой пользователь "
                          "компьютера): заметка о локальном сервере VELMIRAN не записана. Консоли этого компьютера "
                          "его не найдут; задайте XDG_RUNTIME_DIR своей папкой и перезапустите Тессари.");
}

QString LocalServices::stoppedText()
{
    return QStringLiteral("Локальный сервер VELMIRAN остановился. Запускаем его снова…");
}

QString LocalServices::restartedText()
{
    return QStringLiteral("Локальный сервер VELMIRAN остановился и снова запущен. Вход и устройства сохранены.");
}

QString LocalServices::strangerText(quint16 port)
{
    return QStringLiteral("Порт %1 этого компьютера занят чужой программой: она не подтвердила сертификат "
                          "локального сервера VELMIRAN, поэтому Тессари с ней не соединяется. Закройте эту "
                          "программу (её мог запустить другой пользователь компьютера) или запустите Тессари с "
                          "другим портом: TESSARY_RELAY_URL=https://127.0.0.1:%2/tessary/")
        .arg(port)
        .arg(port == 65535 ? port - 1 : port + 1);
}

void LocalServices::say(const QString &text)
{
    ErrorLine::say(text);
}

QCoro::Task<> LocalServices::start(QUrl endpoint)
{
    QPointer<LocalServices> self(this);
    _endpoint = endpoint;
    _port = quint16(endpoint.port());
    try {
        co_await startBroker();
        if (!self)
            co_return;
        co_await startRelay();
        if (!self)
            co_return;
    } catch (const std::exception &failure) {
        say(failureText(failure));
    }
    if (self && !_stopping)
        _watch.start(watchIntervalMs);
}

// This program lets go of the relay (which ends by itself when nobody else uses it) and
// stops the broker it started.
void LocalServices::stop()
{
    _stopping = true;
    _watch.stop();
    _lease.release();
    QProcess *child = _broker.data();
    if (!child || child->state() == QProcess::NotRunning)
        return;
    child->terminate();
    if (!child->waitForFinished(3000))
        child->kill();
    child->waitForFinished(2000);
}

// A child that ends with this process, also when this process is killed, even while the
// child is being started; SIGTERM lets it remove what it made.
QProcess *LocalServices::companion(const QString &program, const QStringList &arguments)
{
    auto *child = new QProcess(this);
    child->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    CompanionProcess::bind(*child, SIGTERM);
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

QCoro::Task<bool> LocalServices::relayAnswers()
{
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), _port);
    co_return co_await qCoro(socket).waitForConnected(std::chrono::milliseconds(2000));
}

QList<QSslCertificate> LocalServices::authorities(const QString &directory) const
{
    return QSslCertificate::fromPath(directory + QStringLiteral("/authority.pem"), QSsl::Pem);
}

// Who holds the port: this computer's relay proves itself with the authority of its
// folder (or of this data directory's); a server this process trusts anyway (the tests'
// relay) is left alone; one that showed another certificate, or no TLS, is a stranger;
// one that did not finish a handshake in time is looked at again later.
QCoro::Task<LocalServices::Holder> LocalServices::identify()
{
    QPointer<LocalServices> self(this);
    QList<QSslCertificate> known = authorities(_relayFolder) + authorities(relayDirectory());
    const TlsProbe::Outcome ours = co_await TlsProbe::verifies(_port, known);
    if (ours == TlsProbe::Outcome::Proven) {
        if (self)
            trustRelayAuthority(known);
        co_return Holder::Ours;
    }
    if (!self)
        co_return Holder::Unknown;
    const TlsProbe::Outcome anyway = co_await TlsProbe::trusted(_port);
    if (anyway == TlsProbe::Outcome::Proven)
        co_return Holder::Trusted;
    if (ours == TlsProbe::Outcome::Unanswered || anyway == TlsProbe::Outcome::Unanswered)
        co_return Holder::Unanswered;
    co_return Holder::Stranger;
}

void LocalServices::markStranger()
{
    if (_holder != Holder::Stranger)
        say(strangerText(_port));
    _holder = Holder::Stranger;
    plainfailure::setLoopbackProblem(_port, strangerText(_port));
}

QCoro::Task<> LocalServices::startRelay()
{
    QPointer<LocalServices> self(this);
    // The relay of this user on this port keeps its accounts in the folder of whoever
    // started it first; a console of another data directory uses the same.
    const std::optional<Note> note = readNote(_port);
    _relayFolder = note ? note->directory : relayDirectory();
    _relayBroker = note ? note->broker : securityDirectory();
    _relayStarted = note ? note->started : 0;
    // Held before the relay is looked at or started: a relay started from here counts this
    // program among its users from its first look.
    holdLease();
    if (co_await relayAnswers()) {
        if (!self)
            co_return;
        // Another program of this computer started it, or something else holds the port.
        co_await learnHolder();
        co_return;
    }
    if (!self)
        co_return;
    const bool up = co_await bringUpRelay();
    if (!self)
        co_return;
    if (!up) {
        say(QStringLiteral("Локальный сервер VELMIRAN не запустился: ") + _programDirectory
            + QStringLiteral("/tessary-relay (подробности — в ") + logPath(_relayFolder) + QStringLiteral(")"));
        _holder = Holder::Ours;
        co_return;
    }
    // Started here, or by another program meanwhile: either way it proves itself first.
    co_await learnHolder();
}

QCoro::Task<> LocalServices::learnHolder()
{
    QPointer<LocalServices> self(this);
    const Holder holder = co_await identify();
    if (!self)
        co_return;
    settleOther(holder);
}

// What a look found on the port when it was not this computer's relay proving itself (or,
// at the first look, whatever it was): a stranger is said once; a server trusted since the
// last look (its authority named meanwhile) is left alone, as at start; one that did not
// answer in time is neither, and is looked at again.
void LocalServices::settleOther(Holder holder)
{
    if (holder == Holder::Stranger) {
        markStranger();
        return;
    }
    if (holder == Holder::Trusted) {
        plainfailure::setLoopbackProblem(_port, QString());
        _down = false;
    }
    if (holder != Holder::Unanswered || _holder != Holder::Stranger)
        _holder = holder;
}

void LocalServices::holdLease()
{
    if (_lease.holding())
        return;
    try {
        StateFile::ensurePrivateDir(_relayFolder);
    } catch (const std::exception &failure) {
        say(failureText(failure));
    }
    if (!_lease.share(leasePath(_relayFolder)))
        say(QStringLiteral("Не удалось отметить, что Тессари пользуется локальным сервером VELMIRAN: ")
            + leasePath(_relayFolder));
}

// The relay answers afterwards, started from here or by another of its programs that was
// starting it meanwhile: one program starts it at a time, and each looks again once it
// has the turn.
QCoro::Task<bool> LocalServices::bringUpRelay()
{
    QPointer<LocalServices> self(this);
    FileLease starting;
    const QDeadlineTimer deadline(readyTimeoutMs);
    while (!starting.takeAlone(startLockPath(_relayFolder))) {
        if (deadline.hasExpired())
            co_return false;
        co_await QCoro::sleepFor(std::chrono::milliseconds(100));
        if (!self || _stopping)
            co_return false;
    }
    const bool answers = co_await relayAnswers();
    if (!self || _stopping)
        co_return false;
    if (answers)
        co_return true;
    co_return co_await launchRelay(_relayFolder, _relayBroker);
}

// Started on its own, apart from this program, so that it outlives it while others use it;
// its lease ends it once nobody does.
QCoro::Task<bool> LocalServices::launchRelay(QString directory, QString broker)
{
    QPointer<LocalServices> self(this);
    const QString log = logPath(directory);
    QProcess relay;
    relay.setProgram(_programDirectory + QStringLiteral("/tessary-relay"));
    relay.setArguments({QStringLiteral("--directory"), directory, QStringLiteral("--port"), QString::number(_port),
                        QStringLiteral("--broker"), broker, QStringLiteral("--lease"), leasePath(directory)});
    relay.setWorkingDirectory(directory);
    relay.setStandardInputFile(QProcess::nullDevice());
    relay.setStandardOutputFile(QProcess::nullDevice());
    relay.setStandardErrorFile(log, QFileInfo(log).size() > kLogLimit ? QIODevice::Truncate : QIODevice::Append);
    qint64 pid = 0;
    if (!relay.startDetached(&pid) || pid <= 0)
        co_return false;
    const bool listening = co_await waitUntilListening(pid);
    if (!self || !listening)
        co_return false;
    const QList<QSslCertificate> authority = authorities(directory);
    if (co_await TlsProbe::verifies(_port, authority) != TlsProbe::Outcome::Proven || !self)
        co_return false;
    trustRelayAuthority(authority);
    leaveNote(directory, broker);
    co_return true;
}

// Until the port answers, or the relay has ended (the port taken, its folder refused).
QCoro::Task<bool> LocalServices::waitUntilListening(qint64 pid)
{
    QPointer<LocalServices> self(this);
    const QDeadlineTimer deadline(readyTimeoutMs);
    while (!deadline.hasExpired()) {
        if (::kill(pid_t(pid), 0) != 0)
            co_return false;
        if (co_await relayAnswers())
            co_return true;
        if (!self)
            co_return false;
        co_await QCoro::sleepFor(std::chrono::milliseconds(100));
        if (!self)
            co_return false;
    }
    co_return false;
}

// Each start stamps the note, so that a program that did not start the relay learns of a
// restart it was too slow to see.
void LocalServices::leaveNote(const QString &directory, const QString &broker)
{
    Json note = Json::object();
    note["directory"] = toStd(directory);
    note["broker"] = toStd(broker);
    _relayStarted = QDateTime::currentMSecsSinceEpoch();
    note["started"] = _relayStarted;
    try {
        const QString path = notePath(_port);
        if (path.isEmpty())
            say(noteSkippedText());
        else {
            QDir().mkpath(QFileInfo(path).path());
            StateFile::replaceOwnerOnly(path, compactJsonBytes(note), noteLinked);
        }
    } catch (const std::exception &failure) {
        say(failureText(failure));
    }
}

// One look at the relay: this computer's relay that no longer answers is started again,
// with the folders it had, by whichever of its programs looks first; a port a stranger
// held is taken back once it is free; a server this process trusts anyway is never touched.
QCoro::Task<> LocalServices::watch()
{
    if (_watching || _stopping || _holder == Holder::Trusted || _holder == Holder::Unknown)
        co_return;
    QPointer<LocalServices> self(this);
    _watching = true;
    int next = watchIntervalMs;
    const bool answers = co_await relayAnswers();
    if (!self)
        co_return;
    if (!answers) {
        if (_holder == Holder::Ours && !_down) {
            _down = true;
            plainfailure::setLoopbackProblem(_port, stoppedText());
            say(stoppedText());
            Q_EMIT notice(stoppedText());
        }
        holdLease();
        const bool up = co_await bringUpRelay();
        if (!self)
            co_return;
        if (up) {
            const Holder holder = co_await identify();
            if (!self)
                co_return;
            if (holder == Holder::Ours) {
                plainfailure::setLoopbackProblem(_port, QString());
                if (_down) {
                    say(restartedText());
                    Q_EMIT notice(restartedText());
                }
                _holder = Holder::Ours;
                _down = false;
                _failures = 0;
                noteRestart(false);
            } else {
                settleOther(holder);
            }
        } else if (!_stopping) {
            // A relay that will not start is tried less and less often, at least once a minute.
            ++_failures;
            next = std::min(60000, watchIntervalMs << std::min(_failures, 5));
        }
    } else if (_down || _holder == Holder::Stranger || _holder == Holder::Unanswered) {
        const Holder holder = co_await identify();
        if (!self)
            co_return;
        if (holder == Holder::Ours) {
            plainfailure::setLoopbackProblem(_port, QString());
            if (_down)
                Q_EMIT notice(restartedText());
            _down = false;
            _holder = Holder::Ours;
            noteRestart(false);
        } else {
            settleOther(holder);
        }
    } else if (_holder == Holder::Ours) {
        noteRestart(true);
    }
    _watching = false;
    if (!_stopping)
        _watch.start(next);
}

// The relay another program started was started again since this one last looked (its
// note has a new stamp): said when `tell`, when this program did not see it gone.
void LocalServices::noteRestart(bool tell)
{
    const std::optional<Note> note = readNote(_port);
    if (!note || note->started == _relayStarted)
        return;
    const bool known = _relayStarted != 0;
    _relayStarted = note->started;
    if (tell && known) {
        say(restartedText());
        Q_EMIT notice(restartedText());
    }
}

// The relay's certificate is signed by this computer's own authority, which may sign
// only for 127.0.0.1 and localhost; every TLS connection of this process accepts it.
void LocalServices::trustRelayAuthority(const QList<QSslCertificate> &authority)
{
    if (authority.isEmpty())
        return;
    // Named authorities replace the system's unless they are named too.
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    QList<QSslCertificate> trusted = configuration.caCertificates();
    if (trusted.isEmpty())
        trusted = QSslConfiguration::systemCaCertificates();
    for (const QSslCertificate &certificate : authority) {
        if (!trusted.contains(certificate))
            trusted.append(certificate);
    }
    configuration.setCaCertificates(trusted);
    QSslConfiguration::setDefaultConfiguration(configuration);
}

} // namespace tessary
