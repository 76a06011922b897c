#pragma once

// A client of this computer's relay as the tests speak to it, over real HTTP(S) and
// WebSocket: plain requests with any body, a password sign-in with a device key of its
// own (the remembered sign-in's begin, the signed context and the sealed result), a
// renewal, and a host's channel.
#include "common/json.h"
#include "runsync.h"
#include "security/identityresult.h"
#include "security/signing.h"

#include <QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QWebSocket>
#include <gtest/gtest.h>
#include <memory>
#include <optional>

namespace tessary::test {

struct RelayAnswer
{
    int status = 0;
    Json body;
    QByteArray raw;
};

// A session as a sign-in seals it: its token, and the id of its device.
inline QString sessionToken(const Json &session)
{
    return jsonString(session, "token");
}

inline QString sessionDevice(const Json &session)
{
    return jsonString(session["device"], "id");
}

// A device's own Ed25519 key.
struct RelayDeviceKey
{
    std::string seed = signing::randomBytes(32);
    QString publicKey() const { return QString::fromStdString(signing::base64Encode(signing::publicKeyFromSeed(seed))); }
};

// A signed-in account of the relay's tests: its session, the key it signed in with, its device.
struct RelayAccount
{
    QString name;
    RelayDeviceKey key;
    Json session;
    QString token() const { return sessionToken(session); }
    QString device() const { return sessionDevice(session); }
};

class LocalRelayClient
{
public:
    explicit LocalRelayClient(QUrl base, QList<QSslCertificate> authority = {})
        : _base(std::move(base))
        , _authority(std::move(authority))
    {
    }

    QUrl base() const { return _base; }

    RelayAnswer raw(const QByteArray &method, const QString &path, const QByteArray &body, const QString &token = {},
                    QByteArray contentType = "application/json") const
    {
        return runSync(exchange(url(path), method, body, token, contentType, _authority), 60000);
    }
    RelayAnswer call(const QByteArray &method, const QString &path, const std::optional<Json> &body = std::nullopt,
                     const QString &token = {}) const
    {
        return raw(method, path, body ? compactJsonBytes(*body) : QByteArray(), token);
    }

    // One request on a connection of its own, closed once answered, never on one kept from
    // an earlier request: the relay sees a client's new connection. Status 0 (and what
    // went wrong in `raw`) when the connection ended unanswered.
    RelayAnswer fresh(const QByteArray &method, const QString &path, const QByteArray &body = {},
                      const QString &token = {}) const
    {
        QSslSocket socket;
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        if (!_authority.isEmpty())
            configuration.setCaCertificates(configuration.caCertificates() + _authority);
        socket.setSslConfiguration(configuration);
        QByteArray received;
        QObject::connect(&socket, &QSslSocket::readyRead, &socket, [&] { received += socket.readAll(); });
        socket.connectToHostEncrypted(_base.host(), quint16(_base.port()));
        QByteArray request = method + ' ' + url(path).path(QUrl::FullyEncoded).toLatin1() + " HTTP/1.1\r\nHost: "
            + _base.host().toLatin1() + "\r\nConnection: close\r\nContent-Type: application/json\r\n";
        if (!token.isEmpty())
            request += "Authorization: Bearer " + token.toUtf8() + "\r\n";
        request += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
        // Held until TLS is set up, then sent.
        socket.write(request);
        spinUntil([&] { return socket.state() == QAbstractSocket::UnconnectedState; }, 60000);
        received += socket.readAll();
        RelayAnswer answer;
        const qsizetype end = received.indexOf("\r\n\r\n");
        const QList<QByteArray> status = received.left(received.indexOf("\r\n")).split(' ');
        if (end < 0 || status.size() < 2 || !status[0].startsWith("HTTP/1.")) {
            answer.raw = socket.errorString().toUtf8() + ": " + received.left(200);
            return answer;
        }
        answer.status = status[1].toInt();
        answer.raw = received.mid(end + 4);
        answer.body = tryParseJson(answer.raw);
        return answer;
    }

    // A remembered sign-in's begin body for this key.
    static Json begin(const RelayDeviceKey &key, const QString &username, const QString &password, const QString &requestId,
                      const std::string &resultKey)
    {
        Json body = Json::object();
        body["username"] = toStd(username);
        body["password"] = toStd(password);
        body["request_id"] = toStd(requestId);
        body["public_key"] = toStd(key.publicKey());
        body["result_key_hash"] = signing::sha256Hex(resultKey);
        body["auth_secret"] = signing::base64UrlEncode(signing::randomBytes(24));
        body["device_name"] = "Рабочий";
        body["device_kind"] = "host";
        return body;
    }

    // Signs in with the password and the key: the session the relay sealed for the key
    // ("token", "refresh_token", "device", …), or none with `refused` set to the answer
    // that refused it.
    std::optional<Json> signIn(const QString &username, const QString &password, const RelayDeviceKey &key,
                               RelayAnswer *refused = nullptr) const
    {
        const std::string resultKey = signing::randomBytes(32);
        const QString requestId = QStringLiteral("remember-") + QString::fromStdString(signing::sha256Hex(signing::randomBytes(8))).left(24);
        return finish(QStringLiteral("/api/auth/remembered/login/begin"), begin(key, username, password, requestId, resultKey),
                      key, resultKey, {}, refused);
    }

