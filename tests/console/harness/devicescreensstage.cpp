#include "devicescreensstage.h"
#include "relay-standin/routesseam.h"

#include "consolepeer.h"
#include "hostbrokerstatus.h"
#include "relay/deviceresources.h"
#include "relay/hostsession.h"
#include "relay/linkdevices.h"
#include "runsync.h"
#include "security/devicevault.h"
#include "security/linuxsecurityingress.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <unistd.h>

namespace tessary::test {
namespace {

// A member that is not listed stays absent instead of becoming null, and everyPresence() depends
// on this for devices without a kind, a last contact or an online flag. If a key is given twice,
// the last value stays.
Json device(std::initializer_list<std::pair<const char *, Json>> members)
{
    Json record = Json::object();
    for (const auto &[key, value] : members)
        record[key] = value;
    return record;
}

qint64 now()
{
    return QDateTime::currentSecsSinceEpoch();
}

// The account's devices in every state a person can meet: this console, devices on line,
// through a recent contact, seen minutes and months ago, never seen, not yet confirmed,
// signed out, blocked, forgotten and revoked.
std::vector<Json> everyPresence()
{
    // "host-9" and "tablet-2" still say they are online although one is blocked and the other
    // revoked, so a screen has to decide which member counts. The last contact of "laptop-2" is
    // reckoned from the current time, 5 * 60 = 300 seconds back, so it reads as minutes ago on any
    // day; that of "tablet-1" is a fixed moment.
    return {
        device({{"id", "pult-1"}, {"name", "Пульт на ноутбуке"}, {"kind", "console"}, {"form", "laptop"},
                {"platform", "linux"}, {"online", true}, {"trusted", true}}),
        device({{"id", "host-1"}, {"display_id", "0042"}, {"name", "Рабочий компьютер"}, {"kind", "host"},
                {"form", "desktop"}, {"platform", "linux"}, {"online", true}, {"trusted", true}}),
        device({{"id", "install-ab12-cd34-ef56-7890"}, {"name", "Телефон Анны"}, {"kind", "phone"}, {"form", "phone"},
                {"platform", "android"}, {"usage", "shared"}, {"online", true}, {"presence_source", "recent_contact"},
                {"trusted", true}}),
        device({{"id", "laptop-2"}, {"name", "Ноутбук дома"}, {"kind", "host"}, {"form", "laptop"},
                {"platform", "windows"}, {"online", false}, {"last_seen", now() - 5 * 60}, {"trusted", true}}),
        device({{"id", "tablet-1"}, {"name", "Планшет на кухне"}, {"form", "tablet"}, {"platform", "ios"},
                {"last_seen", 1714000000}, {"trusted", true}}),
        device({{"id", "watch-1"}, {"name", "Новое устройство"}, {"form", "watch"}, {"platform", "wearos"},
                {"trusted", false}}),
        device({{"id", "laptop-3"}, {"name", "Старый ноутбук"}, {"kind", "host"}, {"form", "laptop"},
                {"platform", "macos"}, {"access_state", "signed_out"}, {"trusted", true}}),
        device({{"id", "host-9"}, {"name", "Чужой компьютер"}, {"kind", "host"}, {"platform", "linux"},
                {"access_state", "blocked"}, {"online", true}, {"trusted", true}}),
        device({{"id", "phone-2"}, {"name", "Старый телефон"}, {"form", "phone"}, {"platform", "android"},
                {"access_state", "forgotten"}, {"trusted", true}}),
        device({{"id", "tablet-2"}, {"name", "Планшет сына"}, {"form", "tablet"}, {"platform", "android"},
                {"revoked", true}, {"online", true}, {"trusted", true}}),
    };
}

// The folder must already exist. A file of that name is replaced, and one that cannot be opened is
// passed over without a word.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(bytes);
}

} // namespace

