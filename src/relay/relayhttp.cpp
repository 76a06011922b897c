#include "relay/relayhttp.h"

#include "common/failure.h"
#include "common/failurekinds.h"
#include "common/plainfailure.h"
#include "relay/relayfailure.h"
#include "relay/relaytrust.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QCoroNetworkReply>
#include <algorithm>
#include <exception>
#include <memory>

namespace tessary {

QNetworkAccessManager *RelayHttp::manager()
{
    // Made once and never destroyed: it must outlive every coroutine that awaits one of
    // its replies, and destroying it during the application's own teardown crashes Qt 6.4.
    static QNetworkAccessManager *shared = [] {
        auto *manager = new QNetworkAccessManager();
        manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
        return manager;
    }();
    return shared;
}

QNetworkRequest RelayHttp::request(const QUrl &url, const QString &token)
{
    QNetworkRequest request(url);
    // The trusted roots cost memory for as long as the program runs: read only for TLS.
    if (url.scheme() == QLatin1String("https"))
        request.setSslConfiguration(RelayTrust::configuration());
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    if (!token.isEmpty())
        request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    return request;
}

QString RelayHttp::timeoutText()
{
    return QStringLiteral("Сервер не ответил вовремя. Проверьте подключение и повторите.");
}

QString RelayHttp::tooLargeText()
{
    return QStringLiteral("Сервер прислал слишком большой ответ");
}

namespace {

// Qt's own inactivity limit backs up the stage timer below.
void applyTransferTimeout(QNetworkRequest &request, const RelayLimits &limits)
{
    const Millis longest = std::max({limits.connect, limits.send, limits.answer, limits.body});
    if (longest.count() > 0)
        request.setTransferTimeout(int(longest.count()));
}

HttpAnswer finishAnswer(QNetworkReply *reply, const ReplyWatch &watch, HttpAnswer answer)
{
    if (watch.timedOut())
        throw RelayTimeout(RelayHttp::timeoutText());
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) {
        throw RelayUnreachable(plainfailure::network(reply->error(), reply->url()));
    }
    answer.status = status.toInt();
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    answer.contentLength = length.isValid() ? length.toLongLong() : -1;
    return answer;
}

} // namespace

namespace {

// Ends a reply there and then. Qt then emits `finished`, which resumes the coroutine that
// awaits the reply and may end it, and with it the object that called this: the caller
// touches none of its own members afterwards.
void abortNow(QNetworkReply *reply)
{
    if (reply->isRunning())
        reply->abort();
}

// Reads a reply in steps of at most kReplyReadAhead: the network thread reads no further
// ahead than that, so what a reply holds in memory is what its reader took.
QNetworkReply *boundedReads(QNetworkReply *reply)
{
    reply->setReadBufferSize(kReplyReadAhead);
    return reply;
}

// Takes in the answer of one reply as it arrives, so that a faulty relay cannot fill the
// memory: an announced length or a body beyond the cap ends the reply at once, and not a
// byte more is taken in.
class CappedBody : public QObject
{
public:
    CappedBody(QNetworkReply *reply, qint64 largest)
        : _reply(reply)
        , _largest(largest)
    {
        connect(reply, &QNetworkReply::metaDataChanged, this, [this] {
            const QVariant length = _reply->header(QNetworkRequest::ContentLengthHeader);
            if (length.isValid() && length.toLongLong() > _largest)
                stop();
        });
        connect(reply, &QNetworkReply::readyRead, this, &CappedBody::take);
    }

    void take()
    {
        // An ended reply (a time limit aborted it) has nothing more to give.
        if (tooLarge || !_reply->isOpen())
            return;
        // One byte past the cap is enough to know.
        body += _reply->read(_largest + 1 - body.size());
        if (body.size() > _largest)
            stop();
    }

    QByteArray body;
    bool tooLarge = false;

private:
    void stop()
    {
        tooLarge = true;
        body = QByteArray();
        abortNow(_reply);
    }

    QNetworkReply *_reply;
    qint64 _largest;
};

} // namespace

QCoro::Task<HttpAnswer> RelayHttp::exchange(QNetworkRequest request, QByteArray verb, QByteArray body,
                                            RelayLimits limits)
{
    applyTransferTimeout(request, limits);
    QNetworkReply *reply = boundedReads(verb == "GET" || verb == "DELETE" ? manager()->sendCustomRequest(request, verb)
                                                                          : manager()->sendCustomRequest(request, verb, body));
    ReplyWatch watch(reply, limits);
    CappedBody capped(reply, limits.answerBytes);
    co_await reply;
    reply->deleteLater();
    capped.take();
    if (capped.tooLarge)
        throw FormatFailure(tooLargeText());
    HttpAnswer answer;
    answer.body = std::move(capped.body);
    co_return finishAnswer(reply, watch, answer);
}

