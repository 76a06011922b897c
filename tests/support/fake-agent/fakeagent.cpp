// fake-agent: a stand-in for "codex app-server --listen stdio://".
//
// FAKE_AGENT_SCENARIO names a JSON file: an array of rules. Each rule is
//   {"on": "<method>" | "@start" | "@response", "repeat": bool, "do": [action...]}
// "@start" rules run before the first line is read; "@response" matches a line with an
// "id" but no "method" (the client answering one of our requests). A received request
// with no matching rule is answered {"id": <id>, "result": {}}; a notification with no
// matching rule is ignored. A rule is used once unless "repeat" is true.
//
// Actions:
//   {"write": <json>}                write it as one compact line; the strings "$id" and
//                                    "$idText" inside become the received id as a number
//                                    and as text
//   {"raw": "<text>", "newline": b}  write the text as it is (with a line feed unless
//                                    newline is false)
//   {"rawHex": "<hex>"}              write these bytes as they are
//   {"sleep": <ms>}
//   {"exit": <code>}                 end with that exit code
//   {"signal": <number>}             end by that signal
//   {"flood": <count>, "method": m}  write that many notifications as fast as possible
//   {"flood": <count>, "method": m, "numbered": true, "from": k, "perSecond": r}
//                                    the same, but each delta is 30 characters that name
//                                    its piece ("#000042 " and words; every tenth ends a
//                                    line), numbered from k; with a rate, r pieces a
//                                    second, each written as it is due
//   {"alarmMs": <ms>}                end by SIGALRM after that long, whatever it is doing
//   {"ignoreSignal": <number>}       ignore that signal from now on
//   {"closeStdout": true}            close standard output and keep running
//   {"longLine": <bytes>, "method": m, "newline": b}
//                                    write one notification of method m padded so the line
//                                    is exactly that long without its line feed (a line
//                                    feed follows unless newline is false)
//   {"endless": true}                start a notification and never end it: write without a
//                                    line feed until the reader closes the pipe
//   {"waitForFile": "<file>", "ms": n} wait until that file exists (at most n ms, 60 s by
//                                    default), so a test decides when the agent goes on
//   {"copy": "<file>", "to": "<file>"} copy a file's bytes as they are at that moment (an
//                                    absent file gives an empty copy), so a test can see
//                                    what was on disk when a request arrived
//
// FAKE_AGENT_LOG names a file that gets one JSON line for the arguments, one for the
// environment, working directory and process id, and one per line received, each written
// at once.
// At the end of standard input the program exits with 0, as the real agent does.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <sys/time.h>
#include <unistd.h>

extern char **environ;

namespace {

using Json = nlohmann::ordered_json;

struct Rule
{
    std::string on;
    bool repeat = false;
    bool used = false;
    Json actions;
};

std::ofstream logFile;

void logRecord(const Json &record)
{
    if (!logFile.is_open())
        return;
    logFile << record.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
    logFile.flush();
}

bool writeAll(const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
        if (written < 0)
            return false;
        done += size_t(written);
    }
    return true;
}

Json substitute(const Json &value, const Json &id)
{
    if (value.is_string()) {
        if (value == "$id")
            return id;
        if (value == "$idText")
            return id.is_string() ? id : Json(id.dump());
        return value;
    }
    if (value.is_array() || value.is_object()) {
        Json copy = value;
        for (auto &item : copy.items())
            item.value() = substitute(item.value(), id);
        return copy;
    }
    return value;
}

