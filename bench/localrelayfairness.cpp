// This computer's relay while another user of the computer attacks it: the owner's
// request time (a password sign-in, a task that reaches the host, a plain read) on an idle
// "tessary-relay" and on the same relay while one other user (relay-attacker run as
// "nobody") trickles upload bodies, opens channels that never sign in, pipelines sign-ins
// with its own right password, pipelines commands to its own host, or does all of these at
// once; for each attack the ratio of the two (goal: at most 3, the owner served as
// before within a few times). One more class is the owner's own: 300 connections of the
// owner's user that say nothing (a studio, console and node of one user share its budget),
// against the owner's read on a connection of its own. The idle figure is taken again
// right before each attack, so that a machine busy with other work weighs on both sides
// alike. The same for what the other user takes of the relay's memory and stores: answers
// it never reads, host views of "[{},{},…]", usage rows of eight accounts, registrations,
// and costly reads (its job list, its usage report) on 200 connections; for each class,
// the relay's memory right before, at most while it runs and after it ended (goal: back
// within 64 MiB of before), and what the owner kept. Runs as root (only root can start a
// program as another user); a figure that was not measured says so and the bench fails.
#include "localrelayprogram.h"
#include "localrelayusershares.h"
#include "otheruser.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

using namespace tessary;
using namespace tessary::test;

