/*
 * Talks to a speech recognition service over HTTP: finds its address and key from the environment,
 * asks after its health and sends it recordings. Both exchanges build their request the same way
 * and collect the answer through a size-capped sink. healthy() reads the key itself and turns any
 * failure into false, while transcribe() takes the key from its caller, throws on failure and
 * leaves the HTTP status to be judged by the caller.
 */
#include "relay/localasr.h"

#include "common/failure.h"
#include "common/json.h"

#include <QFile>
#include <QNetworkRequest>

namespace tessary {
namespace {

const char *const kUrlVariable = "TESSARY_ASR_URL";
const char *const kTokenVariable = "TESSARY_ASR_TOKEN_FILE";
constexpr qint64 kLargestToken = 64 * 1024;

QNetworkRequest asrRequest(const QUrl &url)
{
    QNetworkRequest request(url);
    // Redirects are not followed, so the key and the recording go to the address asked for and
    // nowhere else.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    return request;
}

// Collects an answer body up to the cap; a longer one stops the exchange.
RelayHttp::Sink cappedSink(QByteArray *body)
{
    return [body](const QByteArray &chunk) {
        // Checked before appending, so the body never grows past the cap; one of exactly the cap's
        // size still passes.
        if (body->size() + chunk.size() > LocalAsr::largestAnswer)
            throw Failure(QStringLiteral("Служба распознавания прислала слишком большой ответ"));
        body->append(chunk);
    };
}

} // namespace

QUrl LocalAsr::base()
{
    // A variable that is set but empty still wins over the default: the address is then empty, and
    // isLocal() refuses it.
    if (qEnvironmentVariableIsSet(kUrlVariable))
        return QUrl(qEnvironmentVariable(kUrlVariable));
    return QUrl(QStringLiteral("http://127.0.0.1:18741/"));
}

bool LocalAsr::isLocal(const QUrl &base)
{
    const QString host = base.host();
    return base.isValid() && base.scheme() == QLatin1String("http")
           && (host == QLatin1String("127.0.0.1") || host == QLatin1String("localhost"));
}

bool LocalAsr::tokenConfigured()
{
    return qEnvironmentVariableIsSet(kTokenVariable);
}

QString LocalAsr::token()
{
    QFile file(qEnvironmentVariable(kTokenVariable));
    const QString unreadable = QStringLiteral("Не удалось прочитать ключ локального распознавания");
    if (!file.open(QIODevice::ReadOnly))
        throw Failure(unreadable);
    // One byte over the limit is requested, so a file of exactly 65536 bytes passes and a longer
    // one is noticed without reading it whole. An unset variable gives an empty file name, which
    // already fails to open.
    const QByteArray text = file.read(kLargestToken + 1);
    if (text.size() > kLargestToken)
        throw Failure(unreadable);
    return QString::fromUtf8(text).trimmed();
}

QUrl LocalAsr::address(const QString &relative)
{
    // The base needs its final slash to keep its path: "health" against /asr/ gives /asr/health,
    // but against /asr it gives /health.
    return base().resolved(QUrl(relative));
}

QCoro::Task<bool> LocalAsr::healthy()
{
    try {
        const RelayLimits limits{Millis(2000), Millis(0), Millis(3000), Millis(3000), false};
        QByteArray body;
        RelayHttp::Streaming streaming;
        streaming.sink = cappedSink(&body);
        QNetworkRequest request = asrRequest(address(QStringLiteral("health")));
        request.setRawHeader("Authorization", "Bearer " + token().toUtf8());
        const HttpAnswer answer = co_await RelayHttp::stream(request, QByteArrayLiteral("GET"), limits, streaming);
        if (answer.status != 200)
            co_return false;
        const Json health = parseJsonObject(body);
        // A status of 200 is not enough: the service must also report itself as ok and as local.
        co_return jsonIsTrue(health, "ok") && jsonIsTrue(health, "local");
    } catch (...) {
        co_return false;
    }
}

QCoro::Task<HttpAnswer> LocalAsr::transcribe(QString file, QByteArray type, QString token, Millis answer)
{
    QFile source(file);
    if (!source.open(QIODevice::ReadOnly))
        throw Failure(QStringLiteral("Не удалось прочитать запись"));
    QNetworkRequest request = asrRequest(address(QStringLiteral("transcribe")));
    request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    request.setHeader(QNetworkRequest::ContentTypeHeader, type);
    // The body is streamed from the file, so its length is stated up front.
    request.setHeader(QNetworkRequest::ContentLengthHeader, source.size());
    const RelayLimits limits{Millis(5000), Millis(0), answer, Millis(60000), true};
    QByteArray body;
    RelayHttp::Streaming streaming;
    streaming.source = &source;
    streaming.sink = cappedSink(&body);
    HttpAnswer result = co_await RelayHttp::stream(request, QByteArrayLiteral("POST"), limits, streaming);
    // The sink collected the body, so it is put into the result here.
    result.body = body;
    co_return result;
}

// Decides by the first 12 bytes, not by the file name. In a WAV file, bytes 0-3 are RIFF, 4-7 a
// size and 8-11 WAVE. An unreadable, short or unknown file falls through to audio/mp4.
QByteArray LocalAsr::audioType(const QString &file)
{
    QFile source(file);
    const QByteArray head = source.open(QIODevice::ReadOnly) ? source.read(12) : QByteArray();
    if (head.startsWith("RIFF") && head.mid(8, 4) == "WAVE")
        return QByteArrayLiteral("audio/wav");
    if (head.startsWith("OggS"))
        return QByteArrayLiteral("audio/ogg");
    if (head.startsWith("fLaC"))
        return QByteArrayLiteral("audio/flac");
    if (head.startsWith("\x1A\x45\xDF\xA3"))
        return QByteArrayLiteral("audio/webm");
    // MP3 data starts with an ID3 tag or with a frame whose first 11 bits are set: for FF FB, FB &
    // E0 is E0. The casts matter where char is signed, since FF would then compare as -1.
    if (head.startsWith("ID3") || (head.size() >= 2 && uchar(head[0]) == 0xFF && (uchar(head[1]) & 0xE0) == 0xE0))
        return QByteArrayLiteral("audio/mpeg");
    return QByteArrayLiteral("audio/mp4");
}

} // namespace tessary