std::string fromHex(const std::string &hex)
{
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Piece n of a numbered answer: 30 characters, its number first, so that a reader can tell
// each piece and its order; every tenth ends a paragraph.
std::string numberedPiece(long n)
{
    char number[16];
    std::snprintf(number, sizeof number, "#%06ld ", n % 1000000);
    return std::string(number) + (n % 10 == 9 ? "слово за словом ответ\n" : "слово за словом ответ ");
}

void numberedFlood(const Json &action, const std::string &method)
{
    const long count = action["flood"].get<long>();
    const long from = action.value("from", 0L);
    const double perSecond = action.value("perSecond", 0.0);
    const std::string head = "{\"method\":\"" + method
        + "\",\"params\":{\"threadId\":\"019b2c3e-5d1a-7e40-9c11-3f2a6b8d0e71\","
          "\"turnId\":\"019b2c3e-6a02-7b13-8e5f-1c9d4a7b2e60\",\"itemId\":\"msg_0a1b2c3d\","
          "\"delta\":";
    timeval start{};
    ::gettimeofday(&start, nullptr);
    std::string block;
    for (long n = from; n < from + count; ++n) {
        block += head + Json(numberedPiece(n)).dump() + "}}\n";
        if (perSecond > 0) {
            const double due = double(n - from) / perSecond;
            timeval now{};
            ::gettimeofday(&now, nullptr);
            const double elapsed = double(now.tv_sec - start.tv_sec) + double(now.tv_usec - start.tv_usec) / 1e6;
            if (due > elapsed)
                ::usleep(useconds_t((due - elapsed) * 1e6));
        }
        if (perSecond > 0 || block.size() > (1 << 20) - 512) {
            if (!writeAll(block))
                return;
            block.clear();
        }
    }
    writeAll(block);
}

void flood(long count, const std::string &method)
{
    // Prebuilt in blocks so the pipe, not the formatting, sets the pace.
    const std::string head = "{\"method\":\"" + method
        + "\",\"params\":{\"threadId\":\"019b2c3e-5d1a-7e40-9c11-3f2a6b8d0e71\","
          "\"turnId\":\"019b2c3e-6a02-7b13-8e5f-1c9d4a7b2e60\",\"itemId\":\"msg_0a1b2c3d\","
          "\"delta\":\"слово за словом \",\"n\":";
    std::string block;
    block.reserve(1 << 20);
    for (long n = 0; n < count; ++n) {
        block += head;
        block += std::to_string(n);
        block += "},\"emittedAtMs\":1797253564123}\n";
        if (block.size() > (1 << 20) - 512) {
            if (!writeAll(block))
                return;
            block.clear();
        }
    }
    writeAll(block);
}

void longLine(long bytes, const std::string &method, bool newline)
{
    const std::string head = "{\"method\":\"" + method + "\",\"params\":{\"pad\":\"";
    const std::string tail = "\"}}";
    const long fill = std::max(0L, bytes - long(head.size() + tail.size()));
    std::string line = head;
    line.append(size_t(fill), 'x');
    line += tail;
    if (newline)
        line += '\n';
    writeAll(line);
}

void endless()
{
    if (!writeAll("{\"method\":\"endless\",\"params\":{\"pad\":\""))
        return;
    const std::string block(1 << 16, 'x');
    while (writeAll(block)) {
    }
}

void run(const Json &actions, const Json &id)
{
    for (const Json &action : actions) {
        if (action.contains("write")) {
            writeAll(substitute(action["write"], id).dump() + "\n");
        } else if (action.contains("raw")) {
            std::string text = action["raw"].get<std::string>();
            if (action.value("newline", true))
                text += "\n";
            writeAll(text);
        } else if (action.contains("rawHex")) {
            writeAll(fromHex(action["rawHex"].get<std::string>()));
        } else if (action.contains("sleep")) {
            ::usleep(useconds_t(action["sleep"].get<long>() * 1000));
        } else if (action.contains("exit")) {
            std::_Exit(action["exit"].get<int>());
        } else if (action.contains("signal")) {
            const int number = action["signal"].get<int>();
            std::signal(number, SIG_DFL);
            ::raise(number);
        } else if (action.contains("flood") && action.value("numbered", false)) {
            numberedFlood(action, action.value("method", std::string("bench/tick")));
        } else if (action.contains("flood")) {
            flood(action["flood"].get<long>(), action.value("method", std::string("bench/tick")));
        } else if (action.contains("ignoreSignal")) {
            std::signal(action["ignoreSignal"].get<int>(), SIG_IGN);
        } else if (action.contains("alarmMs")) {
            itimerval timer{};
            timer.it_value.tv_sec = action["alarmMs"].get<long>() / 1000;
            timer.it_value.tv_usec = action["alarmMs"].get<long>() % 1000 * 1000;
            ::setitimer(ITIMER_REAL, &timer, nullptr);
        } else if (action.contains("longLine")) {
            longLine(action["longLine"].get<long>(), action.value("method", std::string("long")),
                     action.value("newline", true));
        } else if (action.contains("endless")) {
            endless();
        } else if (action.contains("closeStdout")) {
            ::close(STDOUT_FILENO);
        } else if (action.contains("waitForFile")) {
            const std::string file = action["waitForFile"].get<std::string>();
            for (long waited = 0; waited < action.value("ms", 60000L) && ::access(file.c_str(), F_OK) != 0; waited += 20)
                ::usleep(20000);
        } else if (action.contains("copy")) {
            std::ifstream from(action["copy"].get<std::string>(), std::ios::binary);
            std::ofstream to(action["to"].get<std::string>(), std::ios::binary | std::ios::trunc);
            if (from)
                to << from.rdbuf();
        }
    }
}

std::vector<Rule> loadScenario()
{
    std::vector<Rule> rules;
    const char *path = std::getenv("FAKE_AGENT_SCENARIO");
    if (!path || !*path)
        return rules;
    std::ifstream in(path);
    const Json scenario = Json::parse(in);
    for (const Json &entry : scenario)
        rules.push_back(Rule{entry.value("on", std::string()), entry.value("repeat", false), false,
                             entry.value("do", Json::array())});
    return rules;
}

Rule *matching(std::vector<Rule> &rules, const std::string &on)
{
    for (Rule &rule : rules) {
        if (rule.on == on && (rule.repeat || !rule.used)) {
            rule.used = true;
            return &rule;
        }
    }
    return nullptr;
}

void logStart(int argc, char **argv)
{
    if (const char *path = std::getenv("FAKE_AGENT_LOG"); path && *path)
        logFile.open(path, std::ios::app);
    Json args = Json::array();
    for (int i = 1; i < argc; ++i)
        args.push_back(argv[i]);
    logRecord(Json{{"argv", args}});
    Json environment = Json::object();
    for (char **entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        const auto equals = text.find('=');
        if (equals != std::string::npos)
            environment[text.substr(0, equals)] = text.substr(equals + 1);
    }
    char cwd[4096] = {};
    logRecord(Json{{"env", environment}, {"cwd", ::getcwd(cwd, sizeof cwd) ? cwd : ""}, {"pid", ::getpid()}});
}

void handle(std::vector<Rule> &rules, const std::string &line)
{
    logRecord(Json{{"received", line}});
    const Json message = Json::parse(line, nullptr, false);
    if (!message.is_object())
        return;
    const Json id = message.contains("id") ? message["id"] : Json();
    if (!message.contains("method")) {
        if (Rule *rule = matching(rules, "@response"))
            run(rule->actions, id);
        return;
    }
    if (Rule *rule = matching(rules, message["method"].get<std::string>())) {
        run(rule->actions, id);
        return;
    }
    if (message.contains("id"))
        writeAll(Json{{"id", id}, {"result", Json::object()}}.dump() + "\n");
}

} // namespace

int main(int argc, char **argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    logStart(argc, argv);
    const bool stdio = argc == 4 && std::string(argv[1]) == "app-server"
        && std::string(argv[2]) == "--listen" && std::string(argv[3]) == "stdio://";
    if (!stdio) {
        std::cerr << "usage: fake-agent app-server --listen stdio://\n";
        return 2;
    }
    std::vector<Rule> rules = loadScenario();
    std::cerr << "fake-agent: noise on standard error, as the real agent makes\n";
    for (Rule &rule : rules) {
        if (rule.on == "@start")
            run(rule.actions, Json());
    }
    std::string line;
    while (std::getline(std::cin, line))
        handle(rules, line);
    return 0;
}
