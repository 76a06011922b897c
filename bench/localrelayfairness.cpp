// This computer's relay while another user of the computer attacks it: the owner's
// request time (a password sign-in, a task that reaches the host, a plain read) on an idle
// "tessary-relay" and on the same relay while one other user (relay-attacker run as
// "nobody") trickles upload bodies, opens channels that never sign in, pipelines sign-ins
// with its own right password, pipelines commands to its own host, or does all of these at
// once; for each attack the ratio of the two (goal: at most 3, the owner served as
// before within a few times). The idle figure is taken again right before each attack, so
// that a machine busy with other work weighs on both sides alike. Runs as root (only root
// can start a program as another user); a figure that was not measured says so and the
// bench fails.
#include "localrelayprogram.h"
#include "localrelayusershares.h"
#include "otheruser.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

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

bool signedIn(const LocalRelayClient &client, const QString &name, Owner &owner)
{
    if (client.call("POST", "/api/register", Json{{"username", toStd(name)}, {"password", toStd(kPassword)}}).status != 201)
        return false;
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

// The median of the rounds, or -1 when any failed.
double median(const LocalRelayClient &client, Owner &owner, int &number, QString &why)
{
    std::vector<double> times;
    for (int i = 0; i < kRounds; ++i) {
        const double took = round(client, owner, ++number, why);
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
// trickle and the openings print once they do; the pipelines only once they end).
struct Attack
{
    const char *name;
    std::vector<QStringList> programs;
    int reporting = 0;
};

struct Figures
{
    double idle = -1;
    double attacked = -1;
    QString failure;
};

QString milliseconds(double value)
{
    return value < 0 ? QStringLiteral("NOT MEASURED") : QString::number(value, 'f', 1) + QStringLiteral(" ms");
}

Figures measure(const LocalRelayClient &client, Owner &owner, int &number, const Attack &attack)
{
    Figures figures;
    QString why;
    figures.idle = median(client, owner, number, why);
    if (figures.idle <= 0) {
        figures.failure = QStringLiteral("idle, ") + why;
        return figures;
    }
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
        figures.attacked = median(client, owner, number, why);
    const bool lasted = allRunning();
    for (auto &each : running)
        each->stop();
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
    const std::vector<Attack> attacks = {
        {"upload bodies trickled in", {trickle}, 1},
        {"channel openings that never sign in", {openings}, 1},
        {"sign-ins with its right password, pipelined", {signIns}, 0},
        {"commands to its own host, pipelined", {commands}, 0},
        {"all of these at once", {trickle, openings, signIns, commands}, 2},
    };
    std::printf("owner's round (sign-in, task to the host, read), median of %d, idle right before each attack:\n", kRounds);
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
        const Figures figures = measure(client, owner, number, attack);
        const bool measured = figures.idle > 0 && figures.attacked >= 0;
        const double ratio = measured ? figures.attacked / figures.idle : -1;
        met = met && measured && ratio <= 3.0;
        std::printf("  %-45s idle %-12s attacked %-12s ratio %s%s\n", attack.name, qPrintable(milliseconds(figures.idle)),
                    qPrintable(milliseconds(figures.attacked)),
                    measured ? qPrintable(QString::number(ratio, 'f', 2)) : "NOT MEASURED",
                    figures.failure.isEmpty() ? "" : qPrintable(QStringLiteral(" (") + figures.failure + QLatin1Char(')')));
        std::fflush(stdout);
    }
    std::printf("goal: every ratio at most 3: %s\n", met ? "met" : chosen.size() == attacks.size() ? "NOT MET" : "NOT MEASURED (some attacks were left out)");
    const bool sharesMet = shares && UserSharesBench(relay).run();
    if (!shares)
        std::printf("owner's requests under other users' loads: NOT MEASURED (left out)\n");
    return met && sharesMet ? 0 : 1;
}
