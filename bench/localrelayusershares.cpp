/*
 * Measures how much slower the owner's three requests become, and how much memory the relay keeps,
 * while other users of the computer load the relay. `run` prepares the accounts, builds the list
 * of loads and passes each one through `measure` and then `report`. `measure` times the owner
 * idle, starts the load's programs under their users' ids, times the owner again, ends the load
 * and waits for memory to come back. Everything it learns travels in a `Figures`, where -1 stands
 * for a figure that was not obtained and `failure` holds the reason. `prepare` has to succeed
 * first, since the loads use the accounts, tokens and files it makes.
 */
#include "localrelayusershares.h"

#include "otheruser.h"
#include "processorwaits.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <map>

namespace tessary::test {
namespace {

const QString kPassword = QStringLiteral("Пароль-надёжный-1");
constexpr qint64 MiB = 1024 * 1024;
// Largest loaded/idle ratio that still meets the goal, applied to each of the owner's three
// requests separately by `within`.
constexpr double kGoal = 2.0;
constexpr double kMemoryBack = 64;   // MiB over the figure before, once the load ended
// Keep this a multiple of 40, because `prepare` sends 40 rows a request and divides without
// remainder, and no smaller than `kOldestRows`, whose rows are read back.
constexpr int kOwnerRows = 3000;
constexpr int kOldestRows = 200;
constexpr int kMany = 1000000;   // requests of a pipeline: more than it can send before it is stopped

using Program = UserSharesBench::Program;
using Users = UserSharesBench::Users;
using User = RelayOtherUsers::User;

// Program arguments are a `QStringList`, so the JSON bytes are turned back into a `QString` as
// UTF-8.
QString compact(const Json &value)
{
    return QString::fromUtf8(compactJsonBytes(value));
}

// A negative reading becomes exactly -1, the mark for "not measured", instead of being scaled. For
// example 131072 kilobytes give 128.
double mebibytes(qint64 kilobytes)
{
    return kilobytes < 0 ? -1 : double(kilobytes) / 1024.0;
}

QString milliseconds(double value)
{
    return value < 0 ? QStringLiteral("NOT MEASURED") : QString::number(value, 'f', 1);
}

QString megabytes(double value)
{
    return value < 0 ? QStringLiteral("NOT MEASURED") : QString::number(value, 'f', 0);
}

// Loaded over idle, so 2.00 means twice as slow. An idle time of 0 or -1 is caught before the
// division, and a loaded time of -1 is not shown as a negative ratio.
QString ratio(double idle, double loaded)
{
    return idle > 0 && loaded >= 0 ? QString::number(loaded / idle, 'f', 2) : QStringLiteral("NOT MEASURED");
}

// The yes/no counterpart of `ratio`, on the unrounded quotient: idle 40 and loaded 80 give 2.0 and
// pass, loaded 90 gives 2.25 and fails. A quotient of 2.004 is printed as 2.00 and still fails. A
// time that was not measured fails too, so a missing figure cannot meet the goal.
bool within(double idle, double loaded)
{
    return idle > 0 && loaded >= 0 && loaded / idle <= kGoal;
}

// Four programs in all, shared among the users, so that the relay, not one program of
// theirs, is what is busy, and one user does what four do.
std::vector<Program> spread(const Users &users, const std::function<QStringList(const User &)> &arguments)
{
    // `users` must not be empty, as its size is the divisor below. With one user all four programs
    // are that user's, with two they go 0, 1, 0, 1, and with four each user gets one.
    std::vector<Program> all;
    for (std::size_t i = 0; i < 4; ++i) {
        const User &user = *users[i % users.size()];
        all.push_back(Program{user.uid, arguments(user)});
    }
    return all;
}

// One program a user: each does as much as one user alone would.
std::vector<Program> perUser(const Users &users, const std::function<QStringList(const User &)> &arguments, bool reports = true)
{
    // `reports` tells `measure` whether to wait for a program's first line before it counts the
    // load as under way. The load grows with the number of users here, unlike in `spread`.
    std::vector<Program> all;
    for (const User *user : users)
        all.push_back(Program{user->uid, arguments(*user), reports});
    return all;
}

// Marks programs whose first line `measure` must not wait for; it lets `settleMs` pass instead.
// The vector is taken by value, so the caller's own list keeps its flags.
std::vector<Program> quiet(std::vector<Program> programs)
{
    for (Program &program : programs)
        program.reports = false;
    return programs;
}

// Runs one program a user, one after another, and stops at the first that does not end with a JSON
// object. Used for setups, which have to be complete before the idle figures are taken.
bool eachRanToEnd(const Users &users, const std::function<QStringList(const User &)> &arguments)
{
    return std::all_of(users.begin(), users.end(), [&](const User *user) { return ranToEnd(user->uid, arguments(*user)).is_object(); });
}

// Connections of the owner's user that say nothing, once all of them were made (empty when
// some could not be made within a minute).
std::vector<std::unique_ptr<QTcpSocket>> silentCrowd(quint16 port, int count)
{
    // The caller has to hold the returned sockets for as long as the crowd should exist, because
    // destroying a `QTcpSocket` closes its connection.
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

// What the other users' pipelines got answered in all (those still running are stopped to
// say it), added to `figures`; names those that got no answer at all and whose connections
// the relay never closed either: a part of the load that never ran. One that got no answer
// because the relay kept closing its connections before it answered (its user's other
// connections held the user's places meanwhile) kept trying all along: it is named in the
// figures.
QString pipelinesAnswered(const std::vector<Program> &programs, std::vector<std::unique_ptr<OtherUser>> &running,
                          std::vector<Json> &lastSaid, QString &figures)
{
    std::map<std::string, qint64> statuses;
    qint64 reopened = 0;
    qint64 unset = 0;
    int pipelines = 0;
    QStringList unanswered;
    QStringList keptOut;
    // `programs`, `running` and `lastSaid` are parallel: index i is the same program in all three,
    // so they must have equal sizes.
    for (std::size_t i = 0; i < programs.size(); ++i) {
        if (programs[i].arguments.first() != QLatin1String("pipeline") && programs[i].arguments.first() != QLatin1String("flood"))
            continue;
        ++pipelines;
        // A program that `measure` already questioned has its last words stored and is not asked
        // again. The others are stopped here, so whatever depends on programs still running must
        // be worked out before this function is called.
        if (lastSaid[i].is_null())
            lastSaid[i] = running[i]->stop();
        const Json &last = lastSaid[i];
        qint64 answered = 0;
        qint64 closed = 0;
        if (last.is_object() && last.value("statuses", Json()).is_object()) {
            for (const auto &[status, count] : last["statuses"].items()) {
                // Status "0" does not count as an answer. With {"0": 3, "200": 40, "429": 5} the
                // program got 45 answers; with only {"0": 3} it got none and is named below.
                if (status != "0" && count.is_number_integer()) {
                    statuses[status] += count.get<qint64>();
                    answered += count.get<qint64>();
                }
            }
            closed = last.value("reopened", 0);
            reopened += closed;
            unset += last.value("unset", 0);
        }
        const QString named = QStringLiteral("%1 %2 of user %3").arg(programs[i].arguments.value(4), programs[i].arguments.value(5))
                                  .arg(programs[i].uid);
        // A program without answers goes to `keptOut` when the relay closed its connections at
        // least once, which is only mentioned in the figures, and otherwise to `unanswered`, which
        // becomes the returned failure.
        if (answered == 0)
            (closed > 0 ? keptOut : unanswered) << named;
    }
    QStringList counts;
    for (const auto &[status, count] : statuses)
        counts << QStringLiteral("%1 × %2").arg(count).arg(QString::fromStdString(status));
    figures += QStringLiteral("; the %1 pipelines were answered %2, their connections opened again %3 times after the relay "
                              "closed them, %4 of them never set up when stopped")
                   .arg(pipelines).arg(counts.isEmpty() ? QStringLiteral("nothing") : counts.join(QStringLiteral(", ")))
                   .arg(reopened).arg(unset);
    if (!keptOut.isEmpty())
        figures += QStringLiteral(" (kept out by their user's other connections, no answer: %1)").arg(keptOut.join(QStringLiteral(", ")));
    // An empty string means that no pipeline went without both answers and closings; `measure`
    // takes anything else as the load's failure.
    return unanswered.isEmpty() ? QString()
                                : QStringLiteral("part of the load never ran: no answer to the pipelines of %1")
                                      .arg(unanswered.join(QStringLiteral(", ")));
}

// The range runs from two days ago to tomorrow in UTC, so rows stamped within the last hours fall
// inside it whatever the local time zone is.
QString usageReport()
{
    return QStringLiteral("/api/usage/report?start=%1&end=%2&operation=all&offset=0&limit=50")
        .arg(QDateTime::currentDateTimeUtc().addDays(-2).toString(Qt::ISODateWithMs),
             QDateTime::currentDateTimeUtc().addDays(1).toString(Qt::ISODateWithMs));
}

} // namespace

// Result of one load with one number of users. The defaults describe a measurement that never
// happened: times and memory at -1, which `report` prints as NOT MEASURED and counts as not met.
// That is what remains when `measure` throws before it returns.
struct UserSharesBench::Figures
{
    OwnerRequests::Times idle;
    OwnerRequests::Times loaded;
    // Why the load has no valid result; empty when it has one. Any text here makes `report` return
    // false, however good the times are.
    QString failure;
    // Text about what else the owner could still do during the load, with the programs' own
    // results added for a load that may end early. It is printed only; `keptMet` carries the
    // verdict.
    QString kept;
    // Starts as true because a load without a `kept` check has nothing to fail.
    bool keptMet = true;
    // The relay's memory in MiB: right before the load, at most while it ran, and once it
    // ended (-1: not measured).
    double before = -1;
    double during = -1;
    double after = -1;
    // Milliseconds each thread waited for a processor each time it ran, while the owner's
    // requests were timed: the bench's own (the owner's client) and the relay's.
    struct Waits
    {
        double client = -1;
        double relay = -1;
        // The same client's round trip to a server that only answers (FloorServerProgram).
        double floor = -1;
    };
    Waits idleWaits;
    Waits loadedWaits;
};

// `_owner` keeps a reference to `_client`, so `_client` has to be declared before it in the class:
// members are constructed in declaration order, whatever the order of this list, and destroyed in
// reverse.
UserSharesBench::UserSharesBench(LocalRelayProgram &relay, UserSlices &slices)
    : _relay(relay)
    , _slices(slices)
    , _client(relay.client())
    , _owner(_client, QStringLiteral("mila"))
    , _others(relay)
{
}

// The owner's account and its usage rows; the other users' accounts, devices, transfers
// and files.
bool UserSharesBench::prepare()
{
    QString why;
    if (!_floor.start()) {
        std::printf("NOT MEASURED: the server that only answers did not start\n");
        return false;
    }
    if (!_owner.make()) {
        std::printf("NOT MEASURED: the owner's account could not be made\n");
        return false;
    }
    // Rows start an hour ago and are one second apart, so row 2999 is stamped about ten minutes
    // ago and none lies in the future. Row 0 is the oldest, which makes numbers 0 to 199 the ones
    // `ownerRowsKept` looks for.
    const double past = double(QDateTime::currentSecsSinceEpoch() - 3600);
    // 3000 / 40 gives 75 requests. Batch 2 carries rows 80 to 119, so the numbers run on without
    // gaps or repeats.
    for (int batch = 0; batch < kOwnerRows / 40; ++batch) {
        Json rows = Json::array();
        for (int i = 0; i < 40; ++i)
            rows.push_back(RelayOtherUsers::usageRow(batch * 40 + i, past + batch * 40 + i));
        if (_client.call("POST", "/api/usage/ingest", Json{{"protocol", 1}, {"requests", rows}}, _owner.account().token()).status != 200) {
            std::printf("NOT MEASURED: the owner's usage rows could not be kept\n");
            return false;
        }
    }
    // Reading the oldest rows back before any load proves that they were stored and that their ids
    // are the ones asked for. Without this, a later count below 200 could not be blamed on the
    // load. The other users are made only when the count is right.
    if (ownerRowsKept() != kOldestRows || !_others.make(why)) {
        std::printf("NOT MEASURED: the owner's rows or the other users could not be made (%s)\n", qPrintable(why));
        return false;
    }
    return true;
}

// How many of the owner's oldest rows (those a relay that made room among everyone's rows
// would drop first) the relay still holds, read back one by one.
int UserSharesBench::ownerRowsKept() const
{
    int kept = 0;
    for (int number = 0; number < kOldestRows; ++number) {
        // The id is the row's number in hexadecimal, padded with zeros to 64 characters: row 199
        // is 62 zeros followed by c7. It must agree with the id `usageRow` gives the same number.
        const QString id = QStringLiteral("%1").arg(number, 64, 16, QLatin1Char('0'));
        kept += _client.call("GET", "/api/usage/receipt/" + id, std::nullopt, _owner.account().token()).status == 200 ? 1 : 0;
    }
    return kept;
}

// The entries are positional: name, programs, setup, kept, ownSilent, inAll, settleMs, mayEnd. A
// position in this list, counted from 1, is also the number by which `run` picks loads, so
// inserting an entry renumbers those after it. The lambdas refer to members of this bench and must
// not outlive it.
std::vector<UserSharesBench::Load> UserSharesBench::loads()
{
    const RelayOtherUsers &o = _others;
    const QString port = o.port();
    std::string padding = "{\"pad\":[0";
    // A JSON body that is all array elements, costly to parse for its size. It starts at 9
    // characters and grows by 2 until it reaches 30001, and the closing brackets make it 30003.
    while (padding.size() < 30000)
        padding += ",0";
    padding += "]}";
    const QString costly = QString::fromStdString(padding);
    // Returns a function that runs long after this one has ended, so the port and the size are
    // captured by value. Only the innermost lambda captures by reference, as it is used up within
    // the `perUser` call.
    const auto views = [port](qint64 bytes) {
        return [port, bytes](const Users &users) {
            return perUser(users, [&](const User &user) {
                return QStringList{QStringLiteral("views"), port, QString::number(bytes), user.viewTokens.join(QLatin1Char('\n'))};
            });
        };
    };
    const auto ownerView = [this](QString &figure) {
        const int status = _owner.view();
        figure = QStringLiteral("owner's host view %1").arg(status);
        return status == 200;
    };
    std::vector<Load> all = {
        {QStringLiteral("answers never read, 25 MB on 2 connections"),
         [port](const Users &users) {
             return perUser(users, [&](const User &user) {
                 return QStringList{QStringLiteral("unread"), port, QStringLiteral("2"), QStringLiteral("12"),
                                    QStringLiteral("/tessary") + user.transferContent, user.host().token()};
             });
         }},
        {QStringLiteral("host views [{},...] of 8 MB, 8 channels"), views(8 * MiB - 4096), {}, ownerView},
        {QStringLiteral("host views [{},...] of 1.2 MB, 8 channels"), views(1228 * 1024), {}, ownerView, 0, false},
        {QStringLiteral("200 connections asking api/auth/methods"),
         [&o](const Users &users) {
             // 50 connections in each of the four programs of `spread` make the 200 of the name,
             // with one user as with four.
             return spread(users, [&](const User &) { return o.steady(50, "GET", QStringLiteral("/api/auth/methods"), QString(), QString()); });
         }},
        {QStringLiteral("200 connections asking its job list"),
         [&o](const Users &users) {
             return spread(users, [&](const User &user) { return o.steady(50, "GET", QStringLiteral("/api/jobs"), user.host().token(), QString()); });
         },
         [&o](const Users &users) {
             // About a thousand jobs of its own.
             return eachRanToEnd(users, [&](const User &user) {
                 // These ids begin with "listed-" while the pipelined commands further down use
                 // "load-", so the two sets do not share ids although both go to the same host.
                 return o.pipeline(1, 1000, "POST", QStringLiteral("/api/commands"), user.host().token(),
                                   compact(Json{{"host_id", toStd(user.host().device())}, {"project_id", "p1"}, {"text", "x"},
                                                {"command_id", "listed-{n}"}}));
             });
         }},
        {QStringLiteral("200 connections asking its usage report"),
         [&o](const Users &users) {
             // Built once before the programs are, so that all four ask for exactly the same
             // range; the text holds the current time to the millisecond.
             const QString report = usageReport();
             return spread(users, [&](const User &user) { return o.steady(50, "GET", report, user.host().token(), QString()); });
         },
         [&o](const Users &users) {
             return eachRanToEnd(users, [&](const User &user) {
                 return o.pipeline(1, RelayOtherUsers::kReportRows / 40, "POST", QStringLiteral("/api/usage/ingest"), user.host().token(),
                                   QLatin1Char('<') + user.reportRows);
             });
         }},
        {QStringLiteral("TLS handshakes, 128 at once"),
         [port](const Users &users) {
             // 32 in each of four programs gives the 128 of the name.
             return spread(users, [&](const User &) { return QStringList{QStringLiteral("handshakes"), port, QStringLiteral("32")}; });
         }},
        {QStringLiteral("uploading and deleting 25 MiB transfers"),
         [port](const Users &users) {
             return spread(users, [&](const User &user) {
                 return QStringList{QStringLiteral("transfers"), port, QStringLiteral("1"), user.host().token(), user.host().device(),
                                    QString::number(25 * MiB)};
             });
         }},
        {QStringLiteral("200 commands of 1.9 MiB"),
         [&o](const Users &users) {
             return quiet(spread(users, [&](const User &user) {
                 return o.flood(50, kMany, "POST", QStringLiteral("/api/commands"), user.host().token(), QLatin1Char('<') + user.largeCommand);
             }));
         }},
        {QStringLiteral("host channels, 16 a user"),
         [port](const Users &users) {
             return perUser(users, [&](const User &user) {
                 return QStringList{QStringLiteral("channels"), port, QStringLiteral("16"), user.channelTokens.join(QLatin1Char('\n'))};
             });
         },
         {},
         [this](QString &figure) {
             // The owner's host opens its channel again, as it does after its network came back.
             const bool opened = _owner.renew();
             figure = opened ? QStringLiteral("owner's host channel opened again")
                             : QStringLiteral("owner's host channel opened again was closed (%1)").arg(_owner.closeCode());
             return opened;
         }},
        {QStringLiteral("bodies trickled in, 40 MiB a user"),
         [port](const Users &users) {
             std::vector<Program> all;
             for (const User *user : users) {
                 // Two programs a user, each on a different account of that user and each sending
                 // a body of 20 MiB, make 40 MiB a user. The owner's upload below is tried while
                 // these bodies are still arriving.
                 for (std::size_t n = 0; n < 2; ++n) {
                     all.push_back(Program{user->uid, {QStringLiteral("trickle"), port, QStringLiteral("1"), QStringLiteral("PUT"),
                         QStringLiteral("/tessary/api/transfers/0123456789abcdef0123456789abcdef01234567/content"),
                         user->accounts[n].token(), QString::number(20 * MiB)}});
                 }
             }
             return all;
         },
         {},
         [this](QString &figure) {
             const int status = _owner.upload(MiB);
             figure = QStringLiteral("owner's upload of 1 MiB %1").arg(status);
             return status == 200;
         }},
        {QStringLiteral("200 connections asking in turn"),
         [&o, costly](const Users &users) {
             return spread(users, [&](const User &) { return o.steady(50, "POST", QStringLiteral("/api/commands"), QString(), costly); });
         }},
        {QStringLiteral("channel openings that never sign in"),
         [port](const Users &users) {
             return spread(users, [&](const User &) { return QStringList{QStringLiteral("openings"), port, QStringLiteral("40")}; });
         }},
        {QStringLiteral("sign-ins with its right password"),
         [&o](const Users &users) {
             return quiet(spread(users, [&](const User &user) {
                 const Json begin = LocalRelayClient::begin(user.host().key, user.host().name, kPassword, QStringLiteral("load-{n}"),
                                                            std::string(32, 'k'));
                 return o.flood(2, kMany, "POST", QStringLiteral("/api/auth/remembered/login/begin"), QString(), compact(begin));
             }));
         }},
        {QStringLiteral("commands to its own host, pipelined"),
         [&o](const Users &users) {
             return quiet(spread(users, [&](const User &user) {
                 return o.flood(2, kMany, "POST", QStringLiteral("/api/commands"), user.host().token(),
                                   compact(Json{{"host_id", toStd(user.host().device())}, {"project_id", "p1"}, {"text", "x"},
                                                {"command_id", "load-{n}"}}));
             }));
         }},
        {QStringLiteral("usage rows of eight accounts"),
         [&o](const Users &users) {
             return perUser(users, [&](const User &user) {
                 return o.flood(2, kMany, "POST", QStringLiteral("/api/usage/ingest"), user.tokens().join(QLatin1Char('\n')),
                                   QLatin1Char('<') + user.accountsRows);
             }, false);
         },
         {},
         [this](QString &figure) {
             // Read while the other users' rows are still coming in. One missing row out of 200 is
             // enough to fail the load.
             const int rows = ownerRowsKept();
             figure = QStringLiteral("owner's oldest rows kept %1 of %2").arg(rows).arg(kOldestRows);
             return rows == kOldestRows;
         }},
        {QStringLiteral("registrations"),
         [&o](const Users &users) {
             return perUser(users, [&](const User &user) {
                 return o.flood(1, kMany, "POST", QStringLiteral("/api/register"), QString(),
                                   compact(Json{{"username", "r" + std::to_string(user.uid) + "-{n}"}, {"password", toStd(kPassword)}}));
             }, false);
         },
         {},
         [this](QString &figure) {
             // The counter belongs to the bench and not to the load, so each check asks for a name
             // not used before, also when the load runs again with four users or as part of the
             // combined one.
             const std::string name = "mila-" + std::to_string(++_registrations);
             const int status = _client.call("POST", "/api/register", Json{{"username", name}, {"password", toStd(kPassword)}}).status;
             figure = QStringLiteral("owner's registration %1").arg(status);
             return status == 201;
         }},
    };
    std::vector<Load> together;
    // Copied before the two entries below are added, so the combined load cannot contain itself.
    // The 1.2 MB views are left out through `inAll`, the 8 MB views standing for both.
    std::copy_if(all.begin(), all.end(), std::back_inserter(together), [](const Load &load) { return load.inAll; });
    all.push_back(Load{QStringLiteral("all of these at once"),
                       [together](const Users &users) {
                           std::vector<Program> programs;
                           for (const Load &load : together) {
                               // The number of programs adds up quickly: one user gives 47 in all,
                               // four users give 68, because the `spread` loads stay at four
                               // programs each while the others grow with the users.
                               const std::vector<Program> each = load.programs(users);
                               programs.insert(programs.end(), each.begin(), each.end());
                           }
                           // So many programs at once hold later than each alone: all are
                           // given the same while, not each its own.
                           return quiet(programs);
                       },
                       [together](const Users &users) {
                           // Setups run in list order and stop at the first that fails; a load
                           // without a setup counts as done.
                           return std::all_of(together.begin(), together.end(),
                                              [&](const Load &load) { return !load.setup || load.setup(users); });
                       },
                       [together](QString &figure) {
                           bool met = true;
                           QStringList figures;
                           for (const Load &load : together) {
                               QString each;
                               if (load.kept) {
                                   // The check is called before `met` is looked at. With the
                                   // operands swapped, one failed check would keep the later ones
                                   // from running and their figures from being printed.
                                   met = load.kept(each) && met;
                                   figures << each;
                               }
                           }
                           figure = figures.join(QStringLiteral(", "));
                           return met;
                       },
                       0, false, 5000, true});
    all.push_back(Load{QStringLiteral("the owner's own 300 connections saying nothing"), {}, {}, {}, 300, false});
    return all;
}

// Brackets `timed` with two readings of each process's waits and keeps the average per run between
// them, so waits from before the requests do not count. The floor round trip comes after the
// second reading, which keeps its own waits out of the client's figure, and while the load still
// runs.
OwnerRequests::Times UserSharesBench::timedWaits(Figures &figures, bool loaded,
                                                 const std::function<OwnerRequests::Times()> &timed) const
{
    Figures::Waits &waits = loaded ? figures.loadedWaits : figures.idleWaits;
    const ProcessorWaits client = ProcessorWaits::of(QCoreApplication::applicationPid());
    const ProcessorWaits relay = ProcessorWaits::of(_relay.processId());
    const OwnerRequests::Times times = timed();
    waits.client = ProcessorWaits::of(QCoreApplication::applicationPid()).perRun(client);
    waits.relay = ProcessorWaits::of(_relay.processId()).perRun(relay);
    waits.floor = _floor.roundTrip(OwnerRequests::kSamples);
    return times;
}

UserSharesBench::Figures UserSharesBench::measure(const Load &load, int users)
{
    Figures figures;
    const Users chosen = _others.first(users);
    if (!_owner.renew()) {
        figures.failure = QStringLiteral("the owner could not sign in again");
        return figures;
    }
    // The setup comes before the idle timing on purpose: the jobs and rows it leaves are then
    // present in both timings, and only the running programs differ between them.
    if (load.setup && !load.setup(chosen)) {
        figures.failure = QStringLiteral("the users' setup did not end");
        return figures;
    }
    figures.idle = timedWaits(figures, false, [&] { return _owner.measure(figures.failure); });
    // Without an idle sign-in there is nothing to compare with, so the load is not started at all.
    // `measure` of the owner has already put the reason in `failure`, and "idle, " is set before
    // it to tell it from a failure under load.
    if (figures.idle.signIn < 0) {
        figures.failure = QStringLiteral("idle, ") + figures.failure;
        return figures;
    }
    figures.before = mebibytes(_relay.residentKilobytes());
    // Sampled while the load runs, the owner's requests among it.
    QTimer sampler;
    // A `QTimer` fires only while this thread's event loop runs, so samples are taken during the
    // waits and may be missing between them. That is why one more reading is taken by hand before
    // the load is stopped.
    sampler.setInterval(100);
    QObject::connect(&sampler, &QTimer::timeout, [this, &figures] {
        figures.during = std::max(figures.during, mebibytes(_relay.residentKilobytes()));
    });
    sampler.start();
    QElapsedTimer loadClock;
    loadClock.start();
    std::vector<std::unique_ptr<OtherUser>> running;
    const std::vector<Program> programs = load.programs ? load.programs(chosen) : std::vector<Program>{};
    for (const Program &program : programs) {
        // The slice is copied into the callback, since this variable ends with the loop's pass
        // while the callback belongs to the `OtherUser`.
        const QByteArray slice = _slices.procsFor(program.uid);
        running.push_back(std::make_unique<OtherUser>(program.arguments, program.uid, [slice] { UserSlices::join(slice); }));
    }
    std::vector<std::unique_ptr<QTcpSocket>> crowd = silentCrowd(_relay.port(), load.ownSilent);
    // A load without silent connections compares 0 with 0 and goes on. A crowd that could not be
    // made comes back empty, so 0 against 300 keeps the load from being timed.
    bool underWay = crowd.size() == std::size_t(load.ownSilent);
    // A program that never said it holds within a minute, or ended: what it says once stopped.
    QStringList silent;
    std::vector<Json> lastSaid(programs.size());
    // Takes a program's last words: by stopping it when it still runs, otherwise by reading what
    // it left without waiting. They are kept in `lastSaid` for `pipelinesAnswered` and, without
    // the long "times" entry, in the message.
    const auto said = [&](std::size_t i) {
        Json last = running[i]->running() ? running[i]->stop() : running[i]->next(0);
        if (last.is_object())
            last.erase("times");
        lastSaid[i] = last;
        silent << QStringLiteral("%1 of user %2 said %3").arg(programs[i].arguments.first()).arg(programs[i].uid)
                      .arg(QString::fromUtf8(compactJsonBytes(last)));
    };
    // The programs are waited for one after another, up to a minute each, though all started
    // together. The first that says it holds usually leaves little to wait for at the next.
    for (std::size_t i = 0; i < programs.size(); ++i) {
        if (programs[i].reports && !running[i]->next(60000).is_object())
            said(i);
    }
    // The condition is never true, so this just lets `settleMs` pass while events, and with them
    // the memory samples, go on.
    if (std::any_of(programs.begin(), programs.end(), [](const Program &program) { return !program.reports; }))
        spinUntil([] { return false; }, load.settleMs);
    // A program that is already gone means the load is not at full strength. Three descriptions
    // are enough to explain it, and even one stops the timing below. Loads that may end early skip
    // the check.
    for (std::size_t i = 0; i < programs.size() && !load.mayEnd; ++i) {
        if (!running[i]->running() && silent.size() < 3)
            said(i);
    }
    underWay = underWay && silent.isEmpty();
    const auto allRunning = [&running] {
        return std::all_of(running.begin(), running.end(), [](const auto &each) { return each->running(); });
    };
    if (underWay) {
        figures.loaded = timedWaits(figures, true, [&] { return _owner.measure(figures.failure); });
        // Checked after the timing but before the programs are stopped, so the owner's other work
        // is tried under the load.
        if (load.kept)
            figures.keptMet = load.kept(figures.kept);
    } else {
        figures.failure = QStringLiteral("the load did not get under way: %1").arg(silent.join(QStringLiteral(", ")));
    }
    figures.during = std::max(figures.during, mebibytes(_relay.residentKilobytes()));
    // Has to be worked out before `pipelinesAnswered` stops programs and before `running` is
    // cleared, or the load would seem to have ended by itself. The count of ended programs below
    // depends on the same order.
    const bool lasted = allRunning() || load.mayEnd;
    if (load.mayEnd) {
        const auto ended = std::count_if(running.begin(), running.end(), [](const auto &each) { return !each->running(); });
        for (std::size_t i = 0; i < programs.size(); ++i) {
            if (!running[i]->running() && silent.size() < 3)
                said(i);
        }
        // The programs end by themselves two minutes after they started.
        figures.kept += QStringLiteral("; %1 of %2 programs ended before the owner's last request, %3 s after they started%4")
                            .arg(ended).arg(programs.size()).arg(loadClock.elapsed() / 1000)
                            .arg(silent.isEmpty() ? QString() : QStringLiteral(": ") + silent.join(QStringLiteral(", ")));
        const QString unrun = pipelinesAnswered(programs, running, lastSaid, figures.kept);
        // An earlier failure is kept, since it is nearer to the cause than a pipeline without
        // answers.
        if (!unrun.isEmpty() && figures.failure.isEmpty())
            figures.failure = unrun;
    }
    running.clear();
    crowd.clear();
    sampler.stop();
    // Times taken while part of the load had already ended would look better than they should, so
    // they are reset to -1 and printed as NOT MEASURED.
    if (!lasted && figures.failure.isEmpty()) {
        figures.failure = QStringLiteral("the load ended before the owner's last request");
        figures.loaded = {};
    }
    // Memory the load took goes back once it ended: waited for, within a bound.
    spinUntil([&] { return mebibytes(_relay.residentKilobytes()) - figures.before < kMemoryBack; }, 30000);
    figures.after = mebibytes(_relay.residentKilobytes());
    return figures;
}

// Not part of the goal: it tells how much of the owner's time went to waiting for a processor
// at each thread its requests passed, a wait no program can shorten for itself, and what the
// same load makes of a round trip to a server that does nothing but answer.
QString UserSharesBench::waited(const Figures &figures)
{
    const auto each = [](double value) { return value < 0 ? QStringLiteral("NOT MEASURED") : QString::number(value, 'f', 2); };
    return QStringLiteral("; a thread waited for a processor each time it ran, loaded/idle: the owner's client %1/%2 ms, "
                          "the relay %3/%4 ms; the client's round trip to a server that only answers %5/%6 ms")
        .arg(each(figures.loadedWaits.client), each(figures.idleWaits.client), each(figures.loadedWaits.relay),
             each(figures.idleWaits.relay), each(figures.loadedWaits.floor), each(figures.idleWaits.floor));
}

// Prints the load's line; true when its goal is met.
bool UserSharesBench::report(const Load &load, int users, const Figures &figures) const
{
    const OwnerRequests::Times &idle = figures.idle;
    const OwnerRequests::Times &loaded = figures.loaded;
    // All three readings are needed; if one is missing, none is printed, and the load cannot meet
    // its goal.
    const bool memoryMeasured = figures.before > 0 && figures.during > 0 && figures.after > 0;
    const QString who = users == 0 ? QStringLiteral("owner only  ") : QStringLiteral("%1 other user%2").arg(users).arg(users == 1 ? " " : "s");
    // Each pair is printed loaded first, idle second, in line with the ratio after it. The
    // `qPrintable` pointers refer to temporaries that live until the end of this statement, so
    // they cannot be stored in variables beforehand.
    std::printf("  %-46s %s: sign-in %s/%s ms (%s), device list %s/%s ms (%s), command %s/%s ms (%s); "
                "memory %s, at most %s, after %s MiB%s%s%s\n",
                qPrintable(load.name), qPrintable(who), qPrintable(milliseconds(loaded.signIn)), qPrintable(milliseconds(idle.signIn)),
                qPrintable(ratio(idle.signIn, loaded.signIn)), qPrintable(milliseconds(loaded.devices)),
                qPrintable(milliseconds(idle.devices)), qPrintable(ratio(idle.devices, loaded.devices)),
                qPrintable(milliseconds(loaded.command)), qPrintable(milliseconds(idle.command)),
                qPrintable(ratio(idle.command, loaded.command)), qPrintable(megabytes(memoryMeasured ? figures.before : -1)),
                qPrintable(megabytes(memoryMeasured ? figures.during : -1)), qPrintable(megabytes(memoryMeasured ? figures.after : -1)),
                qPrintable(waited(figures)), figures.kept.isEmpty() ? "" : qPrintable(QStringLiteral("; ") + figures.kept),
                figures.failure.isEmpty() ? "" : qPrintable(QStringLiteral(" (") + figures.failure + QLatin1Char(')')));
    // Shows each load's line at once even when the output goes to a file or a pipe, as the next
    // load can take minutes.
    std::fflush(stdout);
    return figures.failure.isEmpty() && memoryMeasured && figures.after - figures.before < kMemoryBack && figures.keptMet
        && within(idle.signIn, loaded.signIn) && within(idle.devices, loaded.devices) && within(idle.command, loaded.command);
}

bool UserSharesBench::run(const std::vector<int> &chosen)
{
    if (!prepare())
        return false;
    const std::vector<Load> all = loads();
    std::printf("owner's requests alone (loaded/idle, median of %d; idle right before each load) while other users of the "
                "computer load the relay; memory of the relay before, at most during and after the load:\n",
                OwnerRequests::kSamples);
    bool met = true;
    for (std::size_t i = 0; i < all.size(); ++i) {
        // `chosen` counts from 1: {2, 18} runs the 8 MB host views and the combined load. An empty
        // list runs everything.
        if (!chosen.empty() && std::find(chosen.begin(), chosen.end(), int(i + 1)) == chosen.end())
            continue;
        // A load made of the owner's own connections has no other users to vary, so it runs once
        // with 0; the others run with one user and again with four.
        const std::vector<int> counts = all[i].ownSilent > 0 ? std::vector<int>{0} : std::vector<int>{1, 4};
        for (const int users : counts) {
            // An owner's request that never ends within the client's minute is this load's
            // figure, not the end of the bench: the loads after it are still measured.
            Figures figures;
            try {
                figures = measure(all[i], users);
            } catch (const std::exception &error) {
                figures.failure = QStringLiteral("an owner's request did not end within a minute (%1)").arg(QString::fromUtf8(error.what()));
            }
            // `report` stands first so that its line is printed even after an earlier load has
            // missed its goal.
            met = report(all[i], users, figures) && met;
        }
    }
    // A selection shorter than the list never counts as a pass: with only loads 1 and 2 chosen the
    // verdict is NOT MEASURED and the result false, even if both met their goal.
    const bool complete = chosen.empty() || chosen.size() >= all.size();
    std::printf("goal: every ratio at most %.0f, never refused, memory back within %.0f MiB once the load ended, the owner's own "
                "kept: %s\n",
                kGoal, kMemoryBack, !complete ? "NOT MEASURED (some loads were left out)" : met ? "met" : "NOT MET");
    return complete && met;
}

} // namespace tessary::test
