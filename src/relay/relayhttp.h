#pragma once

#include <QByteArray>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <QCoroTask>
#include <chrono>
#include <functional>

class QIODevice;
class QNetworkAccessManager;
class QNetworkReply;

namespace tessary {

using Millis = std::chrono::milliseconds;

// The largest answer the relay has reason to send: a page of archived history (40
// messages within 6 MiB, its first message alone up to 7 MiB) or a conversation with its
// host's snapshot tail (the same bounds), with room for the relay's own escaping. Most
// routes hold far less (RelayRoutes).
inline constexpr qint64 kLargestRelayAnswer = 32 * 1024 * 1024;

// Limits of one exchange with the relay: time stage by stage (a zero limit means none),
// and the size of the answer taken in.
struct RelayLimits
{
    Millis connect{0};   // until the request has gone out (TCP and TLS included)
    Millis send{0};      // uploading the body
    Millis answer{0};    // from the sent request to the answer's head
    Millis body{0};      // reading the answer's body
    bool bodyIsPause = false;   // `body` limits the pause between two chunks, not the whole
    qint64 answerBytes = kLargestRelayAnswer;   // an answer announcing or bringing more is stopped
    // The whole exchange, whatever stage it is in (zero: none): a peer that keeps every
    // stage alive must still not keep the call for ever.
    Millis total{0};
};

// What the network thread reads ahead of us. Without a bound Qt reads a reply as fast as
// the peer sends, whether or not anybody takes the bytes, and floods the event loop with
// them, so that neither a cap nor a timer gets its turn.
inline constexpr qint64 kReplyReadAhead = 256 * 1024;

struct HttpAnswer
{
    int status = 0;
    QByteArray body;
    qint64 contentLength = -1;   // -1 when the answer named none
};

// The HTTP plumbing shared by the relay client and the file exchange: one network
// manager for the whole process (it must outlive every reply), TLS trust from the
// environment, no redirects (a bearer token must never follow one to another host).
class RelayHttp
{
public:
    static QNetworkAccessManager *manager();
    static QNetworkRequest request(const QUrl &url, const QString &token);

    // Sends the request and reads the whole answer. Network errors and time-outs throw
    // Failure; an answer that announces or brings more than `limits.answerBytes` is stopped
    // at once and throws FormatFailure (`tooLargeText`); an HTTP error status is an answer,
    // not a throw.
    static QCoro::Task<HttpAnswer> exchange(QNetworkRequest request, QByteArray verb, QByteArray body,
                                            RelayLimits limits);

    // The same, with the body streamed from `source` (owned by the caller, kept alive
    // until completion; may be null) and the answer handed over as it arrives: `head`
    // sees the status and announced length before any byte of the body, `sink` each
    // chunk; either may throw to stop the transfer at once. Without a sink the body is
    // collected into the answer.
    using Head = std::function<void(int status, qint64 contentLength)>;
    using Sink = std::function<void(const QByteArray &chunk)>;
    using Progress = std::function<void(qint64 done, qint64 total)>;
    struct Streaming
    {
        QIODevice *source = nullptr;
        Head head;
        Sink sink;
        Progress uploadProgress;
        // A manager of the caller's own (kept alive until completion), for a client that
        // must not share connections with the relay's; none: the shared one.
        QNetworkAccessManager *manager = nullptr;
    };
    static QCoro::Task<HttpAnswer> stream(QNetworkRequest request, QByteArray verb, RelayLimits limits,
                                          Streaming streaming);

    static QString timeoutText();
    static QString tooLargeText();

    static constexpr qint64 largestAnswer = kLargestRelayAnswer;
};

// Watches one reply and aborts it when a stage runs over its limit.
class ReplyWatch : public QObject
{
    Q_OBJECT
public:
    ReplyWatch(QNetworkReply *reply, RelayLimits limits);
    bool timedOut() const { return _timedOut; }

private:
    enum class Stage { Connect, Send, Answer, Body, Done };
    void enter(Stage stage);
    void expire();

    QPointer<QNetworkReply> _reply;
    RelayLimits _limits;
    QTimer _timer;
    QTimer _deadline;
    Stage _stage = Stage::Connect;
    bool _timedOut = false;
};

} // namespace tessary
