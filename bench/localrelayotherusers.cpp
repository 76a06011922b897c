/*
 * Prepares other users' accounts, sign-ins, a transfer and request files on a running relay, and
 * builds the argument lists for the program that loads it. make() goes through the fixed user ids
 * in order; for each, the accounts are registered first, because the later steps use their tokens
 * and device ids. Registrations and transfer requests are sent by a process under the user's own
 * id, while sign-ins go through this process's client. The results stay in each User and in a
 * temporary folder whose files those processes read.
 */
#include "localrelayotherusers.h"

#include "localrelayownerrequests.h"
#include "otheruser.h"

#include <QDateTime>
#include <QFile>

namespace tessary::test {
namespace {

const QString kPassword = QStringLiteral("Пароль-надёжный-1");
constexpr qint64 MiB = 1024 * 1024;
constexpr qint64 kTransferBytes = 25 * MiB;
// The other users, by their user ids (none of them need be listed in the system).
constexpr uid_t kOtherUsers[] = {65534, 65533, 65532, 65531};

QString compact(const Json &value)
{
    return QString::fromUtf8(compactJsonBytes(value));
}

// `count` ingests of forty rows each, one a line, their ids from `first` on.
QByteArray ingests(int count, qint64 first, double started)
{
    QByteArray lines;
    // Row ids run on without gaps: ingest n holds first + 40n to first + 40n + 39, so 100 ingests
    // use 4000 ids.
    for (int n = 0; n < count; ++n) {
        Json rows = Json::array();
        for (int i = 0; i < 40; ++i)
            rows.push_back(RelayOtherUsers::usageRow(first + n * 40 + i, started + i));
        lines += compactJsonBytes(Json{{"protocol", 1}, {"requests", rows}}) + '\n';
    }
    return lines;
}

// "statuses" maps a status code, written as text, to how many answers had it. The count must match
// exactly: eight registrations pass only with "201" at 8, so one refusal fails them all. The null
// of a program that never ended fails the first test.
bool allAnswered(const Json &said, int status, int count)
{
    return said.is_object() && said["statuses"].is_object() && said["statuses"].value(std::to_string(status), Json(0)) == Json(count);
}

} // namespace

QStringList RelayOtherUsers::User::tokens() const
{
    QStringList all;
    for (const RelayAccount &account : accounts)
        all << account.token();
    return all;
}

Json ranToEnd(uid_t uid, const QStringList &arguments)
{
    OtherUser program(arguments, uid);
    return program.next(120000);
}

Json RelayOtherUsers::usageRow(qint64 number, double started)
{
    // Hexadecimal padded with zeros to 64 digits: 255 becomes 62 zeros and then "ff", so different
    // numbers give different ids.
    return Json{{"request_id", QStringLiteral("%1").arg(number, 64, 16, QLatin1Char('0')).toStdString()},
                {"revision", 1}, {"started_at", started}, {"status", "completed"}, {"operation", "coding"}};
}

RelayOtherUsers::RelayOtherUsers(const LocalRelayProgram &relay)
    : _relay(relay)
    , _client(relay.client())
{
}

bool RelayOtherUsers::make(QString &why)
{
    // The files are read by the other users: the folder lets them in.
    QFile::setPermissions(_files.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther);
    for (std::size_t i = 0; i < std::size(kOtherUsers); ++i) {
        User user;
        user.uid = kOtherUsers[i];
        // A user enters the list only when complete; one failure ends the preparation and leaves
        // the users made before it in place.
        if (!makeUser(i, user, why))
            return false;
        _users.push_back(std::move(user));
    }
    return true;
}

std::vector<const RelayOtherUsers::User *> RelayOtherUsers::first(int count) const
{
    std::vector<const User *> chosen;
    // Asking for more users than exist gives those there are. The pointers lead into _users, so
    // they hold only while that vector is left unchanged.
    for (int i = 0; i < count && i < int(_users.size()); ++i)
        chosen.push_back(&_users[std::size_t(i)]);
    return chosen;
}

QStringList RelayOtherUsers::pipeline(int connections, int count, const char *method, const QString &path, const QString &tokens,
                                      const QString &body) const
{
    return QStringList{QStringLiteral("pipeline"), port(), QString::number(connections), QString::number(count),
                       QLatin1String(method), QStringLiteral("/tessary") + path, tokens, body};
}

QStringList RelayOtherUsers::flood(int connections, int count, const char *method, const QString &path, const QString &tokens,
                                   const QString &body) const
{
    QStringList arguments = pipeline(connections, count, method, path, tokens, body);
    // Only the first word differs; the other arguments keep the order pipeline() gives them, so a
    // change there reaches both.
    arguments.first() = QStringLiteral("flood");
    return arguments;
}

QStringList RelayOtherUsers::steady(int connections, const char *method, const QString &path, const QString &tokens,
                                    const QString &body) const
{
    // No request count is passed here, so the method follows the connections directly.
    return QStringList{QStringLiteral("steady"), port(), QString::number(connections), QLatin1String(method),
                       QStringLiteral("/tessary") + path, tokens, body};
}

bool RelayOtherUsers::makeUser(std::size_t index, User &user, QString &why)
{
    const QString prefix = QStringLiteral("u%1-").arg(user.uid);
    const auto failed = [&why, &user](const char *what) {
        why = QStringLiteral("user %1: %2").arg(user.uid).arg(QLatin1String(what));
        return false;
    };
    if (!registerAccounts(user, prefix))
        return failed("its accounts could not be made");
    if (!signInDevices(user, user.channelTokens, 16) || !signInDevices(user, user.viewTokens, 8))
        return failed("its devices could not sign in");
    // Its host shows a project, then leaves: a small view stays for its commands to reach.
    auto channel = _client.channel(user.host().token());
    // showProject() returns only once the relay serves the view, so the close below cannot
    // overtake the snapshot.
    if (!channel->ready() || !showProject(_client, user.host(), *channel))
        return failed("its host did not come on line");
    channel->socket->close();
    if (!spinUntil([&] { return channel->closed; }))
        return failed("its host's channel did not close");
    if (!writeFiles(index, user))
        return failed("its files could not be written");
    if (!uploadTransfer(user))
        return failed("its transfer could not be uploaded");
    return true;
}

bool RelayOtherUsers::registerAccounts(User &user, const QString &prefix)
{
    // One connection registers all eight accounts, with "{n}" left for the sending program to fill
    // in. The sign-ins below expect 0 to 7 in its place: user 65534 owns u65534-0 to u65534-7.
    const Json said = ranToEnd(user.uid, pipeline(1, kAccounts, "POST", QStringLiteral("/api/register"), QString(),
                                                  compact(Json{{"username", toStd(prefix) + "{n}"}, {"password", toStd(kPassword)}})));
    if (!allAnswered(said, 201, kAccounts))
        return false;
    for (int n = 0; n < kAccounts; ++n) {
        RelayAccount account;
        account.name = prefix + QString::number(n);
        // A failed sign-in becomes an empty object, which the token check then turns into a
        // failure.
        account.session = _client.signIn(account.name, kPassword, account.key).value_or(Json::object());
        if (account.token().isEmpty())
            return false;
        // Order matters: the account pushed first is the one host() returns.
        user.accounts.push_back(std::move(account));
    }
    return true;
}

// Devices of the user's first two accounts, half on each: an account's network holds only
// a few host channels.
bool RelayOtherUsers::signInDevices(User &user, QStringList &into, int count)
{
    for (int n = 0; n < count; ++n) {
        RelayDeviceKey key;
        // The tokens alternate between the two accounts, so 16 sign-ins give each account 8. The
        // accounts must have been registered before this runs.
        const std::optional<Json> session = _client.signIn(user.accounts[std::size_t(n % 2)].name, kPassword, key);
        if (!session)
            return false;
        into << sessionToken(*session);
    }
    return true;
}

// The user announces and uploads a transfer of its own to its host (which the relay then
// counts as that user's), found by its name in the host's list.
bool RelayOtherUsers::uploadTransfer(User &user)
{
    const QByteArray file(int(kTransferBytes), 't');
    const QString content = sharedFile(QStringLiteral("transfer-%1.bin").arg(user.uid), file);
    // Size and hash are taken from the same bytes that were written to the shared file, so the
    // later upload matches what is announced here.
    const Json announcement{{"host_id", toStd(user.host().device())}, {"direction", "to_host"}, {"name", "own.bin"},
                            {"size", file.size()}, {"sha256", signing::sha256Hex(file.toStdString())}};
    if (content.isEmpty()
        || !allAnswered(ranToEnd(user.uid, pipeline(1, 1, "POST", QStringLiteral("/api/transfers"), user.host().token(), compact(announcement))), 200, 1))
        return false;
    const RelayAnswer listed = _client.call("GET", "/api/transfers?host_id=" + user.host().device(), std::nullopt, user.host().token());
    QString id;
    // Entries with another name leave the id as it was; if several bear this name, the last one
    // listed wins.
    for (const Json &item : listed.body.value("items", Json::array()))
        id = jsonString(item, "name") == QLatin1String("own.bin") ? jsonString(item, "id") : id;
    if (id.isEmpty())
        return false;
    user.transferContent = QStringLiteral("/api/transfers/") + id + QStringLiteral("/content");
    // The body argument is "<" and the file's path, not its contents, which keeps 25 MiB out of
    // the program's argument list.
    return allAnswered(ranToEnd(user.uid, pipeline(1, 1, "PUT", user.transferContent, user.host().token(), QLatin1Char('<') + content)), 200, 1);
}

bool RelayOtherUsers::writeFiles(std::size_t index, User &user)
{
    const double now = double(QDateTime::currentSecsSinceEpoch());
    // Ids apart from the owner's rows and from the other users'.
    const qint64 first = 10000000LL * qint64(index + 1);
    user.reportRows = sharedFile(QStringLiteral("report-%1.txt").arg(user.uid), ingests(kReportRows / 40, first, now));
    // For index 0 the report rows take ids 10,000,000 to 10,003,999 and these 512 ingests take
    // 15,000,000 to 15,020,479; the next user starts at 20,000,000. More than 5,000,000 rows in
    // either file would run into the next range.
    user.accountsRows = sharedFile(QStringLiteral("accounts-%1.txt").arg(user.uid), ingests(512, first + 5000000, now));
    // The text alone is 1,992,294 bytes, 1.9 MiB rounded down; the other fields come on top of it.
    const Json command{{"host_id", toStd(user.host().device())}, {"project_id", "p1"},
                       {"text", std::string(std::size_t(19 * MiB / 10), 'x')}, {"command_id", "large-{n}"}};
    user.largeCommand = sharedFile(QStringLiteral("command-%1.json").arg(user.uid), compactJsonBytes(command));
    return !user.reportRows.isEmpty() && !user.accountsRows.isEmpty() && !user.largeCommand.isEmpty();
}

QString RelayOtherUsers::sharedFile(const QString &name, const QByteArray &bytes) const
{
    // An empty path is the sign of failure that the callers test for.
    const QString path = _files.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return {};
    // Closing writes out what is still buffered, so another process that opens the path finds the
    // whole file. Reading by others is then allowed because the programs run under different user
    // ids.
    file.close();
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);
    return path;
}

} // namespace tessary::test
