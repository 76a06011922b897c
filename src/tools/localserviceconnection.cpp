#include "tools/localserviceconnection.h"

#include "common/backgroundjson.h"
#include "common/failurekinds.h"
#include "common/statefile.h"
#include "relay/relayfailure.h"
#include "relay/relayhttp.h"

#include <QBuffer>
#include <QDir>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkRequest>
#include <QPointer>
#include <QUrl>
#include <memory>

namespace tessary {

namespace {

const Json &descriptorMember(const Json &descriptor, const char *key)
{
    static const Json absent;
    const auto found = descriptor.find(key);
    return found == descriptor.end() ? absent : *found;
}

bool isPort(const Json &port)
{
    // A number with a fraction (80.0 too), a text or anything else is no port.
    if (port.is_number_unsigned())
        return port.get<std::uint64_t>() >= 1 && port.get<std::uint64_t>() <= 65535;
    if (port.is_number_integer())
        return port.get<std::int64_t>() >= 1 && port.get<std::int64_t>() <= 65535;
    return false;
}

// The client of one call. Deleted later rather than at once: the call's last steps run
// inside its reply's own signal, and the manager takes its connections with it.
struct ManagerDisposal
{
    void operator()(QNetworkAccessManager *manager) const { manager->deleteLater(); }
};

QNetworkRequest serviceRequest(const LocalServiceConnection &descriptor, const QString &path,
                               const LocalServiceRules &rules)
{
    const QUrl url(QStringLiteral("http://127.0.0.1:%1").arg(descriptor.port) + path, QUrl::StrictMode);
    if (!path.startsWith(QLatin1Char('/')) || !url.isValid())
        throw PlatformFailure(rules.unreachableText);
    QNetworkRequest request(url);
    request.setRawHeader("Authorization", "Bearer " + descriptor.token.toUtf8());
    // The cap holds for the bytes on the wire, never for an unpacked archive.
    request.setRawHeader("Accept-Encoding", "identity");
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    return request;
}

} // namespace

LocalServiceConnection LocalServiceConnection::read(const QString &folder, const LocalServiceRules &rules)
{
    const QString path = QDir(folder).filePath(kDescriptorName);
    const QFileInfo info(path);
    if (!info.exists() || info.size() > kLargestDescriptor)
        throw FormatFailure(rules.missingText);
    std::optional<QByteArray> bytes;
    Json descriptor;
    try {
        // No link, nothing but a regular file, and the same limit while it is read.
        bytes = StateFile::read(path, rules.unreadableDescriptorText, kLargestDescriptor);
        if (bytes)
            descriptor = parseJsonObject(*bytes);
    } catch (const Failure &) {
        throw PlatformFailure(rules.unreadableDescriptorText);
    }
    if (!bytes)
        throw FormatFailure(rules.missingText);
    const Json &port = descriptorMember(descriptor, "port");
    const Json &token = descriptorMember(descriptor, "token");
    if (!isPort(port) || !token.is_string())
        throw FormatFailure(rules.badDescriptorText);
    LocalServiceConnection connection;
    connection.port = int(port.get<std::int64_t>());
    connection.token = fromStd(token.get<std::string>());
    return connection;
}

QCoro::Task<Json> LocalServiceConnection::call(QString folder, LocalServiceRules rules, QByteArray method, QString path,
                                               LocalServiceBody body)
{
    const LocalServiceConnection descriptor = read(folder, rules);
    QNetworkRequest request = serviceRequest(descriptor, path, rules);

    QByteArray payload;
    const bool hasBody = body.bytes || body.value;
    if (body.bytes) {
        payload = *body.bytes;
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/octet-stream"));
    } else if (body.value) {
        payload = compactJsonBytes(*body.value);
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json; charset=utf-8"));
    }
    std::unique_ptr<QNetworkAccessManager, ManagerDisposal> manager(new QNetworkAccessManager());
    // The body lives as long as the client: its reply may still hold it after the call.
    auto *source = new QBuffer(manager.get());
    source->setData(payload);
    source->open(QIODevice::ReadOnly);
    // Loopback only: a proxy named in the environment must never see the token.
    manager->setProxy(QNetworkProxy::NoProxy);
    manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);

    RelayLimits limits;
    limits.connect = rules.connectLimit;
    limits.send = rules.headLimit;
    limits.answer = rules.headLimit;
    limits.body = rules.bodyLimit;
    limits.total = rules.connectLimit + rules.headLimit + rules.bodyLimit;

    QByteArray received;
    const qint64 cap = rules.bodyCap;
    const QString tooLarge = rules.tooLargeText;
    RelayHttp::Streaming streaming;
    streaming.manager = manager.get();
    streaming.source = hasBody ? source : nullptr;
    streaming.head = [cap, tooLarge](int, qint64 announced) {
        if (announced > cap)
            throw FormatFailure(tooLarge);
    };
    // A body of exactly the cap is taken; one byte more stops the transfer at once.
    streaming.sink = [&received, cap, tooLarge](const QByteArray &chunk) {
        received += chunk;
        if (received.size() > cap)
            throw FormatFailure(tooLarge);
    };

    HttpAnswer answer;
    try {
        answer = co_await RelayHttp::stream(request, method, limits, streaming);
    } catch (const RelayTimeout &) {
        throw PlatformFailure(rules.timeoutText);
    } catch (const RelayUnreachable &) {
        throw PlatformFailure(rules.unreachableText);
    }
    // The body is read before the status counts: an answer that is not a JSON object
    // fails as such whatever its status. A large one is read off the window's thread.
    QCoro::Task<Json> parsing = parseJsonInBackground(std::move(received));
    Json object = co_await parsing;
    if (!object.is_object())
        throw PlatformFailure(rules.badAnswerText);
    if (answer.status != 200)
        throw FormatFailure(rules.errorText(jsonMember(object, "error")));
    co_return object;
}

} // namespace tessary
