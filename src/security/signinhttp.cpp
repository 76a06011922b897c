/*
 * Performs one HTTP request per call and turns its outcome into either an answer with status and
 * body or a thrown failure. A request is built with its own TLS trust and time limit, and a
 * watcher beside the reply aborts it when sending takes too long or the body outgrows its limit.
 * Since such aborts look alike on the reply, the watcher's flags decide afterwards which failure
 * is reported.
 */
#include "security/signinhttp.h"

#include "common/failurekinds.h"
#include "common/plainfailure.h"

#include <QDir>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>
#include <QCoroNetworkReply>

namespace tessary {
namespace {

// Reads the environment anew for each request. Unset variables add nothing.
QList<QSslCertificate> extraAuthorities()
{
    QList<QSslCertificate> found;
    const QString file = qEnvironmentVariable("SSL_CERT_FILE");
    if (!file.isEmpty() && QFileInfo(file).isFile())
        found += QSslCertificate::fromPath(file, QSsl::Pem);
    const QString dirs = qEnvironmentVariable("SSL_CERT_DIR");
    // Empty parts are skipped because QDir takes an empty path as the current directory, whose
    // files would then be read as authorities.
    for (const QString &entry : dirs.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        for (const QFileInfo &info : QDir(entry).entryInfoList(QDir::Files | QDir::Readable))
            found += QSslCertificate::fromPath(info.absoluteFilePath(), QSsl::Pem);
    }
    return found;
}

QNetworkRequest makeRequest(const QUrl &url, const std::optional<QString> &bearer, int stageMs, bool withBody)
{
    QNetworkRequest request(url);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // Added to the default list, so the system's authorities keep counting.
    tls.addCaCertificates(extraAuthorities());
    request.setSslConfiguration(tls);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // "Connection: close" below belongs to HTTP/1.1 and has no place in HTTP/2.
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    // Runs out when no data moves for this long, and Qt then ends the reply with
    // OperationCanceledError.
    request.setTransferTimeout(stageMs);
    request.setRawHeader("Connection", "close");
    if (bearer)
        request.setRawHeader("Authorization", "Bearer " + bearer->toUtf8());
    if (withBody)
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    return request;
}

// Stops the reply when it has not gone out in time or when its body grows too long.
class ExchangeWatch : public QObject
{
public:
    ExchangeWatch(QNetworkReply *reply, const SignInHttp::Limits &limits)
        : _reply(reply)
        , _largest(limits.largestBody)
    {
        _connect.setSingleShot(true);
        connect(&_connect, &QTimer::timeout, this, [this] { stop(&_timedOut); });
        connect(reply, &QNetworkReply::requestSent, &_connect, &QTimer::stop);
        connect(reply, &QNetworkReply::readyRead, this, [this] {
            // Nothing reads the reply before it finishes, so the bytes available are the whole
            // body so far. With a limit of 65536, byte 65537 trips it.
            if (_reply->bytesAvailable() > _largest)
                stop(&_tooLarge);
        });
        _connect.start(limits.connectMs);
    }
    bool timedOut() const { return _timedOut; }
    bool tooLarge() const { return _tooLarge; }

private:
    void stop(bool *flag)
    {
        *flag = true;
        // Queued because abort() emits finished at once, which would resume the waiting coroutine
        // from inside this handler. With the reply as context, the call is dropped if the reply is
        // gone.
        QMetaObject::invokeMethod(_reply, &QNetworkReply::abort, Qt::QueuedConnection);
    }

    QNetworkReply *_reply;
    qint64 _largest;
    QTimer _connect;
    bool _timedOut = false;
    bool _tooLarge = false;
};

} // namespace

// Without the leading "/" the path is relative: "/login" on a base path "/tessary/" gives
// "/tessary/login", where keeping the slash would give "/login". The base must end in "/", or its
// last segment is replaced.
QUrl SignInHttp::resolve(const QUrl &base, const QString &path)
{
    QString relative = path;
    if (relative.startsWith(QLatin1Char('/')))
        relative.remove(0, 1);
    return base.resolved(QUrl(relative));
}

QCoro::Task<SignInHttp::Answer> SignInHttp::exchange(QUrl url, std::optional<Json> body,
                                                     std::optional<QString> bearer, Limits limits)
{
    // Its own manager for this one exchange, freed once the reply is done with.
    auto *manager = new QNetworkAccessManager();
    manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    const QNetworkRequest request = makeRequest(url, bearer, limits.stageMs, body.has_value());
    QNetworkReply *reply = body ? manager->post(request, compactJsonBytes(*body)) : manager->get(request);
    reply->setParent(manager);
    // Set up before the wait, while no signal of the reply has been delivered yet.
    ExchangeWatch watch(reply, limits);
    co_await reply;
    Answer answer;
    answer.body = reply->readAll();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const QNetworkReply::NetworkError error = reply->error();
    // Deletion waits for the event loop, so the reply, a child of the manager, can still be
    // queried below.
    manager->deleteLater();
    // Size comes first, since an abort for size also ends as OperationCanceledError and would
    // otherwise read as a time-out. The second test catches a long body that finished before the
    // queued abort ran.
    if (watch.tooLarge() || answer.body.size() > limits.largestBody)
        throw FormatFailure(limits.tooLarge);
    if (watch.timedOut() || reply->error() == QNetworkReply::OperationCanceledError)
        throw Failure(QStringLiteral("Сервер входа не ответил вовремя. Проверьте подключение и повторите."));
    // A transport error after the head (a connection closed inside the body) loses the
    // answer as surely as one before it.
    const bool transportError = reply->error() > QNetworkReply::NoError && reply->error() < QNetworkReply::ProxyConnectionRefusedError;
    // HTTP error statuses have higher error codes than this range, so a 404 has a valid status and
    // is returned as an answer.
    if (!status.isValid() || transportError)
        throw Failure(plainfailure::network(error, url));
    answer.status = status.toInt();
    co_return answer;
}

} // namespace tessary
