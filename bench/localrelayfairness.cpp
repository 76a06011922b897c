// This computer's relay while another user of the computer attacks it: the owner's
// request time (a password sign-in, a task that reaches the host, a plain read) on an idle
// "tessary-relay" and on the same relay while one other user (relay-attacker run as
// "nobody") trickles upload bodies, opens channels that never sign in, pipelines sign-ins
// with its own right password and pipelines commands to its own host, and the ratio of
// the two (goal: the owner is served as before, within a few times). Runs as root (only
// root can start a program as another user); a figure that was not measured says so and
// the bench fails.
#include "localrelayprogram.h"
#include "otheruser.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace tessary;
using namespace tessary::test;

namespace {

const QString kPassword = QStringLiteral("Пароль-надёжный-1");
constexpr int kRounds = 15;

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

// One round of the owner's requests, in milliseconds; -1 when one of them failed.
double round(const LocalRelayClient &client, Owner &owner, int number)
{
    QElapsedTimer clock;
    clock.start();
    const std::optional<Json> again = client.signIn(QStringLiteral("mila"), kPassword, owner.key);
    if (!again)
        return -1;
    // The account keeps its newest sessions only: the one the host channel opened with
    // stays among them when each round's own ends.
    if (client.call("POST", "/api/logout", Json::object(), jsonString(*again, "token")).status != 200)
        return -1;
    const std::string command = "bench-" + std::to_string(number);
    const RelayAnswer posted = client.call("POST", "/api/commands",
        Json{{"host_id", toStd(owner.device())}, {"project_id", "p1"}, {"text", "x"}, {"command_id", command}}, owner.token());
    if (posted.status != 200)
        return -1;
    const bool reached = spinUntil([&] {
        return std::any_of(owner.channel->frames.begin(), owner.channel->frames.end(),
                           [&](const Json &frame) { return frame.value("command_id", Json()) == command; });
    }, 60000);
    if (!reached || client.call("GET", "/api/me", std::nullopt, owner.token()).status != 200)
        return -1;
    return double(clock.nsecsElapsed()) / 1e6;
}

// The median of the rounds, or -1 when any failed.
double median(const LocalRelayClient &client, Owner &owner, int &number)
{
    std::vector<double> times;
    for (int i = 0; i < kRounds; ++i) {
        const double took = round(client, owner, ++number);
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

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (!OtherUser::possible()) {
        std::printf("owner's request time under another user's attack: not measured (run as root: another user's "
                    "program can be started only by root)\n");
        return 1;
    }
    QTemporaryDir folder;
    LocalRelayProgram relay(folder.path());
    if (!relay.start()) {
        std::printf("not measured: tessary-relay did not start\n");
        return 1;
    }
    const LocalRelayClient client = relay.client();
    Owner owner;
    Owner other;
    if (!signedIn(client, QStringLiteral("mila"), owner) || !signedIn(client, QStringLiteral("eve"), other)) {
        std::printf("not measured: the accounts could not be made\n");
        return 1;
    }
    int number = 0;
    const double idle = median(client, owner, number);

    const QString port = QString::number(relay.port());
    const QString begin = compact(LocalRelayClient::begin(other.key, QStringLiteral("eve"), kPassword,
                                                          QStringLiteral("eve-{n}"), std::string(32, 'k')));
    const QString command = compact(Json{{"host_id", toStd(other.device())}, {"project_id", "p1"}, {"text", "x"},
                                         {"command_id", "eve-{n}"}});
    std::vector<std::unique_ptr<OtherUser>> attack;
    attack.push_back(std::make_unique<OtherUser>(QStringList{QStringLiteral("trickle"), port, QStringLiteral("7"), QStringLiteral("PUT"),
        QStringLiteral("/tessary/api/transfers/0123456789abcdef0123456789abcdef01234567/content"), other.token(),
        QString::number(25 * 1024 * 1024)}));
    attack.push_back(std::make_unique<OtherUser>(QStringList{QStringLiteral("openings"), port, QStringLiteral("150")}));
    attack.push_back(std::make_unique<OtherUser>(QStringList{QStringLiteral("pipeline"), port, QStringLiteral("8"), QStringLiteral("20000"),
        QStringLiteral("POST"), QStringLiteral("/tessary/api/auth/remembered/login/begin"), QString(), begin}));
    attack.push_back(std::make_unique<OtherUser>(QStringList{QStringLiteral("pipeline"), port, QStringLiteral("8"), QStringLiteral("20000"),
        QStringLiteral("POST"), QStringLiteral("/tessary/api/commands"), other.token(), command}));
    // The loads are under way (the trickle and the openings say so once they hold).
    const bool underWay = attack[0]->next().is_object() && attack[1]->next().is_object();
    const bool stillAttacking = attack[2]->running() && attack[3]->running();
    const double attacked = underWay ? median(client, owner, number) : -1;
    const bool attackLasted = attack[2]->running() || attack[3]->running();
    for (auto &each : attack)
        each->stop();

    std::printf("owner's round (sign-in, task to the host, read), median of %d:\n", kRounds);
    std::printf("  idle relay:                      %s\n", idle < 0 ? "not measured (a request failed)" : qPrintable(QString::number(idle, 'f', 1) + QStringLiteral(" ms")));
    std::printf("  while another user attacks:      %s\n", attacked < 0 ? "not measured (a request failed or the attack did not start)"
                                                                       : qPrintable(QString::number(attacked, 'f', 1) + QStringLiteral(" ms")));
    if (idle <= 0 || attacked < 0 || !stillAttacking) {
        std::printf("  ratio: not measured\n");
        return 1;
    }
    std::printf("  ratio attacked/idle:             %.2f (goal: at most 3)%s\n", attacked / idle,
                attackLasted ? "" : " (the pipelined loads ended before the last round)");
    return attacked / idle <= 3.0 ? 0 : 1;
}