// An empty log path means no log: the file object is still made, but it stays closed and tell()
// drops its lines. If the log cannot be opened or the relay does not start, the constructor
// returns early, with no scene and no command input.
DeviceScreensStage::DeviceScreensStage(const QString &scene, bool damaged, const QString &log, QObject *parent)
    : QObject(parent)
    , _log(new QFile(log, this))
{
    if (!log.isEmpty() && !_log->open(QIODevice::WriteOnly | QIODevice::Append)) {
        _problem = QStringLiteral("the log cannot be written: ") + log;
        return;
    }
    if (_relay.start() == 0) {
        _problem = QStringLiteral("the stand-in relay did not start");
        return;
    }
    // Connected before the scene is prepared, so the requests made while preparing it are in the
    // log as well. The request just received is the last in the relay's list. A null body is
    // written as "-", which keeps the number of fields the same: "relay", method, path, body.
    connect(&_relay, &RelayStandin::requestReceived, this, [this] {
        const StandinRequest &request = _relay.requests().back();
        const Json body = request.json();
        tell("relay " + request.method + ' ' + request.path.toUtf8() + ' '
             + (body.is_null() ? QByteArray("-") : QByteArray::fromStdString(body.dump())));
    });
    // Tells the driver where the scene's files are, before any of them is created.
    tell("data " + _temp.path().toUtf8());
    try {
        if (scene == QLatin1String("network"))
            prepareNetwork();
        else if (scene == QLatin1String("resources"))
            prepareResources();
        else
            prepareHost(damaged);
    } catch (const std::exception &error) {
        // The waits and broker steps report failure by throwing. What was built up to then is
        // kept, and commands are still read.
        _problem = QString::fromUtf8(error.what());
    }
    // Made last, so a command sent early stays in the pipe until the scene is there to carry it
    // out.
    _input = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this);
    connect(_input, &QSocketNotifier::activated, this, &DeviceScreensStage::readCommands);
}

// Each line is flushed at once, because the log is read while the stage is still running.
void DeviceScreensStage::tell(const QByteArray &line) const
{
    if (!_log->isOpen())
        return;
    _log->write(line + '\n');
    _log->flush();
}

// The session's device id, "pult-1", is the first record of everyPresence(), so the console finds
// itself in the list. No refresh is run here, unlike in the other two scenes.
void DeviceScreensStage::prepareNetwork()
{
    const QString profile = _temp.file(QStringLiteral("data/control"));
    QDir().mkpath(profile);
    _consoleController = std::make_unique<TessaryController>(profile);
    _console = std::make_unique<NetworkLink>(_consoleController.get(), _relay.base(), true);
    _console->setSession(_auth.issueSession(QStringLiteral("pult-1")), QStringLiteral("pult-1"), QStringLiteral("net-1"),
                         QStringLiteral("anna"), true);
    _pairing.devices = everyPresence();
    localrelay::RoutesSeam::nameNetwork(_pairing, QStringLiteral("net-1"), QStringLiteral("Дом и работа"));
    applyLifecycle();
    _shown = _console.get();
}

// The relay carries out what the screens ask, so that the next refresh shows it.
void DeviceScreensStage::applyLifecycle()
{
    _relay.override("POST", QStringLiteral("/api/devices/([A-Za-z0-9_-]{1,100})/lifecycle"), [this](const StandinRequest &request) {
        Json *record = _pairing.device(request.capture(1));
        if (!record)
            return StandinReply::error(404, QStringLiteral("Устройство не найдено"));
        // A request without an action gives an empty text, which matches no branch and ends in the
        // 422 reply with the record unchanged.
        const std::string action = request.json().value("action", std::string());
        // Only disconnecting clears the online flag; a blocked or forgotten device keeps the one
        // it had. Unblocking and restoring do the same thing, and both also lift a revocation, so
        // "tablet-2" becomes active and is online again.
        if (action == "disconnect") {
            (*record)["access_state"] = "signed_out";
            (*record)["online"] = false;
        } else if (action == "block") {
            (*record)["access_state"] = "blocked";
        } else if (action == "forget") {
            (*record)["access_state"] = "forgotten";
        } else if (action == "unblock" || action == "restore") {
            (*record)["access_state"] = "active";
            (*record)["revoked"] = false;
        } else {
            return StandinReply::error(422, QStringLiteral("Неизвестное действие"));
        }
        return StandinReply::json(Json::object());
    });
}

