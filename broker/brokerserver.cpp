#include "brokerserver.h"

#include "common/boundedjson.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace broker {

namespace {

constexpr size_t requestLimit = 1048576;    // bytes of one request line
constexpr size_t replyLimit = 524288;       // characters the client accepts
constexpr auto finishTimeout = std::chrono::minutes(15); // the effect of a dispatch may take a while
constexpr auto refusalTimeout = std::chrono::seconds(1);
constexpr auto replyTimeout = std::chrono::seconds(30);   // to hand one reply to a client
constexpr int maxConnections = 64;

using Clock = std::chrono::steady_clock;

// TooLong: over the limit with more of the line to come; TooLongEnded: its line feed came too.
enum class ReadResult { Line, Closed, TooLong, TooLongEnded, TimedOut, Extra };

// Milliseconds left until the deadline, rounded up so that a wait never ends just short
// of it and turns into a busy loop.
int remainingMs(Clock::time_point deadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : int(std::min<long long>(left, 60000));
}

// Waits for input until the deadline; false when it passed first.
bool awaitInput(int fd, Clock::time_point deadline)
{
    for (;;) {
        const int waitMs = remainingMs(deadline);
        if (waitMs == 0)
            return false;
        pollfd waiter{fd, POLLIN, 0};
        const int ready = ::poll(&waiter, 1, waitMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return false;
        if (ready > 0)
            return true;
    }
}

// Reads exactly one line ending in a line feed, all of it before the deadline: a client
// that sends a byte now and then gets no more time than one that sends nothing. Bytes
// after the line feed are a framing error: a client sends its next request only after
// it has read the reply.
ReadResult readLine(int fd, std::string &line, Clock::time_point deadline)
{
    line.clear();
    char buffer[8192];
    for (;;) {
        if (!awaitInput(fd, deadline))
            return ReadResult::TimedOut;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return ReadResult::Closed;
        const char *end = static_cast<const char *>(std::memchr(buffer, '\n', size_t(n)));
        const size_t take = end ? size_t(end - buffer) : size_t(n);
        if (line.size() + take > requestLimit)
            return end ? ReadResult::TooLongEnded : ReadResult::TooLong;
        line.append(buffer, take);
        if (end)
            return take + 1 == size_t(n) ? ReadResult::Line : ReadResult::Extra;
    }
}

// Reads and drops the rest of a refused request, up to its line feed, its end or the
// deadline. A client that is still writing would otherwise fail on a closed connection
// and never read the refusal that already waits for it.
void dropRestOfLine(int fd, Clock::time_point deadline)
{
    char buffer[65536];
    while (awaitInput(fd, deadline)) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || std::memchr(buffer, '\n', size_t(n)))
            return;
    }
}

// Sends everything before the deadline; a client that stops reading its reply does not
// hold the connection for good.
bool writeAll(int fd, const std::string &bytes, Clock::time_point deadline)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd waiter{fd, POLLOUT, 0};
            const int waitMs = remainingMs(deadline);
            if (waitMs == 0 || (::poll(&waiter, 1, waitMs) < 0 && errno != EINTR))
                return false;
            continue;
        }
        if (n <= 0)
            return false;
        sent += size_t(n);
    }
    return true;
}

// Characters of UTF-8 text (continuation bytes do not start a character).
size_t characters(const std::string &text)
{
    size_t count = 0;
    for (unsigned char c : text)
        count += (c & 0xC0) != 0x80;
    return count;
}

bool writeReply(int fd, const Json &reply)
{
    std::string line = reply.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (characters(line) > replyLimit) {
        Json refusal = Json::object();
        refusal["allowed"] = false;
        refusal["code"] = "reply_too_large";
        line = refusal.dump();
    }
    return writeAll(fd, line + "\n", Clock::now() + replyTimeout);
}

Json refusal(const char *code)
{
    Json reply = Json::object();
    reply["allowed"] = false;
    reply["code"] = code;
    return reply;
}

std::optional<Json> parseRequest(const std::string &line)
{
    Json value = tessary::parseBoundedJson(line);
    if (value.is_discarded() || !value.is_object())
        return std::nullopt;
    return value;
}

bool samePeerUser(int fd)
{
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return false;
    return credentials.uid == ::geteuid();
}

} // namespace

BrokerServer::BrokerServer(BrokerStore &store, BrokerOps &ops, std::chrono::milliseconds requestTimeout)
    : _store(store)
    , _ops(ops)
    , _requestTimeout(requestTimeout)
{
}