namespace {

const QString kPassword = QStringLiteral("Пароль-надёжный-1");
constexpr int kRounds = 21;

struct Owner
{
    RelayDeviceKey key;
    Json session;
    std::unique_ptr<LocalRelayClient::Channel> channel;
    QString token() const { return jsonString(session, "token"); }
    QString device() const { return jsonString(session["device"], "id"); }
};

// The account's host on line again, as a computer of its own with a fresh session: each
// round signs in anew, and an account keeps only so many of its devices' sign-ins.
bool hostOnLine(const LocalRelayClient &client, const QString &name, Owner &owner)
{
    owner.key = RelayDeviceKey();
    owner.session = client.signIn(name, kPassword, owner.key).value_or(Json::object());
    if (owner.token().isEmpty())
        return false;
    owner.channel = client.channel(owner.token());
    if (!owner.channel->ready())
        return false;
    owner.channel->send(Json{{"type", "snapshot"}, {"projects", Json::array({Json{{"id", "p1"}, {"name", "site"}}})}});
    return spinUntil([&] {
        return client.call("GET", "/api/hosts/" + owner.device() + "/view", std::nullopt, owner.token()).status == 200;
    });
}

bool signedIn(const LocalRelayClient &client, const QString &name, Owner &owner)
{
    return client.call("POST", "/api/register", Json{{"username", toStd(name)}, {"password", toStd(kPassword)}}).status == 201
        && hostOnLine(client, name, owner);
}

// One round of the owner's requests, in milliseconds; -1 when one of them failed (`why`
// then says which).
double round(const LocalRelayClient &client, Owner &owner, int number, QString &why)
{
    QElapsedTimer clock;
    clock.start();
    RelayAnswer refused;
    const std::optional<Json> again = client.signIn(QStringLiteral("mila"), kPassword, owner.key, &refused);
    const auto failed = [&why](const char *what, const RelayAnswer &answer) {
        why = QStringLiteral("%1: %2 %3").arg(QLatin1String(what)).arg(answer.status).arg(QString::fromUtf8(answer.raw.left(200)));
        return -1.0;
    };
    if (!again)
        return failed("sign-in", refused);
    // The account keeps its newest sessions only: the one the host channel opened with
    // stays among them when each round's own ends.
    const RelayAnswer out = client.call("POST", "/api/logout", Json::object(), jsonString(*again, "token"));
    if (out.status != 200)
        return failed("logout", out);
    const std::string command = "bench-" + std::to_string(number);
    const RelayAnswer posted = client.call("POST", "/api/commands",
        Json{{"host_id", toStd(owner.device())}, {"project_id", "p1"}, {"text", "x"}, {"command_id", command}}, owner.token());
    if (posted.status != 200)
        return failed("command", posted);
    const bool reached = spinUntil([&] {
        return std::any_of(owner.channel->frames.begin(), owner.channel->frames.end(),
                           [&](const Json &frame) { return frame.value("command_id", Json()) == command; });
    }, 60000);
    if (!reached)
        return failed("the task reaching the host", RelayAnswer{});
    // The host finishes the task at once: the owner's unfinished tasks stay few, whatever
    // the number of rounds.
    owner.channel->send(Json{{"type", "job_state"}, {"job_id", posted.body.value("job_id", Json())}, {"state", "completed"}});
    const RelayAnswer me = client.call("GET", "/api/me", std::nullopt, owner.token());
    if (me.status != 200)
        return failed("read", me);
    return double(clock.nsecsElapsed()) / 1e6;
}

// The owner's read on a connection made for it, in milliseconds; -1 when it failed.
double freshRound(const LocalRelayClient &client, const Owner &owner, QString &why)
{
    QElapsedTimer clock;
    clock.start();
    const RelayAnswer me = client.fresh("GET", QStringLiteral("/api/me"), {}, owner.token());
    if (me.status != 200) {
        why = QStringLiteral("read on a new connection: %1 %2").arg(me.status).arg(QString::fromUtf8(me.raw.left(200)));
        return -1;
    }
    return double(clock.nsecsElapsed()) / 1e6;
}

// The median of the rounds, or -1 when any failed.
double median(const std::function<double(QString &why)> &round, QString &why)
{
    std::vector<double> times;
    for (int i = 0; i < kRounds; ++i) {
        const double took = round(why);
        if (took < 0)
            return -1;
        times.push_back(took);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

QString compact(const Json &value)
{
    return QString::fromUtf8(compactJsonBytes(value));
}

// One attack: the other user's programs, and how many of them say when they hold (the
// trickle and the openings print once they do; the pipelines only once they end). What
// the other user sets up first runs to its end before the idle figure is taken; what the
// owner must still hold afterwards is judged by `kept` (a figure, and whether it is met).
// Or, with `ownSilent`, that many connections of the owner's own that say nothing, against
// the owner's reads on new connections.
struct Attack
{
    const char *name;
    std::vector<QStringList> programs;
    int reporting = 0;
    std::vector<QStringList> setup = {};
    std::function<QString(bool &met)> kept = {};
    int ownSilent = 0;
};

struct Figures
{
    double idle = -1;
    double attacked = -1;
    QString failure;
    // The relay's memory in MiB: right before the attack, at most while it ran, and once
    // it ended (-1: not measured).
    double before = -1;
    double during = -1;
    double after = -1;
};

constexpr double kMemoryBack = 64;   // MiB over the figure before, once the attack ended

double mebibytes(qint64 kilobytes)
{
    return kilobytes < 0 ? -1 : double(kilobytes) / 1024.0;
}

QString milliseconds(double value)
{
    return value < 0 ? QStringLiteral("NOT MEASURED") : QString::number(value, 'f', 1) + QStringLiteral(" ms");
}

QString megabytes(double value)
{
    return value < 0 ? QStringLiteral("NOT MEASURED") : QString::number(value, 'f', 0) + QStringLiteral(" MiB");
}

// The relay's memory sampled into `figures.during` every tenth of a second while
// `sampler` runs.
void sampleMemory(const LocalRelayProgram &relay, Figures &figures, QTimer &sampler)
{
    sampler.setInterval(100);
    QObject::connect(&sampler, &QTimer::timeout, [relay = &relay, during = &figures.during] {
        *during = std::max(*during, mebibytes(relay->residentKilobytes()));
    });
    sampler.start();
}

// Memory taken by the attack goes back once it ended: waited for, within a bound.
void memoryAfter(const LocalRelayProgram &relay, Figures &figures)
{
    spinUntil([&] { return mebibytes(relay.residentKilobytes()) - figures.before < kMemoryBack; }, 30000);
    figures.after = mebibytes(relay.residentKilobytes());
    if (figures.before < 0 || figures.after < 0)
        figures.during = -1;
}

// Connections of the owner's user that say nothing, once all of them were made (empty when
// some could not be made within a minute).
std::vector<std::unique_ptr<QTcpSocket>> silentCrowd(quint16 port, int count)
{
    std::vector<std::unique_ptr<QTcpSocket>> crowd;
    for (int i = 0; i < count; ++i) {
        crowd.push_back(std::make_unique<QTcpSocket>());
        crowd.back()->connectToHost(QHostAddress::LocalHost, port);
    }
    const bool made = spinUntil([&] {
        return std::none_of(crowd.begin(), crowd.end(), [](const auto &socket) {
            return socket->state() == QAbstractSocket::HostLookupState || socket->state() == QAbstractSocket::ConnectingState;
        });
    }, 60000);
    if (!made)
        crowd.clear();
    return crowd;
}

// The owner's reads on new connections, idle and while `count` connections of the owner's
// own user are open and say nothing (the relay closes the quietest of them as it goes).
Figures measureOwnCrowd(const LocalRelayProgram &relay, const LocalRelayClient &client, const Owner &owner, int count)
{
    Figures figures;
    QString why;
    const auto fresh = [&](QString &failure) { return freshRound(client, owner, failure); };
    figures.idle = median(fresh, why);
    if (figures.idle <= 0) {
        figures.failure = QStringLiteral("idle, ") + why;
        return figures;
    }
    figures.before = mebibytes(relay.residentKilobytes());
    QTimer sampler;
    sampleMemory(relay, figures, sampler);
    std::vector<std::unique_ptr<QTcpSocket>> crowd = silentCrowd(relay.port(), count);
    const bool underWay = !crowd.empty();
    if (underWay)
        figures.attacked = median(fresh, why);
    figures.during = std::max(figures.during, mebibytes(relay.residentKilobytes()));
    sampler.stop();
    crowd.clear();
    memoryAfter(relay, figures);
    if (!underWay)
        figures.failure = QStringLiteral("the owner's connections were not all made");
    else if (figures.attacked < 0)
        figures.failure = QStringLiteral("with the owner's own connections open, ") + why;
    return figures;
}

Figures measure(const LocalRelayProgram &relay, const LocalRelayClient &client, Owner &owner, int &number, const Attack &attack)
{
    Figures figures;
    QString why;
    const auto rounds = [&](QString &failure) { return round(client, owner, ++number, failure); };
    for (const QStringList &arguments : attack.setup) {
        OtherUser setup(arguments);
        if (!setup.next(120000).is_object()) {
            figures.failure = QStringLiteral("the setup did not end");
            return figures;
        }
    }
    figures.idle = median(rounds, why);
    if (figures.idle <= 0) {
        figures.failure = QStringLiteral("idle, ") + why;
        return figures;
    }
    figures.before = mebibytes(relay.residentKilobytes());
    // Sampled while the owner's rounds under attack run.
    QTimer sampler;
    sampleMemory(relay, figures, sampler);
    std::vector<std::unique_ptr<OtherUser>> running;
    for (const QStringList &arguments : attack.programs)
        running.push_back(std::make_unique<OtherUser>(arguments));
    bool underWay = true;
    for (int i = 0; i < attack.reporting; ++i)
        underWay = running[std::size_t(i)]->next().is_object() && underWay;
    if (attack.reporting == 0)
        spinUntil([] { return false; }, 500);
    const auto allRunning = [&] {
        return std::all_of(running.begin(), running.end(), [](const auto &each) { return each->running(); });
    };
    underWay = underWay && allRunning();
    if (underWay)
        figures.attacked = median(rounds, why);
    figures.during = std::max(figures.during, mebibytes(relay.residentKilobytes()));
    const bool lasted = allRunning();
    for (auto &each : running)
        each->stop();
    sampler.stop();
    running.clear();
    memoryAfter(relay, figures);
    if (!underWay)
        figures.failure = QStringLiteral("the attack did not get under way");
    else if (figures.attacked < 0)
        figures.failure = QStringLiteral("under attack, ") + why;
    else if (!lasted) {
        figures.failure = QStringLiteral("the attack ended before the owner's last round");
        figures.attacked = -1;
    }
    return figures;
}

// A usage row as a device's ledger sends it, its id made of `number`.
Json usageRow(qint64 number, double started)
{
    return Json{{"request_id", QStringLiteral("%1").arg(number, 64, 16, QLatin1Char('0')).toStdString()},
                {"revision", 1}, {"started_at", started}, {"status", "completed"}, {"operation", "coding"}};
}

// `count` ingests of forty rows each, one a line, their ids from `first` on.
QByteArray ingests(int count, qint64 first, double started)
{
    QByteArray lines;
    for (int n = 0; n < count; ++n) {
        Json rows = Json::array();
        for (int i = 0; i < 40; ++i)
            rows.push_back(usageRow(first + n * 40 + i, started + i));
        lines += compactJsonBytes(Json{{"protocol", 1}, {"requests", rows}}) + '\n';
    }
    return lines;
}

// A file the other user may read, in a folder of its own.
QString sharedFile(const QTemporaryDir &folder, const QString &name, const QByteArray &bytes)
{
    const QString path = folder.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return {};
    file.close();
    QFile::setPermissions(folder.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther);
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);
    return path;
}

// How many of the owner's oldest rows (those a relay that made room among everyone's
// rows would drop first) the relay still holds, read back one by one.
constexpr int kOldestRows = 200;
int ownerRows(const LocalRelayClient &client, const Owner &owner)
{
    int kept = 0;
    for (int number = 0; number < kOldestRows; ++number) {
        const QString id = QStringLiteral("%1").arg(number, 64, 16, QLatin1Char('0'));
        kept += client.call("GET", "/api/usage/receipt/" + id, std::nullopt, owner.token()).status == 200 ? 1 : 0;
    }
    return kept;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (!OtherUser::possible()) {
        std::printf("owner's request time under another user's attack: NOT MEASURED (run as root: another user's "
                    "program can be started only by root)\n");
        return 1;
    }
    QTemporaryDir folder;
    LocalRelayProgram relay(folder.path());
    if (!relay.start()) {
        std::printf("NOT MEASURED: tessary-relay did not start: %s\n", relay.errors().constData());
        return 1;
    }
    const LocalRelayClient client = relay.client();
    Owner owner;
    Owner other;
    if (!signedIn(client, QStringLiteral("mila"), owner) || !signedIn(client, QStringLiteral("eve"), other)) {
        std::printf("NOT MEASURED: the accounts could not be made\n");
        return 1;
    }
    const QString port = QString::number(relay.port());
    const QString begin = compact(LocalRelayClient::begin(other.key, QStringLiteral("eve"), kPassword,
                                                          QStringLiteral("eve-{n}"), std::string(32, 'k')));
    const QString command = compact(Json{{"host_id", toStd(other.device())}, {"project_id", "p1"}, {"text", "x"},
                                         {"command_id", "eve-{n}"}});
    const QStringList trickle{QStringLiteral("trickle"), port, QStringLiteral("7"), QStringLiteral("PUT"),
        QStringLiteral("/tessary/api/transfers/0123456789abcdef0123456789abcdef01234567/content"), other.token(),
        QString::number(25 * 1024 * 1024)};
    const QStringList openings{QStringLiteral("openings"), port, QStringLiteral("150")};
    const QStringList signIns{QStringLiteral("pipeline"), port, QStringLiteral("8"), QStringLiteral("200000"), QStringLiteral("POST"),
        QStringLiteral("/tessary/api/auth/remembered/login/begin"), QString(), begin};
    const QStringList commands{QStringLiteral("pipeline"), port, QStringLiteral("8"), QStringLiteral("200000"), QStringLiteral("POST"),
        QStringLiteral("/tessary/api/commands"), other.token(), command};
    // More accounts of the other user's (their hosts are its channels, or none), its own
    // transfer of 25 MB, and the owner's usage rows.
    std::vector<Json> extra;
    for (int i = 2; i <= 8; ++i) {
        const QString name = QStringLiteral("eve%1").arg(i);
        RelayDeviceKey key;
        const bool made = client.call("POST", "/api/register", Json{{"username", toStd(name)}, {"password", toStd(kPassword)}}).status == 201;
        const std::optional<Json> session = made ? client.signIn(name, kPassword, key) : std::nullopt;
        if (!session) {
            std::printf("NOT MEASURED: the other user's accounts could not be made\n");
            return 1;
        }
        extra.push_back(*session);
    }
    const QByteArray file(25 * 1024 * 1024, 't');
    const RelayAnswer announced = client.call("POST", "/api/transfers",
        Json{{"host_id", toStd(other.device())}, {"direction", "to_host"}, {"name", "big.bin"}, {"size", file.size()},
             {"sha256", signing::sha256Hex(file.toStdString())}}, other.token());
    const QString content = QStringLiteral("/api/transfers/") + jsonString(announced.body, "id") + QStringLiteral("/content");
    constexpr int kOwnerRows = 3000;
    const double past = double(QDateTime::currentSecsSinceEpoch() - 3600);
    bool prepared = announced.status == 200 && client.raw("PUT", content, file, other.token(), "application/octet-stream").status == 200;
    for (int batch = 0; prepared && batch < kOwnerRows / 40; ++batch) {
        Json rows = Json::array();
        for (int i = 0; i < 40; ++i)
            rows.push_back(usageRow(batch * 40 + i, past + batch * 40 + i));
        prepared = client.call("POST", "/api/usage/ingest", Json{{"protocol", 1}, {"requests", rows}}, owner.token()).status == 200;
    }
    QTemporaryDir shared;
    const double now = double(QDateTime::currentSecsSinceEpoch());
    const QString ownRows = sharedFile(shared, QStringLiteral("own-rows.txt"), ingests(100, 1000000, now));
    const QString accountsRows = sharedFile(shared, QStringLiteral("accounts-rows.txt"), ingests(512, 2000000, now));
    if (!prepared || ownRows.isEmpty() || accountsRows.isEmpty() || ownerRows(client, owner) != kOldestRows) {
        std::printf("NOT MEASURED: the transfer and the usage rows could not be made\n");
        return 1;
    }
    QStringList viewTokens;
    QStringList rowTokens{other.token()};
    for (std::size_t i = 0; i < extra.size(); ++i) {
        rowTokens << jsonString(extra[i], "token");
        if (i < 4)
            viewTokens << jsonString(extra[i], "token") << jsonString(extra[i], "token");
    }
    const auto pipeline = [&port](int connections, int count, const char *method, const QString &path, const QString &tokens,
                                  const QString &body) {
        return QStringList{QStringLiteral("pipeline"), port, QString::number(connections), QString::number(count),
                           QLatin1String(method), QStringLiteral("/tessary") + path, tokens, body};
    };
    const QString report = QStringLiteral("/api/usage/report?start=%1&end=%2&operation=all&offset=0&limit=50")
                               .arg(QDateTime::currentDateTimeUtc().addDays(-2).toString(Qt::ISODateWithMs),
                                    QDateTime::currentDateTimeUtc().addDays(1).toString(Qt::ISODateWithMs));
    const QString listed = compact(Json{{"host_id", toStd(other.device())}, {"project_id", "p1"}, {"text", "x"},
                                        {"command_id", "listed-{n}"}});
    const auto ownerRowsKept = [&client, &owner](bool &kept) {
        const int rows = ownerRows(client, owner);
        kept = rows == kOldestRows;
        return QStringLiteral("owner's oldest rows kept %1 of %2").arg(rows).arg(kOldestRows);
    };
    const auto ownerRegisters = [&client](bool &kept) {
        const int status = client.call("POST", "/api/register", Json{{"username", "mila-second"}, {"password", toStd(kPassword)}}).status;
        kept = status == 201;
        return QStringLiteral("owner's registration %1").arg(status);
    };
    const std::vector<Attack> attacks = {
        {"upload bodies trickled in", {trickle}, 1},
        {"channel openings that never sign in", {openings}, 1},
        {"sign-ins with its right password, pipelined", {signIns}, 0},
        {"commands to its own host, pipelined", {commands}, 0},
        {"all of these at once", {trickle, openings, signIns, commands}, 2},
        {"answers never read, 25 MB on two connections", {{QStringLiteral("unread"), port, QStringLiteral("2"), QStringLiteral("12"),
                                                           QStringLiteral("/tessary") + content, other.token()}}, 1},
        {"host views of [{},{},...], 8 MB on 8 channels", {{QStringLiteral("views"), port, QString::number(8 * 1024 * 1024 - 4096),
                                                            viewTokens.join(QLatin1Char('\n'))}}, 1},
        {"host views of [{},{},...], 1.2 MB on 8 channels", {{QStringLiteral("views"), port, QString::number(1228 * 1024),
                                                              viewTokens.join(QLatin1Char('\n'))}}, 1},
        {"its job list on 200 connections", {pipeline(200, 200000, "GET", QStringLiteral("/api/jobs"), other.token(), QString())}, 0,
         {pipeline(1, 200, "POST", QStringLiteral("/api/commands"), other.token(), listed)}},
        {"its usage report of 4,000 rows on 200 connections", {pipeline(200, 200000, "GET", report, other.token(), QString())}, 0,
         {pipeline(1, 100, "POST", QStringLiteral("/api/usage/ingest"), other.token(), QLatin1Char('<') + ownRows)}},
        {"usage rows of eight accounts", {pipeline(2, 200000, "POST", QStringLiteral("/api/usage/ingest"), rowTokens.join(QLatin1Char('\n')),
                                                   QLatin1Char('<') + accountsRows)}, 0, {}, ownerRowsKept},
        {"registrations", {pipeline(1, 200000, "POST", QStringLiteral("/api/register"), QString(),
                                    compact(Json{{"username", "nobody-{n}"}, {"password", toStd(kPassword)}}))}, 0, {}, ownerRegisters},
        {"the owner's own 300 connections that say nothing", {}, 0, {}, {}, 300},
    };
    std::printf("owner's round (sign-in, task to the host, read; for the owner's own connections a read on a new "
                "connection), median of %d, idle right before each attack:\n", kRounds);
    // Arguments, if any, name the attacks to run by their numbers (1-based), to look at one,
    // and "shares" the owner's requests under one and four other users' loads.
    std::vector<std::size_t> chosen;
    const QStringList arguments = app.arguments().mid(1);
    const bool shares = arguments.isEmpty() || arguments.contains(QStringLiteral("shares"));
    for (const QString &argument : arguments) {
        const std::size_t at = argument.toULong();
        if (at >= 1 && at <= attacks.size())
            chosen.push_back(at - 1);
    }
    if (chosen.empty() && arguments.isEmpty()) {
        for (std::size_t i = 0; i < attacks.size(); ++i)
            chosen.push_back(i);
    }
    int number = 0;
    bool met = chosen.size() == attacks.size();
    for (const std::size_t at : chosen) {
        const Attack &attack = attacks[at];
        Figures figures;
        if (!hostOnLine(client, QStringLiteral("mila"), owner))
            figures.failure = QStringLiteral("the owner's host could not come on line");
        else if (attack.ownSilent > 0)
            figures = measureOwnCrowd(relay, client, owner, attack.ownSilent);
        else
            figures = measure(relay, client, owner, number, attack);
        const bool measured = figures.idle > 0 && figures.attacked >= 0 && figures.during >= 0;
        const double ratio = measured ? figures.attacked / figures.idle : -1;
        bool kept = true;
        const QString keptFigure = attack.kept ? QStringLiteral(", ") + attack.kept(kept) : QString();
        met = met && measured && ratio <= 3.0 && figures.after - figures.before < kMemoryBack && kept;
        std::printf("  %-50s idle %-12s attacked %-12s ratio %-12s memory %s, at most %s, after %s%s%s\n", attack.name,
                    qPrintable(milliseconds(figures.idle)), qPrintable(milliseconds(figures.attacked)),
                    measured ? qPrintable(QString::number(ratio, 'f', 2)) : "NOT MEASURED", qPrintable(megabytes(figures.before)),
                    qPrintable(megabytes(figures.during)), qPrintable(megabytes(figures.after)), qPrintable(keptFigure),
                    figures.failure.isEmpty() ? "" : qPrintable(QStringLiteral(" (") + figures.failure + QLatin1Char(')')));
        std::fflush(stdout);
    }
    std::printf("goal: every ratio at most 3, memory back within %.0f MiB once the attack ended, the owner's own kept: %s\n", kMemoryBack,
                met ? "met" : chosen.size() == attacks.size() ? "NOT MET" : "NOT MEASURED (some attacks were left out)");
    // On a relay of their own: what the classes above left (accounts made by this computer's
    // users, memory) weighs on neither side of these figures.
    const auto ownRelay = [] {
        QTemporaryDir sharesFolder;
        LocalRelayProgram sharesRelay(sharesFolder.path());
        if (!sharesRelay.start()) {
            std::printf("owner's requests under other users' loads: NOT MEASURED (tessary-relay did not start: %s)\n",
                        sharesRelay.errors().constData());
            return false;
        }
        return UserSharesBench(sharesRelay).run();
    };
    const bool sharesMet = shares && ownRelay();
    if (!shares)
        std::printf("owner's requests under other users' loads: NOT MEASURED (left out)\n");
    return met && sharesMet ? 0 : 1;
}
