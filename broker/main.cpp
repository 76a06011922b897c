// security-broker: the local security broker of one data directory.
//
//   security-broker --directory <security dir>                   serve "broker.sock"
//   security-broker --directory <dir> --set-device <id>          installer: name the device
//   security-broker --directory <dir> --add-network <network>    installer: hold an owner key
//   security-broker --directory <dir> --request-timeout-ms <ms>  serve with a shorter (or
//                                                                longer) whole-request limit
//
// The installer options change the files and exit; they are refused while a broker serves
// the directory, so that the running one never works from a stale copy.

#include "brokerops.h"
#include "brokerserver.h"
#include "brokerstore.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <regex>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

// Written by the signal handler and passed to serve(), which is how a signal reaches the serving
// loop.
std::atomic<bool> stopRequested{false};

void requestStop(int)
{
    stopRequested = true;
}

struct Options
{
    std::string directory;
    std::string device;
    std::vector<std::string> networks;
    std::chrono::milliseconds requestTimeout = broker::BrokerServer::defaultRequestTimeout;
};

bool parseMilliseconds(const std::string &text, std::chrono::milliseconds &value)
{
    // Accepts 1 to 9999999 without sign or leading zero, so 250 passes while 0, 007 and +5 do not.
    // The limit of seven digits also keeps stol within range.
    static const std::regex digits("^[1-9][0-9]{0,6}$");
    if (!std::regex_match(text, digits))
        return false;
    value = std::chrono::milliseconds(std::stol(text));
    return true;
}

// Each option takes a value, so an option at the end of the line without one fails the whole
// parse. A repeated --add-network adds to the list, while for --directory and --set-device the
// last one wins.
bool parse(int argc, char **argv, Options &options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc)
            return false;
        const std::string value = argv[++i];
        if (arg == "--directory")
            options.directory = value;
        else if (arg == "--set-device")
            options.device = value;
        else if (arg == "--add-network")
            options.networks.push_back(value);
        else if (arg != "--request-timeout-ms" || !parseMilliseconds(value, options.requestTimeout))
            return false;
    }
    return !options.directory.empty() && options.directory.front() == '/';
}

// Tells a serving broker from a socket file left behind: connecting succeeds only while something
// listens there.
bool brokerAnswers(const std::string &directory)
{
    const std::string path = directory + "/broker.sock";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The copy below includes the terminating zero, so the path must be strictly shorter than
    // sun_path.
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool answered = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return answered;
}

// The result is the process's exit code. The check for a running broker comes before the first
// change to the store.
int provision(broker::BrokerStore &store, const Options &options)
{
    // The pattern also keeps "|" out of these names, the character CommandGate puts between the
    // parts of a command key.
    static const std::regex idPattern("^[A-Za-z0-9_-]{1,100}$");
    if (brokerAnswers(options.directory)) {
        std::cerr << "security-broker: stop the running broker before changing its installation\n";
        return 75;
    }
    if (!options.device.empty()) {
        if (!std::regex_match(options.device, idPattern))
            return 64;
        store.setDevice(options.device);
    }
    for (const auto &network : options.networks) {
        if (!std::regex_match(network, idPattern))
            return 64;
        store.addNetwork(network);
    }
    return 0;
}

// Whole seconds since the epoch; BrokerOps gets this function as its clock.
long long now()
{
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

} // namespace

int main(int argc, char **argv)
{
    Options options;
    if (!parse(argc, argv, options)) {
        std::cerr << "usage: security-broker --directory <absolute path> [--set-device <id>] [--add-network <id>]"
                     " [--request-timeout-ms <ms>]\n";
        return 64;
    }
    try {
        broker::BrokerStore store(options.directory);
        // Runs before provisioning as well as before serving, so both start from loaded state. An
        // exception from here ends in the catch below with exit code 1.
        store.open();
        if (!options.device.empty() || !options.networks.empty())
            return provision(store, options);

        // The empty braces leave sa_flags at zero, so without SA_RESTART a blocking call such as
        // accept or poll can return early with EINTR when a stop signal arrives.
        struct sigaction action {};
        action.sa_handler = requestStop;
        sigaction(SIGTERM, &action, nullptr);
        sigaction(SIGINT, &action, nullptr);
        // Writing to a client that has hung up then fails with an error instead of ending the
        // process.
        std::signal(SIGPIPE, SIG_IGN);

        broker::BrokerOps ops(store, now);
        broker::BrokerServer server(store, ops, options.requestTimeout);
        server.listen();
        server.serve(stopRequested);
        server.close();
        std::cerr.flush();
        // Ends the process without running destructors or exit handlers, so whatever must happen
        // at shutdown has to be done before this line, as close() is.
        std::_Exit(0);
    } catch (const std::exception &error) {
        std::cerr << "security-broker: " << error.what() << "\n";
        return 1;
    }
}
