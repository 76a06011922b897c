// A stand-in for the installed document tool, run as "<this> -I <entry> --root <root>
// [--owner]". It reads one JSON request line, appends what it saw (arguments,
// environment, request) to "<root>/standin-calls.jsonl" and answers one JSON object:
// {"ok": true, "result": …} from its operations, or {"ok": false, "code": …}. What it
// imports and composes it keeps in "<root>/standin-store.json" (see standinformats.h for
// how it reads the five formats). Started with "--mcp", as the agent starts the tool's
// server, it only answers the handshake and offers no tools.
//
// A test steers it with "<root>/standin-script.json":
//   "answer": the object to print instead of the operation's own answer
//   "answers": {operation: object}: the same for one operation only
//   "raw": text to print as it is; "raw_hex": bytes to print, in hexadecimal
//   "pad_to": print a success answer padded to exactly this many characters
//   "exit": the exit code (default 0)
//   "sleep_ms": wait this long, with standard output open, before answering
//   "outlast_term": true: live on through SIGTERM, leaving "<root>/standin-term" behind
//   "ocr_available": what "list" says of the recognition component (default true)
//   "phase": the phase an applied save reports (default "verified")
#include "standinformats.h"
#include "standinoperations.h"
#include "standinstore.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

extern char **environ;

namespace {

// Where a SIGTERM that the tool outlives is noted; set before the handler is.
std::string termMarker;

extern "C" void noteTerm(int)
{
    const int fd = ::open(termMarker.c_str(), O_WRONLY | O_CREAT, 0600);
    if (fd >= 0)
        ::close(fd);
}

Json readScript(const std::string &root)
{
    std::string bytes;
    if (!standin::readFile(root + "/standin-script.json", bytes))
        return Json::object();
    const Json script = Json::parse(bytes, nullptr, false);
    return script.is_object() ? script : Json::object();
}

void record(const std::string &root, int argc, char **argv, const Json &request)
{
    Json entry = Json::object();
    entry["argv"] = Json::array();
    for (int i = 0; i < argc; ++i)
        entry["argv"].push_back(argv[i]);
    entry["env"] = Json::array();
    for (char **variable = environ; *variable; ++variable)
        entry["env"].push_back(*variable);
    entry["request"] = request;
    entry["pid"] = ::getpid();
    std::ofstream log(root + "/standin-calls.jsonl", std::ios::app);
    log << entry.dump() << "\n";
}

Json answerTo(const std::string &root, const Json &request, bool owner, const Json &script)
{
    if (!request.is_object())
        return Json::object({{"ok", false}, {"code", "invalid_request"}});
    standin::Request operation;
    operation.operation = request.value("operation", "");
    operation.args = request.value("args", Json::object());
    operation.owner = owner;
    operation.script = script;
    try {
        StandinStore store(root);
        return Json::object({{"ok", true}, {"result", standin::runOperation(store, operation)}});
    } catch (const ToolError &error) {
        return Json::object({{"ok", false}, {"code", error.what()}});
    } catch (const Json::exception &) {
        return Json::object({{"ok", false}, {"code", "invalid_arguments"}});
    }
}

std::string padded(std::size_t length)
{
    const std::string head = "{\"ok\":true,\"result\":{\"pad\":\"";
    const std::string tail = "\"}}";
    return head + std::string(length - head.size() - tail.size(), 'x') + tail;
}

std::string fromHex(const std::string &hex)
{
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// The tool server's side of the handshake: it names itself and offers no tools.
int serveMcp()
{
    std::string line;
    while (std::getline(std::cin, line)) {
        const Json message = Json::parse(line, nullptr, false);
        if (!message.is_object() || !message.contains("id"))
            continue;
        const std::string method = message.value("method", "");
        Json answer = Json::object({{"jsonrpc", "2.0"}, {"id", message["id"]}});
        if (method == "initialize") {
            const Json params = message.value("params", Json::object());
            answer["result"] = Json::object({{"protocolVersion", params.value("protocolVersion", "2025-06-18")},
                                             {"capabilities", Json::object({{"tools", Json::object()}})},
                                             {"serverInfo", Json::object({{"name", "velmiran_documents"}, {"version", "0"}})}});
        } else if (method == "tools/list") {
            answer["result"] = Json::object({{"tools", Json::array()}});
        } else {
            answer["error"] = Json::object({{"code", -32601}, {"message", "not supported"}});
        }
        std::cout << answer.dump() << "\n" << std::flush;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    std::string root;
    bool owner = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--root" && i + 1 < argc)
            root = argv[i + 1];
        else if (argument == "--owner")
            owner = true;
        else if (argument == "--mcp")
            return serveMcp();
    }
    // Before anything else, so that no SIGTERM comes before the handler.
    const Json script = readScript(root);
    if (script.value("outlast_term", false)) {
        termMarker = root + "/standin-term";
        std::signal(SIGTERM, noteTerm);
    }
    std::string line;
    std::getline(std::cin, line);
    const Json request = Json::parse(line, nullptr, false);
    record(root, argc, argv, request);
    const std::string operation = request.is_object() ? request.value("operation", "") : "";
    std::string output;
    if (script.contains("raw"))
        output = script["raw"].get<std::string>();
    else if (script.contains("raw_hex"))
        output = fromHex(script["raw_hex"].get<std::string>());
    else if (script.contains("pad_to"))
        output = padded(script["pad_to"].get<std::size_t>());
    else if (script.contains("answers") && script["answers"].contains(operation))
        output = script["answers"][operation].dump();
    else
        output = (script.contains("answer") ? script["answer"] : answerTo(root, request, owner, script)).dump();
    std::fwrite(output.data(), 1, output.size(), stdout);
    std::fflush(stdout);
    if (script.contains("sleep_ms"))
        std::this_thread::sleep_for(std::chrono::milliseconds(script["sleep_ms"].get<int>()));
    return script.value("exit", 0);
}
