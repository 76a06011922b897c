#include "relay-standin/standincontrol.h"

#include "relay-standin/authstandin.h"
#include "relay-standin/consolestandin.h"
#include "relay-standin/deliverystandin.h"
#include "relay-standin/historystandin.h"
#include "relay-standin/pairingstandin.h"
#include "relay-standin/relaystandin.h"
#include "relay-standin/routesseam.h"
#include "relay-standin/usagestandin.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QSocketNotifier>
#include <cerrno>
#include <cstdio>
#include <unistd.h>

namespace tessary::test {
namespace {

// Parsing runs with exceptions off, so malformed or empty text gives a discarded value, and that,
// like an array or a number, comes back as null. An empty object "{}" is not null and is accepted,
// so callers need only test is_null().
Json parsedObject(const QByteArray &text)
{
    const Json value = Json::parse(text.constBegin(), text.constEnd(), nullptr, false);
    return value.is_object() ? value : Json();
}

} // namespace

StandinControl::StandinControl(RelayStandin &relay, AuthStandin &auth, PairingStandin &pairing, ConsoleStandin &console,
                               DeliveryStandin &delivery, QObject *parent)
    : QObject(parent)
    , _relay(relay)
    , _auth(auth)
    , _pairing(pairing)
    , _console(console)
    , _delivery(delivery)
    , _usage(std::make_shared<UsageStandin>(relay, &auth))
    , _notifier(new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this))
{
    // Input is handled by the event loop instead of a blocking read, so the relay can go on
    // serving requests between commands.
    connect(_notifier, &QSocketNotifier::activated, this, &StandinControl::readable);
    connect(&relay, &RelayStandin::bridgeOpened, this, [this] { writeEvent("bridge-open"); });
    connect(&relay, &RelayStandin::bridgeClosed, this, [this] { writeEvent("bridge-closed"); });
    connect(&relay, &RelayStandin::requestReceived, this,
            [this](const QString &path) { writeEvent("request " + path.toUtf8()); });
    connect(&relay, &RelayStandin::bridgeMessage, this,
            [this](const Json &message) { writeEvent("bridge " + compactJsonBytes(message)); });
    // These two are plain callbacks holding a raw "this". Qt ends the connections above when this
    // object is destroyed, but it knows nothing of these, so neither may be called after that.
    console.onPosted = [this](const QString &kind, const Json &body) {
        writeEvent("console-" + kind.toUtf8() + ' ' + compactJsonBytes(body));
    };
    _usage->onIngest = [this](const Json &body) { writeEvent("usage-ingest " + compactJsonBytes(body)); };
}

// The file is opened for appending and closed again for each event, so a reader can follow it
// while the relay runs. An event whose file cannot be opened is dropped and does not fall back to
// standard output, where it would mix with the replies.
void StandinControl::writeEvent(const QByteArray &line) const
{
    if (_eventsFile.isEmpty()) {
        writeLine(line);
        return;
    }
    QFile file(_eventsFile);
    if (file.open(QIODevice::Append)) {
        file.write(line + '\n');
        file.flush();
    }
}

void StandinControl::writeLine(const QByteArray &line)
{
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    // Standard output to a pipe is buffered in blocks; without the flush the other process would
    // wait for an answer still sitting in this one.
    std::fflush(stdout);
}