namespace {

// Hands the answer of one streamed reply to the caller's head and sink callbacks; the
// first exception ends the reply at once and is kept for the awaiting coroutine.
class StreamPump : public QObject
{
public:
    StreamPump(QNetworkReply *reply, RelayHttp::Streaming streaming, HttpAnswer *answer)
        : _reply(reply)
        , _streaming(std::move(streaming))
        , _answer(answer)
    {
        connect(reply, &QNetworkReply::readyRead, this, &StreamPump::pump);
        if (_streaming.uploadProgress) {
            connect(reply, &QNetworkReply::uploadProgress, this, [this](qint64 sent, qint64 total) {
                if (sent > 0 && !error && !guarded([&] { _streaming.uploadProgress(sent, total); }))
                    abortNow(_reply);
            });
        }
    }

    void pump()
    {
        if (error)
            return;
        if (!_headSeen) {
            _headSeen = true;
            const QVariant status = _reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
            const QVariant length = _reply->header(QNetworkRequest::ContentLengthHeader);
            if (_streaming.head && status.isValid()
                && !guarded([&] { _streaming.head(status.toInt(), length.isValid() ? length.toLongLong() : -1); })) {
                abortNow(_reply);
                return;
            }
        }
        // Chunk by chunk: the sink decides after each one whether to go on.
        while (!error && _reply->isOpen() && _reply->bytesAvailable() > 0) {
            const QByteArray chunk = _reply->read(kReplyReadAhead);
            if (chunk.isEmpty())
                return;
            if (!_streaming.sink) {
                _answer->body += chunk;
            } else if (!guarded([&] { _streaming.sink(chunk); })) {
                abortNow(_reply);
                return;
            }
        }
    }

    std::exception_ptr error;

private:
    // Whether the action went through; its exception is kept otherwise.
    template<typename F>
    bool guarded(F &&action)
    {
        try {
            action();
            return true;
        } catch (...) {
            error = std::current_exception();
            return false;
        }
    }

    QNetworkReply *_reply;
    RelayHttp::Streaming _streaming;
    HttpAnswer *_answer;
    bool _headSeen = false;
};

} // namespace

QCoro::Task<HttpAnswer> RelayHttp::stream(QNetworkRequest request, QByteArray verb, RelayLimits limits,
                                          Streaming streaming)
{
    applyTransferTimeout(request, limits);
    QNetworkAccessManager *sender = streaming.manager ? streaming.manager : manager();
    QNetworkReply *reply = boundedReads(streaming.source ? sender->sendCustomRequest(request, verb, streaming.source)
                                                         : sender->sendCustomRequest(request, verb));
    ReplyWatch watch(reply, limits);
    HttpAnswer answer;
    StreamPump pump(reply, std::move(streaming), &answer);
    co_await reply;
    reply->deleteLater();
    if (!pump.error && reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())
        pump.pump();
    if (pump.error)
        std::rethrow_exception(pump.error);
    co_return finishAnswer(reply, watch, answer);
}

ReplyWatch::ReplyWatch(QNetworkReply *reply, RelayLimits limits)
    : _reply(reply)
    , _limits(limits)
{
    _timer.setSingleShot(true);
    connect(&_timer, &QTimer::timeout, this, &ReplyWatch::expire);
    connect(reply, &QNetworkReply::uploadProgress, this, [this](qint64 sent, qint64) {
        if (sent > 0 && _stage == Stage::Connect)
            enter(Stage::Send);
    });
    connect(reply, &QNetworkReply::requestSent, this, [this] {
        if (_stage == Stage::Connect || _stage == Stage::Send)
            enter(Stage::Answer);
    });
    connect(reply, &QNetworkReply::metaDataChanged, this, [this] {
        if (_stage != Stage::Body && _stage != Stage::Done)
            enter(Stage::Body);
    });
    connect(reply, &QNetworkReply::readyRead, this, [this] {
        if (_stage != Stage::Body)
            enter(Stage::Body);
        else if (_limits.bodyIsPause)
            enter(Stage::Body);
    });
    connect(reply, &QNetworkReply::finished, this, [this] {
        enter(Stage::Done);
        _deadline.stop();
    });
    enter(Stage::Connect);
    if (_limits.total.count() > 0) {
        _deadline.setSingleShot(true);
        connect(&_deadline, &QTimer::timeout, this, &ReplyWatch::expire);
        _deadline.start(_limits.total);
    }
}

void ReplyWatch::enter(Stage stage)
{
    _stage = stage;
    _timer.stop();
    Millis limit{0};
    switch (stage) {
    case Stage::Connect: limit = _limits.connect; break;
    case Stage::Send: limit = _limits.send; break;
    case Stage::Answer: limit = _limits.answer; break;
    case Stage::Body: limit = _limits.body; break;
    case Stage::Done: return;
    }
    if (limit.count() > 0)
        _timer.start(limit);
}

void ReplyWatch::expire()
{
    _timedOut = true;
    if (_reply && _reply->isRunning())
        _reply->abort();
}

} // namespace tessary