    // Registers the account and signs it in from a device of the key: its session (an
    // empty object, the test failed, when either is refused).
    Json account(const QString &username, const QString &password, const RelayDeviceKey &key) const
    {
        const RelayAnswer registered = call("POST", "/api/register", Json{{"username", toStd(username)}, {"password", toStd(password)}});
        EXPECT_EQ(registered.status, 201) << username.toStdString() << ": " << registered.raw.toStdString();
        const std::optional<Json> session = signIn(username, password, key);
        EXPECT_TRUE(session) << username.toStdString();
        return session.value_or(Json::object());
    }

    // Renews a session with its refresh token, as a device does when its access ends.
    std::optional<Json> renew(const Json &session, const RelayDeviceKey &key, RelayAnswer *refused = nullptr) const
    {
        const std::string resultKey = signing::randomBytes(32);
        const QString requestId = QStringLiteral("remember-") + QString::fromStdString(signing::sha256Hex(signing::randomBytes(8))).left(24);
        Json body = begin(key, QString(), QString(), requestId, resultKey);
        body.erase("username");
        body.erase("password");
        body["auth_secret"] = session["refresh_token"];
        body["device_id"] = session["device"]["id"];
        return finish(QStringLiteral("/api/auth/remembered/refresh/begin"), body, key, resultKey, {}, refused);
    }

    // A host's channel that presented the token and was answered "ready"; frames it is
    // sent are kept in `frames`.
    struct Channel
    {
        std::unique_ptr<QWebSocket> socket = std::make_unique<QWebSocket>();
        std::vector<Json> frames;
        bool closed = false;
        int closeCode = 0;
        bool ready() const
        {
            return std::any_of(frames.begin(), frames.end(), [](const Json &frame) { return frame.value("type", Json()) == "ready"; });
        }
        void send(const Json &frame) { socket->sendTextMessage(QString::fromUtf8(compactJsonBytes(frame))); }
    };
    std::unique_ptr<Channel> channel(const QString &token) const
    {
        auto opened = std::make_unique<Channel>();
        Channel *raw = opened.get();
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        if (!_authority.isEmpty())
            configuration.setCaCertificates(configuration.caCertificates() + _authority);
        raw->socket->setSslConfiguration(configuration);
        QObject::connect(raw->socket.get(), &QWebSocket::textMessageReceived, raw->socket.get(),
                         [raw](const QString &text) { raw->frames.push_back(tryParseJson(text.toUtf8())); });
        QObject::connect(raw->socket.get(), &QWebSocket::disconnected, raw->socket.get(), [raw] {
            raw->closed = true;
            raw->closeCode = int(raw->socket->closeCode());
        });
        QObject::connect(raw->socket.get(), &QWebSocket::connected, raw->socket.get(),
                         [raw, token] { raw->socket->sendTextMessage(token); });
        QUrl url = _base.resolved(QUrl(QStringLiteral("bridge")));
        url.setScheme(url.scheme() == QLatin1String("https") ? QStringLiteral("wss") : QStringLiteral("ws"));
        raw->socket->open(url);
        spinUntil([raw] { return raw->ready() || raw->closed; }, 20000);
        return opened;
    }

private:
    QUrl url(const QString &path) const
    {
        return _base.resolved(QUrl(path.startsWith(QLatin1Char('/')) ? path.mid(1) : path));
    }

    std::optional<Json> finish(const QString &beginPath, const Json &body, const RelayDeviceKey &key,
                               const std::string &resultKey, const QString &bearer, RelayAnswer *refused) const
    {
        const RelayAnswer begun = call("POST", beginPath, body, bearer);
        if (begun.status != 200) {
            if (refused)
                *refused = begun;
            return std::nullopt;
        }
        Json proof = signing::signObject(key.seed, begun.body["context"]);
        Json done = Json::object();
        done["request_id"] = body["request_id"];
        done["auth_secret"] = body["auth_secret"];
        done["proof"] = proof;
        done["result_key"] = signing::base64UrlEncode(resultKey);
        const RelayAnswer finished = call("POST", QStringLiteral("/api/auth/remembered/finish"), done, bearer);
        if (finished.status != 200) {
            if (refused)
                *refused = finished;
            return std::nullopt;
        }
        const QString associated = jsonString(body, "request_id") + QLatin1Char('|') + jsonString(finished.body, "proof_hash");
        return decryptIdentityResult(jsonString(finished.body, "encrypted_result"),
                                     QString::fromStdString(signing::base64UrlEncode(resultKey)), associated);
    }

    static QCoro::Task<RelayAnswer> exchange(QUrl url, QByteArray method, QByteArray body, QString token,
                                             QByteArray contentType, QList<QSslCertificate> authority)
    {
        static QNetworkAccessManager *manager = new QNetworkAccessManager();
        QNetworkRequest request(url);
        request.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
        if (!authority.isEmpty()) {
            QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
            configuration.setCaCertificates(configuration.caCertificates() + authority);
            request.setSslConfiguration(configuration);
        }
        if (!token.isEmpty())
            request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
        QNetworkReply *reply = manager->sendCustomRequest(request, method, body);
        co_await reply;
        RelayAnswer answer;
        answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        answer.raw = reply->readAll();
        answer.body = tryParseJson(answer.raw);
        // No answer at all: what went wrong, for the test's message.
        if (answer.status == 0)
            answer.raw = reply->errorString().toUtf8();
        reply->deleteLater();
        co_return answer;
    }

    QUrl _base;
    QList<QSslCertificate> _authority;
};

} // namespace tessary::test