// Takes one chunk per activation. A chunk may end in the middle of a line or hold several, so the
// bytes go through the buffer; input beyond 64 KiB makes the notifier fire again.
void StandinControl::readable()
{
    char chunk[65536];
    const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
    // An interrupted read, or one with nothing to give yet, is not the end of input; the notifier
    // will call again.
    if (got < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    if (got <= 0) {
        // A descriptor at its end stays readable, so an enabled notifier would keep firing until
        // the loop has stopped. A last line without its newline is left unexecuted.
        _notifier->setEnabled(false);
        QCoreApplication::quit();
        return;
    }
    _buffer.append(chunk, int(got));
    // With "close 1000\nsess" in the buffer, "close 1000" runs and "sess" waits for the rest of
    // its line. Trimming also drops a carriage return, and blank lines get no answer.
    for (qsizetype end = _buffer.indexOf('\n'); end >= 0; end = _buffer.indexOf('\n')) {
        const QByteArray line = _buffer.left(end).trimmed();
        _buffer.remove(0, end + 1);
        if (!line.isEmpty())
            execute(line);
    }
}

void StandinControl::execute(const QByteArray &line)
{
    // Only the first space splits, so the spaces inside a JSON argument survive: "send {"a": 1}"
    // gives "send" and "{"a": 1}".
    const qsizetype space = line.indexOf(' ');
    const QByteArray command = space < 0 ? line : line.left(space);
    const QByteArray argument = space < 0 ? QByteArray() : line.mid(space + 1).trimmed();
    writeLine(answer(command, argument));
}

QByteArray StandinControl::answer(const QByteArray &command, const QByteArray &argument)
{
    if (command == "user") {
        // Splitting does not merge neighbouring spaces: a doubled space yields an empty part and
        // fails the count, and neither name nor password can contain one.
        const QList<QByteArray> parts = argument.split(' ');
        if (parts.size() != 2)
            return "error user needs a name and a password";
        _auth.addUser(QString::fromUtf8(parts[0]), QString::fromUtf8(parts[1]));
        return "ok";
    }
    if (command == "session" || command == "login-device") {
        // "<device> [untrusted]": a session issued now, or what the next sign-in gives.
        const QList<QByteArray> parts = argument.split(' ');
        // Splitting an empty argument still gives one empty part, so the missing device has to be
        // tested on its own.
        if (argument.isEmpty() || parts.size() > 2 || (parts.size() == 2 && parts[1] != "untrusted"))
            return "error " + command + " needs a device and may say untrusted";
        const QString device = QString::fromUtf8(parts[0]);
        const bool trusted = parts.size() == 1;
        if (command == "session")
            return "session " + _auth.issueSession(device, trusted).toUtf8();
        _auth.nextDevice = device;
        _auth.loginTrusted = trusted;
        return "ok";
    }
    if (command == "device" || command == "send") {
        const Json value = parsedObject(argument);
        if (value.is_null())
            return "error not a JSON object";
        if (command == "device")
            _pairing.devices.push_back(value);
        else
            _relay.sendToBridge(value);
        return "ok";
    }
    if (command == "send-file" || command == "answer-file")
        return answerFile(command, argument);
    if (command == "close") {
        bool number = false;
        const int code = argument.toInt(&number);
        if (!number)
            return "error close needs a code";
        _relay.closeBridges(code);
        return "ok";
    }
    if (command == "view" || command == "job") {
        const Json value = parsedObject(argument);
        if (value.is_null())
            return "error not a JSON object";
        if (command == "job") {
            _console.addJob(value);
            return "ok";
        }
        // Reading with a default turns a missing key into null, which fails the string test, so
        // the conversion below cannot throw. A second view with the same "host_id" replaces the
        // first.
        if (!value.value("host_id", Json()).is_string())
            return "error a view names its host_id";
        _console.hosts[QString::fromStdString(value["host_id"].get<std::string>())] = value;
        return "ok";
    }
    if (command == "advance") {
        // "<command id> <state> [detail…]": the computer moves the job of that command on,
        // saying why in its own words when it gives a detail.
        const QList<QByteArray> parts = argument.split(' ');
        if (parts.size() < 2)
            return "error advance needs a command id and a state";
        // The detail is cut from the whole argument so that its own spaces stay. For "c7 done all
        // good" the offset is 2 + 4 + 2 = 8, which leaves "all good".
        const QByteArray detail = parts.size() > 2 ? argument.mid(parts[0].size() + parts[1].size() + 2) : QByteArray();
        return _console.advance(QString::fromUtf8(parts[0]), QString::fromUtf8(parts[1]), QString::fromUtf8(detail))
                   ? "ok"
                   : "error no such job";
    }
    if (command == "stall-commands") {
        bool number = false;
        const int count = argument.toInt(&number);
        if (!number || count < 0)
            return "error stall-commands needs a count";
        _console.stalledCommands = count;
        return "ok";
    }
    if (command == "vscode-chat") {
        const Json value = parsedObject(argument);
        return value.is_null() ? QByteArray("error not a JSON object") : archiveChat(value);
    }
    if (command == "dictation-answer") {
        const Json value = parsedObject(argument);
        if (value.is_null())
            return "error not a JSON object";
        _relay.state().dictationAnswer = value;
        return "ok";
    }
    if (command == "usage-access") {
        const Json value = parsedObject(argument);
        if (value.is_null())
            return "error not a JSON object";
        _usage->access = value;
        return "ok";
    }
    if (command == "usage-seed") {
        const QList<QByteArray> parts = argument.split(' ');
        bool number = false;
        const int count = parts[0].toInt(&number);
        // parts[0] exists even for an empty argument, which then fails as a number. User names are
        // separated by commas because a space would start a third part and be refused.
        if (!number || count < 0 || parts.size() > 2)
            return "error usage-seed needs a count and may name users";
        const QStringList users = parts.size() == 2 ? QString::fromUtf8(parts[1]).split(QLatin1Char(','))
                                                    : QStringList{QStringLiteral("anna")};
        _usage->seed(count, QDateTime::currentDateTimeUtc(), users);
        return "ok";
    }
    if (command == "redeliver")
        return _delivery.redeliver(argument.toStdString()) ? "ok" : "error no such job";
    return "error unknown command";
}

// A frame or an answer of any bytes, read from a file: hostile text that no JSON command
// line could carry.
QByteArray StandinControl::answerFile(const QByteArray &command, const QByteArray &argument)
{
    // The parts are split at spaces, so neither the pattern nor the file's path may contain one.
    const QList<QByteArray> parts = argument.split(' ');
    const bool frame = command == "send-file";
    if (parts.size() != (frame ? 1 : 3))
        return "error " + command + (frame ? " needs a file" : " needs a method, a pattern and a file");
    QFile file(QString::fromUtf8(parts.last()));
    if (!file.open(QIODevice::ReadOnly))
        return "error cannot read " + parts.last();
    // The file is read now, once; changing it afterwards does not change an answer already set.
    const QByteArray bytes = file.readAll();
    if (frame) {
        // A frame is text, so bytes that are not valid UTF-8 turn into replacement characters
        // here, while the HTTP answer below keeps the file's bytes as they are.
        _relay.sendTextToBridge(QString::fromUtf8(bytes));
        return "ok";
    }
    _relay.override(parts[0], QString::fromUtf8(parts[1]), StandinReply::text(200, bytes, "application/json"));
    return "ok";
}

// The chat in its host's catalogue with its messages archived, as its finished upload
// leaves them (the history family serves its record and its pages).
QByteArray StandinControl::archiveChat(const Json &chat)
{
    // The chat must be an object, as value() throws on other types; the caller has made sure of
    // that. Missing keys become null and are refused by the check below.
    const Json host = chat.value("host_id", Json());
    const Json thread = chat.value("thread_id", Json());
    const Json messages = chat.value("messages", Json());
    if (!host.is_string() || !thread.is_string() || !messages.is_array())
        return "error a chat names its host_id and thread_id and lists its messages";
    // Made with the first valid chat and then kept, so later chats join the same history.
    if (!_history)
        _history = std::make_shared<HistoryStandin>(_relay);
    localrelay::RoutesSeam::archiveChat(*_history, QString::fromStdString(host.get<std::string>()),
                                        QString::fromStdString(thread.get<std::string>()), messages,
                                        chat.value("title", Json("")));
    return "ok";
}

} // namespace tessary::test