// With a session this returns once the host is connected to the relay; without one it stops after
// the folders are granted. _hostBroker has to be set beforehand if the scene uses a broker,
// because the host's profile is then the broker's.
void DeviceScreensStage::startHost(bool withSession)
{
    const QString profile = _hostBroker ? _hostBroker->profile : _temp.file(QStringLiteral("data/studio"));
    QDir().mkpath(profile);
    _hostController = std::make_unique<TessaryController>(profile);
    _host = std::make_unique<NetworkLink>(_hostController.get(), _relay.base(), false);
    _host->setSession(_auth.issueSession(QStringLiteral("host-1")), QStringLiteral("host-1"), QStringLiteral("net-1"),
                      QStringLiteral("anna"), true);
    // Puts the id of each executed resource command into the log, so the driver can tell that the
    // host acted and not just that a request was sent.
    connect(_host->resourceService(), &DeviceResources::executed, this,
            [this](const QString &id) { tell("executed " + id.toUtf8()); });
    // Needs _host, whose resource service keeps the granted roots.
    fillGrantedFolder();
    tell("config " + _host->resourceService()->local().config().toUtf8());
    if (!withSession)
        return;
    auto *session = new HostSession(_host.get(), _hostController.get());
    _host->setHostSession(session);
    // The broker is brought in before enable(), not after the session is already talking to the
    // relay.
    if (_hostBroker)
        askBrokerForResourceProtocol(session, _hostBroker->security);
    session->enable();
    if (!spinUntil([session] { return session->connected(); }, 15000))
        throw std::runtime_error("the host's relay session did not open: " + _host->status().toStdString());
    // An open session is not enough: the console goes by the host's published snapshot, so with a
    // broker this also waits for the snapshot to name the resource protocol. Each of the two waits
    // has its own 15 seconds.
    if (_hostBroker && !resourceProtocolPublished(_relay, 15000))
        throw std::runtime_error("the host's snapshot never said it speaks the resource protocol");
}

// "Документы" with two folders and 24 notes (26 entries: a second page), and "Фото 2024".
void DeviceScreensStage::fillGrantedFolder()
{
    _granted = _temp.file(QStringLiteral("Документы"));
    QDir().mkpath(_granted + QStringLiteral("/Отчёты"));
    QDir().mkpath(_granted + QStringLiteral("/Архив"));
    writeFile(_granted + QStringLiteral("/Отчёты/итоги года.txt"), "итоги");
    writeFile(_granted + QStringLiteral("/Отчёты/план.txt"), "12345");
    // The number is padded to two digits, "заметка-01.txt" to "заметка-24.txt", so the order by
    // name is also the order by number. The sizes grow with it, from 10 to 240 bytes, which makes
    // an order by size easy to check.
    for (int index = 1; index <= 24; ++index)
        writeFile(_granted + QStringLiteral("/заметка-%1.txt").arg(index, 2, 10, QLatin1Char('0')), QByteArray(index * 10, 'a'));
    const QString photos = _temp.file(QStringLiteral("Фото 2024"));
    QDir().mkpath(photos);
    // The three photos are 2048, 4096 and 6144 bytes of filler, not real pictures.
    for (int index = 1; index <= 3; ++index)
        writeFile(photos + QStringLiteral("/IMG_000%1.jpg").arg(index), QByteArray(2048 * index, 'j'));
    // The folders are complete by the time they are added as roots.
    const LocalResourceStore store = _host->resourceService()->local();
    store.addRoot(_granted);
    store.addRoot(photos);
}

