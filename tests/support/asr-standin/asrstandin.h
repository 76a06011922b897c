#pragma once

#include "common/json.h"
#include "relay-standin/standinrequest.h"

#include <QAbstractHttpServer>
#include <QHttpServerResponder>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <memory>
#include <vector>

namespace tessary::test {

// Our stand-in for the speech-recognition service on this computer: a real HTTP server on
// 127.0.0.1 with an ephemeral port. It answers "health" and "transcribe" under any path,
// checks the bearer token, and answers as its configuration says, read afresh at every
// request (from a file, when one is given, so another process can change it):
//   {"token": "…",                              the expected bearer token (none: any)
//    "health": {"status": 200, "body": {"ok": true, "local": true}},
//    "transcribe": {"status": 200, "body": {"text": "…"}, "delay_ms": 0, "stall": false,
//                   "raw": "…",                  "raw": a body that is not JSON
//                   "hold_until": "<file>"}}     the answer waits until this file exists
// ("health" takes the same keys).
// A test that looks at what its program shows while recognition runs holds the answer
// (hold(), or "hold_until" from another process) and lets it go once it has looked.
// Every request is kept, and, with a log file, written there as one JSON line:
//   {"method", "path", "content_type", "authorization", "length", "sha256"}
class AsrStandin : public QAbstractHttpServer
{
    Q_OBJECT
public:
    explicit AsrStandin(QObject *parent = nullptr);
    ~AsrStandin() override;

    quint16 start();
    quint16 port() const { return _port; }
    // "http://127.0.0.1:<port>/"
    QUrl base() const;

    void setConfig(const Json &config) { _config = config; }
    void setConfigFile(const QString &path) { _configFile = path; }
    void setLogFile(const QString &path) { _logFile = path; }
    // The answer of "transcribe": a text, or a status with its body.
    void answerText(const QString &text);
    void answer(int status, const Json &body);
    // Answers of "transcribe" wait from now until release().
    void hold() { _holding = true; }
    void release();
    // How many answers of "transcribe" have gone out.
    int transcribeAnswers() const { return _transcribeAnswers; }

    const std::vector<StandinRequest> &requests() const { return _requests; }
    std::vector<StandinRequest> transcribeRequests() const;
    static Json record(const StandinRequest &request);

protected:
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override;
    void missingHandler(const QHttpServerRequest &request, QTcpSocket *socket) override;

private:
    Json config() const;
    void reply(QHttpServerResponder &responder, int status, const QByteArray &body);
    void sendAnswer(QHttpServerResponder *responder, const QPointer<QTcpSocket> &socket, int status,
                    const QByteArray &body, bool transcribe);
    void releaseHeld();

    // An answer waiting for release() or for its file.
    struct Held
    {
        QHttpServerResponder *responder;
        QPointer<QTcpSocket> socket;
        int status;
        QByteArray body;
        QString gate;
        bool transcribe;
    };

    quint16 _port = 0;
    Json _config = Json::object();
    QString _configFile;
    QString _logFile;
    std::vector<StandinRequest> _requests;
    std::vector<std::unique_ptr<QHttpServerResponder>> _held;
    std::vector<Held> _waiting;
    QTimer _gateWatch;
    bool _holding = false;
    int _transcribeAnswers = 0;
};

} // namespace tessary::test
