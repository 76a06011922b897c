// A stand-in for the installed document tool, run as "<this> -I <entry> --root <root>
// [--owner]". It reads one JSON request line, appends what it saw (arguments,
// environment, request) to "<root>/standin-calls.jsonl" and answers one JSON object.
// A test steers it with "<root>/standin-script.json":
//   "answer": the object to print instead of the default answer
//   "raw": text to print as it is; "raw_hex": bytes to print, in hexadecimal
//   "pad_to": print a success answer padded to exactly this many characters
//   "exit": the exit code (default 0)
//   "sleep_ms": wait this long, with standard output open, before answering
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

extern char **environ;

using Json = nlohmann::ordered_json;

namespace {

Json readScript(const std::string &root)
{
    std::ifstream file(root + "/standin-script.json");
    if (!file)
        return Json::object();
    return Json::parse(file, nullptr, false);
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
    std::ofstream log(root + "/standin-calls.jsonl", std::ios::app);
    log << entry.dump() << "\n";
}

Json defaultAnswer(const Json &request)
{
    const std::string operation = request.value("operation", "");
    const Json args = request.value("args", Json::object());
    Json result = Json::object();
    if (operation == "owner_import" || operation == "preview") {
        const std::string path = args.value("path", args.value("ident", ""));
        result["id"] = "doc-" + std::to_string(std::hash<std::string>{}(path) % 1000000);
        result["name"] = path.substr(path.find_last_of('/') + 1);
        result["blocks"] = Json::array();
        result["requires_review"] = false;
    } else if (operation == "list") {
        result["artifacts"] = Json::array();
    } else {
        result["echo"] = args;
    }
    Json answer = Json::object();
    answer["ok"] = true;
    answer["result"] = result;
    return answer;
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

} // namespace

int main(int argc, char **argv)
{
    std::string root;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--root")
            root = argv[i + 1];
    }
    std::string line;
    std::getline(std::cin, line);
    const Json request = Json::parse(line, nullptr, false);
    record(root, argc, argv, request);
    const Json script = readScript(root);
    std::string output;
    if (script.contains("raw"))
        output = script["raw"].get<std::string>();
    else if (script.contains("raw_hex"))
        output = fromHex(script["raw_hex"].get<std::string>());
    else if (script.contains("pad_to"))
        output = padded(script["pad_to"].get<std::size_t>());
    else
        output = (script.contains("answer") ? script["answer"] : defaultAnswer(request)).dump();
    std::fwrite(output.data(), 1, output.size(), stdout);
    std::fflush(stdout);
    if (script.contains("sleep_ms"))
        std::this_thread::sleep_for(std::chrono::milliseconds(script["sleep_ms"].get<int>()));
    return script.value("exit", 0);
}