void BrokerServer::listen()
{
    _socketPath = _store.directory() + "/broker.sock";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (_socketPath.size() >= sizeof address.sun_path)
        throw std::runtime_error("socket path too long: " + _socketPath);
    std::memcpy(address.sun_path, _socketPath.c_str(), _socketPath.size() + 1);

    struct stat info {};
    if (::lstat(_socketPath.c_str(), &info) == 0) {
        if (!S_ISSOCK(info.st_mode))
            throw std::runtime_error("not a socket: " + _socketPath);
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool answered = ::connect(probe, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        ::close(probe);
        if (answered)
            throw std::runtime_error("another broker serves " + _socketPath);
        ::unlink(_socketPath.c_str());
    }
    // Bound and listening under a temporary name first, so that the socket appears under
    // its real name only once it accepts connections.
    const std::string pending = _socketPath + ".new";
    sockaddr_un pendingAddress = address;
    if (pending.size() >= sizeof pendingAddress.sun_path)
        throw std::runtime_error("socket path too long: " + pending);
    std::memcpy(pendingAddress.sun_path, pending.c_str(), pending.size() + 1);
    ::unlink(pending.c_str());
    _listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const mode_t previous = ::umask(0177);
    const int bound = ::bind(_listener, reinterpret_cast<sockaddr *>(&pendingAddress), sizeof pendingAddress);
    ::umask(previous);
    if (bound != 0 || ::chmod(pending.c_str(), 0600) != 0 || ::listen(_listener, 32) != 0
        || ::rename(pending.c_str(), _socketPath.c_str()) != 0)
        throw std::runtime_error(std::string("cannot listen: ") + std::strerror(errno));
}

namespace {

// The refusal is sent only after the peer's request has been taken off the socket (or a
// second has passed): closing with the request unread would reset the connection and
// the peer would lose the answer.
void refuseAfterRequest(int fd, const char *code)
{
    std::string line;
    (void)readLine(fd, line, Clock::now() + refusalTimeout);
    writeReply(fd, refusal(code));
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

} // namespace

void BrokerServer::serve(const std::atomic<bool> &stop)
{
    while (!stop) {
        pollfd waiter{_listener, POLLIN, 0};
        if (::poll(&waiter, 1, 200) <= 0)
            continue;
        const int fd = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors, say: the pending connection stays readable, so wait a
            // moment instead of spinning on it.
            if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        if (!samePeerUser(fd)) {
            std::cerr << "security-broker: refused a peer of another user\n";
            std::thread(refuseAfterRequest, fd, "peer_denied").detach();
            continue;
        }
        if (_active >= maxConnections && !evictSlowestReader()) {
            std::thread(refuseAfterRequest, fd, "busy").detach();
            continue;
        }
        {
            std::lock_guard guard(_readingLock);
            _reading[fd] = Reading{Clock::now(), false};
        }
        ++_active;
        std::thread([this, fd] { handle(fd); }).detach();
    }
}

// At the limit, the connection that has spent longest on its request line gives way to
// the newcomer: clients that dribble their requests cannot keep the others out, while
// requests already being answered and dispatches waiting for their "finish" are never
// cut. Shutting its reading side wakes its thread, which answers "busy".
bool BrokerServer::evictSlowestReader()
{
    std::lock_guard guard(_readingLock);
    auto slowest = _reading.end();
    for (auto it = _reading.begin(); it != _reading.end(); ++it) {
        if (!it->second.evicted && (slowest == _reading.end() || it->second.since < slowest->second.since))
            slowest = it;
    }
    if (slowest == _reading.end())
        return false;
    slowest->second.evicted = true;
    ::shutdown(slowest->first, SHUT_RD);
    return true;
}

bool BrokerServer::stopReading(int fd)
{
    std::lock_guard guard(_readingLock);
    const auto found = _reading.find(fd);
    if (found == _reading.end())
        return false;
    const bool evicted = found->second.evicted;
    _reading.erase(found);
    return evicted;
}

void BrokerServer::close()
{
    if (_listener >= 0) {
        ::close(_listener);
        ::unlink(_socketPath.c_str());
        _listener = -1;
    }
    // Let running exchanges end, then hold the state lock so that no write is cut short
    // while the process exits; exchanges still waiting for a "finish" simply end with it.
    for (int i = 0; i < 100 && _active > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    _lock.lock();
}

void BrokerServer::handle(int fd)
{
    try {
        exchange(fd);
    } catch (const std::exception &error) {
        std::cerr << "security-broker: exchange failed: " << error.what() << "\n";
        writeReply(fd, refusal("internal_error"));
    }
    // The entry goes before the descriptor closes, so an eviction never reaches a reused number.
    stopReading(fd);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    --_active;
}

void BrokerServer::exchange(int fd)
{
    // One deadline for the whole request line, not one per read.
    const auto deadline = Clock::now() + _requestTimeout;
    std::string line;
    const ReadResult read = readLine(fd, line, deadline);
    if (read == ReadResult::TooLong || read == ReadResult::TooLongEnded) {
        writeReply(fd, refusal("request_too_large"));
        if (read == ReadResult::TooLong)
            dropRestOfLine(fd, deadline);
        return;
    }
    if (stopReading(fd)) {
        writeReply(fd, refusal("busy"));
        return;
    }
    if (read == ReadResult::Closed || read == ReadResult::TimedOut)
        return;
    if (read == ReadResult::Extra) {
        writeReply(fd, refusal("framing"));
        return;
    }
    const auto request = parseRequest(line);
    if (!request) {
        writeReply(fd, refusal("bad_request"));
        return;
    }
    if ((*request).value("op", Json()) == "dispatch") {
        dispatch(fd, *request);
        return;
    }
    Json reply;
    {
        std::lock_guard guard(_lock);
        reply = _ops.answer(*request);
    }
    writeReply(fd, reply);
}

void BrokerServer::dispatch(int fd, const Json &request)
{
    std::string commandKey;
    Json admission;
    {
        std::lock_guard guard(_lock);
        admission = _ops.admit(request, commandKey);
    }
    if (!writeReply(fd, admission) || commandKey.empty()) {
        if (!commandKey.empty()) {
            std::lock_guard guard(_lock);
            _ops.abandon(commandKey);
        }
        return;
    }
    std::string line;
    const ReadResult read = readLine(fd, line, Clock::now() + finishTimeout);
    const auto finish = read == ReadResult::Line ? parseRequest(line) : std::nullopt;
    std::lock_guard guard(_lock);
    if (!finish) {
        // The client went away or spoke out of turn: the effect may or may not have run.
        _ops.abandon(commandKey);
        if (read != ReadResult::Closed && read != ReadResult::TimedOut)
            writeReply(fd, refusal("framing"));
        return;
    }
    writeReply(fd, _ops.finish(*finish, commandKey));
}

} // namespace broker
