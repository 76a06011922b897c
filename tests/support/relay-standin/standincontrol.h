#pragma once

#include "common/json.h"
#include "relay-standin/authstandin.h"
#include "relay-standin/consolestandin.h"
#include "relay-standin/deliverystandin.h"
#include "relay-standin/historystandin.h"
#include "relay-standin/pairingstandin.h"

#include <QByteArray>
#include <QObject>

#include <memory>

class QSocketNotifier;

namespace tessary::test {

class UsageStandin;

// The stand-in relay scripted from another process: one command per line on standard
// input, one event or answer per line on standard output.
//
// Commands, each answered with one line ("ok", "session <token>" or "error <text>"):
//   user <name> <password>    an account that can sign in
//   session <device> [untrusted]
//                             a session of that device on the account "anna"
//   login-device <device> [untrusted]
//                             the device (and its trust) that the next password sign-in gets
//   device <json>             a device record as "/api/devices" lists it
//   send <json>               a frame to every host channel that presented its token
//   send-file <file>          the file's text, as it is, as one such frame
//   answer-file <method> <pattern> <file>
//                             from now on, requests whose path fully matches the pattern
//                             get 200 with the file's bytes as their JSON answer
//   close <code>              close every host channel with that close code
//   redeliver <job>           send a delivered command's frame again
//   view <json>               a host's view as the console reads it (its "host_id" names
//                             the host), for a host that has no channel
//   job <json>                a job record as "/api/jobs" lists it
//   stall-commands <n>        the next n command posts are taken, then never answered
//   dictation-answer <json>   every dictation still pending answers its sender with this:
//                             {"text": …} or {"error": …}
//   vscode-chat <json>        a host's VS Code chat as its finished history upload leaves it:
//                             {"host_id", "thread_id", "title", "messages"}, each message
//                             {"role", "text"} and optionally "phase"; the relay's VS Code
//                             history family answers from the first such chat on
//   usage-access <json>       what "/api/usage/access" answers from now on
//   usage-seed <n> [users]    n finished requests in the usage records, one every ten
//                             minutes back from now, of the comma-separated users in turn
// Events, in the order they happened:
//   bridge-open               a host channel presented its token and was answered "ready"
//   bridge <json>             a frame a host sent after its token
//   bridge-closed             a host channel ended
//   request <path>            an HTTP request reached the relay (the path without its prefix)
//   console-<kind> <json>     a console's post: "command" (with "_path"), "select" (with
//                             "_conversation"), "stop" or "reply" (with "_job")
//   usage-ingest <json>       an upload of usage records the relay took
// With an events file the events go there instead, one line each, so that a test busy
// elsewhere never leaves the relay blocked on a full pipe.
// The end of standard input ends the program, so a test that dies leaves no relay behind.
class StandinControl : public QObject
{
    Q_OBJECT
public:
    StandinControl(RelayStandin &relay, AuthStandin &auth, PairingStandin &pairing, ConsoleStandin &console,
                   DeliveryStandin &delivery, QObject *parent = nullptr);

    static void writeLine(const QByteArray &line);
    // Where events go: standard output (empty) or the end of this file.
    void setEventsFile(const QString &path) { _eventsFile = path; }

private:
    void readable();
    void writeEvent(const QByteArray &line) const;
    void execute(const QByteArray &line);
    QByteArray answer(const QByteArray &command, const QByteArray &argument);
    QByteArray archiveChat(const Json &chat);
    QByteArray answerFile(const QByteArray &command, const QByteArray &argument);

    RelayStandin &_relay;
    AuthStandin &_auth;
    PairingStandin &_pairing;
    ConsoleStandin &_console;
    DeliveryStandin &_delivery;
    std::shared_ptr<HistoryStandin> _history;
    std::shared_ptr<UsageStandin> _usage;
    QSocketNotifier *_notifier;
    QByteArray _buffer;
    QString _eventsFile;
};

} // namespace tessary::test