// Pairs the two sides without any screen: the host's broker issues an invitation, the console's
// vault gives its public key, the host's broker enrols that key, and its response is stored in the
// console's vault. The vault is opened on the profile folder that prepareResources() gives the
// console's controller, so the console finds the grant there.
void DeviceScreensStage::pairConsole()
{
    const QString profile = _consoleBroker->data + QStringLiteral("/control");
    DeviceVault vault(profile, _relay.base().toString(), false);
    LinuxSecurityIngress hostIngress(_hostBroker->security);
    const Json invitation = decodeLink(brokerCall(hostIngress, inviteRequest("net-1")));
    const std::string publicKey = runSync(vault.publicKey(), 20000).toStdString();
    // "console-1" has to be the device id the console's session is issued for, since the grant is
    // made out to it.
    const Json reply = brokerCall(hostIngress, enrollRequest(pairRequestPacket(invitation, "console-1", publicKey)));
    // A missing "allowed" counts as a refusal, because the default is null and not true. The
    // response below is read only after this check.
    if (reply.value("allowed", Json()) != Json(true))
        throw std::runtime_error("the host's broker did not enrol the console: " + reply.dump());
    const Json response = Json::parse(*sig::base64Decode(reply["pair"]["body"].get<std::string>()));
    // The state is loaded, given one more grant and saved whole, so what the vault already held is
    // kept. The grant's key is the network id and the host id joined by "|".
    Json state = runSync(vault.state(), 20000);
    state["peer_grants"]["net-1|host-1"] = response;
    runSync(vault.save(state), 20000);
}

// The order matters: the brokers run before startHost(), which takes its profile from one of them;
// the host is connected before the console is paired with it; and the list is refreshed last, so
// the screen opens with its devices loaded.
void DeviceScreensStage::prepareResources()
{
    _hostBroker = std::make_unique<BrokerHarness>();
    _consoleBroker = std::make_unique<BrokerHarness>();
    if (!_hostBroker->start(QStringLiteral("host-1"), QStringLiteral("net-1")) || !_consoleBroker->start(QString(), QString()))
        throw std::runtime_error("the security broker did not start: " + BrokerHarness::program().toStdString());
    startHost(true);

    const QString profile = _consoleBroker->data + QStringLiteral("/control");
    QDir().mkpath(profile);
    _consoleController = std::make_unique<TessaryController>(profile);
    _console = std::make_unique<NetworkLink>(_consoleController.get(), _relay.base(), true);
    _console->setSession(_auth.issueSession(QStringLiteral("console-1")), QStringLiteral("console-1"),
                         QStringLiteral("net-1"), QStringLiteral("anna"), true);
    pairConsole();
    // Only "host-1" has a running host behind it. The others are there for the list: a host on
    // another platform, a revoked one, one not yet trusted, and a phone, which is no host at all.
    _pairing.devices = {
        device({{"id", "console-1"}, {"name", "Пульт"}, {"kind", "console"}, {"trusted", true}}),
        device({{"id", "host-1"}, {"name", "Рабочий компьютер"}, {"kind", "host"}, {"platform", "linux"}, {"trusted", true}}),
        device({{"id", "host-2"}, {"name", "Ноутбук с Windows"}, {"kind", "host"}, {"platform", "windows"}, {"trusted", true}}),
        device({{"id", "host-3"}, {"name", "Отозванный компьютер"}, {"kind", "host"}, {"trusted", true}, {"revoked", true}}),
        device({{"id", "host-4"}, {"name", "Неподтверждённый компьютер"}, {"kind", "host"}, {"trusted", false}}),
        device({{"id", "phone-1"}, {"name", "Телефон"}, {"kind", "phone"}, {"trusted", true}}),
    };
    runSync(LinkDevices::of(_console.get())->refresh(), 20000);
    _shown = _console.get();
}

// The host's own view of its folders, with neither a broker nor a relay session. The device list
// is still fetched over the link, so there are other devices to show beside this one.
void DeviceScreensStage::prepareHost(bool damaged)
{
    startHost(false);
    _pairing.devices = {
        device({{"id", "host-1"}, {"name", "Этот компьютер"}, {"kind", "host"}, {"platform", "linux"}, {"trusted", true}}),
        device({{"id", "host-2"}, {"name", "Ноутбук с Windows"}, {"kind", "host"}, {"platform", "windows"}, {"trusted", true}}),
        device({{"id", "phone-1"}, {"name", "Телефон"}, {"kind", "phone"}, {"trusted", true}}),
    };
    runSync(LinkDevices::of(_host.get())->refresh(), 20000);
    // The new text breaks off inside an array, so it cannot be parsed as JSON. It is written after
    // startHost() has added the roots, so that step cannot put a sound file back in its place.
    if (damaged) {
        const QString config = _host->resourceService()->local().config();
        QFile::remove(config);
        writeFile(config, "{\"roots\": [");
    }
    _shown = _host.get();
}

void DeviceScreensStage::readCommands()
{
    char chunk[4096];
    // One read takes what is there, up to 4096 bytes, which may be part of a line or several
    // lines; _buffer joins the pieces.
    const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
    // Zero is the end of the input and a negative result an error. The notifier is switched off
    // because a closed pipe stays readable and would wake it again and again.
    if (got <= 0) {
        _input->setEnabled(false);
        return;
    }
    _buffer.append(chunk, int(got));
    // Only whole lines are carried out. From "unset A", a line feed and "link-f", the first
    // command runs and "link-f" waits for the rest. Trimming also drops a carriage return, and
    // blank lines are skipped.
    for (qsizetype end = _buffer.indexOf('\n'); end >= 0; end = _buffer.indexOf('\n')) {
        const QByteArray line = _buffer.left(end).trimmed();
        _buffer.remove(0, end + 1);
        if (!line.isEmpty())
            command(line);
    }
}

// The line is split at its first space only, so an argument may hold spaces itself: "env NAME a b"
// sets NAME to "a b".
void DeviceScreensStage::command(const QByteArray &line)
{
    const qsizetype space = line.indexOf(' ');
    const QByteArray verb = space < 0 ? line : line.left(space);
    const QByteArray argument = space < 0 ? QByteArray() : line.mid(space + 1);
    if (verb == "env") {
        const qsizetype gap = argument.indexOf(' ');
        qputenv(argument.left(gap).constData(), gap < 0 ? QByteArray() : argument.mid(gap + 1));
    } else if (verb == "unset") {
        qunsetenv(argument.constData());
    } else if (verb == "link-folder") {
        // The folder is moved out of the granted one and a symbolic link with its old name is left
        // in its place. Its contents stay the same, but the name now leads outside the granted
        // folder.
        const QString name = QString::fromUtf8(argument);
        const QString moved = _temp.file(QStringLiteral("moved-") + name);
        QFile::rename(_granted + QLatin1Char('/') + name, moved);
        QFile::link(moved, _granted + QLatin1Char('/') + name);
    } else if (verb == "unlink-folder") {
        const QString name = QString::fromUtf8(argument);
        // This removes the link and not the folder it points to. It has to go first, because
        // QFile::rename does not replace an existing name.
        QFile::remove(_granted + QLatin1Char('/') + name);
        QFile::rename(_temp.file(QStringLiteral("moved-") + name), _granted + QLatin1Char('/') + name);
    } else {
        // An unknown command gets its whole line back and no "done".
        tell("unknown " + line);
        return;
    }
    // Written after the work is finished, so a driver that waits for this line can rely on the
    // change being in place.
    tell("done " + verb);
}

} // namespace tessary::test
