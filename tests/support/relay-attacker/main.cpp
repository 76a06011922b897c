// relay-attacker: loads this computer's relay on 127.0.0.1:<port> as whoever runs it, in
// one of these ways, until its standard input closes (or, for "pipeline", until every
// request was answered), and prints one JSON line of what came of it.
//
//   relay-attacker trickle <port> <connections> <method> <path> <token> <bytes>
//       announces a body of <bytes> on each connection and sends a byte of it every 2 s;
//       prints {"held": <connections whose body is still being read>, "refused": <503s>}
//       once every connection was answered or holds, then again at the end.
//   relay-attacker openings <port> <count>
//       keeps <count> WebSocket openings to "bridge" that never name a session (one that is
//       closed is opened again); prints {"opened": <openings made>, "closed": <closed by the relay>}.
//   relay-attacker pipeline <port> <connections> <count> <method> <path> <tokens> <body>
//       sends <count> requests, pipelined on <connections> connections. <path>, <tokens> and
//       <body> may each be several, one a line, taken in turn by the request's number n;
//       "{n}" in a path or body is n, a body "@<bytes>" that many bytes of "x", a body
//       "<<file>" the file's text (bodies larger than an argument may be). A connection
//       the relay closes before a request was sent on it is opened again. Prints
//       {"statuses": {"<status>": <count>}} (0: never answered), with "reopened": <count>
//       when some were and "unset": <connections never set up> when stopped with some.
//   relay-attacker flood <port> <connections> <count> <method> <path> <tokens> <body>
//       as "pipeline", and a connection the relay closes after requests were sent on it is
//       opened again too, what it left unanswered sent again on the new one: the load
//       goes on until every request was answered or it is stopped.
//   relay-attacker closing <port> <count> <method> <path> <body>
//       each request on a connection of its own that closes as soon as it is sent, a
//       quarter of a second apart; prints {"sent": <count>} once all were.
//   relay-attacker unread <port> <connections> <count> <path> <token>
//       pipelines <count> GETs of <path> on each connection and never reads an answer;
//       prints {"sent": <requests>} once all were handed to the system.
//   relay-attacker views <port> <bytes> <tokens>
//       opens a host channel with each token (one a line) and sends on it a snapshot of
//       <bytes> whose projects are followed by "[{},{},…]", again every second; prints
//       {"ready": <channels greeted>, "sent": <snapshots sent>} once every channel was
//       greeted or closed, then again at the end.
//   relay-attacker steady <port> <connections> <method> <path> <tokens> <body>
//       keeps four requests (as "pipeline" makes them) outstanding on each of <connections>
//       connections (one the relay closes made again) until stopped; prints {"answered": <n>} once as many answers came as
//       there are connections, and at the end {"statuses": …, "times": [<when each answer came, in
//       microseconds of the system's monotonic clock>]}.
//   relay-attacker handshakes <port> <parallel>
//       keeps <parallel> TLS connections being set up, each closed as soon as its
//       handshake is done and made again; prints {"handshakes": <n>} once a hundred were
//       done, and at the end the same with "times" (as "steady").
//   relay-attacker channels <port> <count> <tokens>
//       keeps <count> host channels open, each named with the next of <tokens> (one a
//       line) and opened again once closed; prints {"ready": <channels greeted>, "closed":
//       <closed by the relay>} once all were answered, then again at the end.
//   relay-attacker transfers <port> <connections> <token> <host> <bytes>
//       on each connection announces a transfer of <bytes> to <host>, uploads it and
//       deletes it, again and again until stopped; prints {"uploaded": <uploads taken>} once
//       as many uploads were answered as there are connections, and at the end the same
//       with "statuses".
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QSslSocket>
#include <QTimer>
#include <QWebSocket>
#include <chrono>
#include <cstdio>
#include <algorithm>
#include <functional>
#include <unistd.h>
#include <utility>
#include <deque>
#include <map>
#include <memory>
#include <vector>

namespace {

quint16 port = 0;

void print(const QJsonObject &object)
{
    std::printf("%s\n", QJsonDocument(object).toJson(QJsonDocument::Compact).constData());
    std::fflush(stdout);
}

QSslSocket *connectTls(QObject *parent)
{
    auto *socket = new QSslSocket(parent);
    socket->setPeerVerifyMode(QSslSocket::VerifyNone);
    socket->connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
    return socket;
}

QByteArray head(const QByteArray &method, const QByteArray &path, const QByteArray &token, qint64 length)
{
    QByteArray text = method + ' ' + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
    if (!token.isEmpty())
        text += "Authorization: Bearer " + token + "\r\n";
    text += "Content-Length: " + QByteArray::number(length) + "\r\n\r\n";
    return text;
}

// The n-th of the lines given (in turn), with "{n}" made n.
QByteArray numbered(const QByteArray &given, int n)
{
    const QList<QByteArray> all = given.split('\n');
    QByteArray text = all[n % all.size()];
    return text.replace("{n}", QByteArray::number(n));
}

QByteArray body(const QByteArray &given, int n)
{
    if (given.startsWith('@'))
        return QByteArray(given.mid(1).toLongLong(), 'x');
    if (given.startsWith('<')) {
        QFile file(QString::fromUtf8(given.mid(1)));
        return file.open(QIODevice::ReadOnly) ? numbered(file.readAll(), n) : QByteArray();
    }
    return numbered(given, n);
}

// The answers on a connection, read one after another: their statuses.
class Answers
{
public:
    // Statuses of the whole answers in `buffer`, taken out of it (their bodies into
    // `bodies`, when given).
    std::vector<int> take(QByteArray &buffer, std::vector<QByteArray> *bodies = nullptr)
    {
        std::vector<int> statuses;
        for (;;) {
            const qsizetype end = buffer.indexOf("\r\n\r\n");
            if (end < 0)
                return statuses;
            const QByteArray headText = buffer.left(end);
            qint64 length = 0;
            for (const QByteArray &line : headText.split('\n')) {
                if (line.toLower().startsWith("content-length:"))
                    length = line.mid(15).trimmed().toLongLong();
            }
            if (buffer.size() < end + 4 + length)
                return statuses;
            statuses.push_back(headText.mid(9, 3).toInt());
            if (bodies)
                bodies->push_back(buffer.mid(end + 4, length));
            buffer.remove(0, end + 4 + length);
        }
    }
};

void trickle(const QStringList &args)
{
    const int connections = args[3].toInt();
    const QByteArray request = head(args[4].toLatin1(), args[5].toLatin1(), args[6].toLatin1(), args[7].toLongLong());
    auto *refused = new int(0);
    auto *answered = new int(0);
    auto *sockets = new std::vector<QSslSocket *>();
    for (int i = 0; i < connections; ++i) {
        QSslSocket *socket = connectTls(qApp);
        sockets->push_back(socket);
        QObject::connect(socket, &QSslSocket::encrypted, socket, [socket, request] { socket->write(request + "x"); });
        QObject::connect(socket, &QSslSocket::readyRead, socket, [socket, refused, answered] {
            const QByteArray said = socket->readAll();
            ++*answered;
            if (said.startsWith("HTTP/1.1 503"))
                ++*refused;
        });
    }
    auto *drip = new QTimer(qApp);
    QObject::connect(drip, &QTimer::timeout, qApp, [sockets] {
        for (QSslSocket *socket : *sockets) {
            if (socket->state() == QAbstractSocket::ConnectedState && socket->isEncrypted())
                socket->write("x");
        }
    });
    drip->start(2000);
    const auto report = [sockets, refused] {
        int held = 0;
        for (QSslSocket *socket : *sockets)
            held += socket->state() == QAbstractSocket::ConnectedState && socket->isEncrypted() ? 1 : 0;
        print(QJsonObject{{QStringLiteral("held"), held - *refused}, {QStringLiteral("refused"), *refused}});
    };
    // Once every connection had its chance to be refused: what it holds.
    QTimer::singleShot(3000, qApp, report);
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, qApp, report);
}

void openings(const QStringList &args)
{
    const int count = args[3].toInt();
    auto *opened = new int(0);
    auto *closed = new int(0);
    const QUrl url(QStringLiteral("wss://127.0.0.1:%1/tessary/bridge").arg(port));
    std::function<void()> *open = new std::function<void()>();
    *open = [url, opened, closed, open] {
        auto *socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, qApp);
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
        socket->setSslConfiguration(configuration);
        QObject::connect(socket, &QWebSocket::connected, socket, [opened] { ++*opened; });
        QObject::connect(socket, &QWebSocket::disconnected, socket, [socket, closed, open] {
            ++*closed;
            socket->deleteLater();
            // Opened again a moment later, as a loop of openings would.
            QTimer::singleShot(50, qApp, *open);
        });
        socket->open(url);
    };
    for (int i = 0; i < count; ++i)
        (*open)();
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, qApp, [opened, closed] {
        print(QJsonObject{{QStringLiteral("opened"), *opened}, {QStringLiteral("closed"), *closed}});
    });
    QTimer::singleShot(3000, qApp, [opened, closed] {
        print(QJsonObject{{QStringLiteral("opened"), *opened}, {QStringLiteral("closed"), *closed}});
    });
}

// The requests one of "pipeline"'s connections sends, on that connection or, when the relay
// closed it before it was set up, on the one opened in its place.
struct Lane
{
    std::deque<int> numbers;   // not yet written
    int expected = 0;          // not yet answered
    bool open = false;         // a connection of its own stands
    bool encrypted = false;    // and it was set up
};

void pipeline(const QStringList &args, bool again)
{
    const int connections = std::max(1, args[3].toInt());
    const int count = args[4].toInt();
    const QByteArray method = args[5].toLatin1();
    const QByteArray path = args[6].toLatin1();
    const QByteArray tokens = args[7].toLatin1();
    const QByteArray given = args[8].toUtf8();
    auto *statuses = new std::map<int, int>();
    auto *left = new int(count);
    auto *reopened = new int(0);
    auto *unset = new int(0);
    auto *quitting = new bool(false);
    const auto finish = [statuses, reopened, unset] {
        QJsonObject counts;
        for (const auto &[status, times] : *statuses)
            counts.insert(QString::number(status), times);
        QJsonObject said{{QStringLiteral("statuses"), counts}};
        if (*reopened > 0)
            said.insert(QStringLiteral("reopened"), *reopened);
        if (*unset > 0)
            said.insert(QStringLiteral("unset"), *unset);
        print(said);
        qApp->quit();
    };
    if (count <= 0) {
        QTimer::singleShot(0, qApp, finish);
        return;
    }
    // What a lane's closed connection never answered counts as status 0.
    const auto unanswered = [=](Lane &lane) {
        if (lane.expected <= 0)
            return;
        (*statuses)[0] += lane.expected;
        *left -= lane.expected;
        lane.expected = 0;
        if (*left <= 0)
            finish();
    };
    auto *open = new std::function<void(std::shared_ptr<Lane>)>();
    *open = [=](std::shared_ptr<Lane> lane) {
        // The lane's requests, made and written a few megabytes ahead of what the relay has
        // taken, so that large bodies never stall the loop that sends them.
        QSslSocket *socket = connectTls(qApp);
        lane->open = true;
        lane->encrypted = false;
        auto buffer = std::make_shared<QByteArray>();
        auto answers = std::make_shared<Answers>();
        // The requests written on this connection and not yet answered, in order.
        auto written = std::make_shared<std::deque<int>>();
        auto wrote = std::make_shared<bool>(false);
        auto ended = std::make_shared<bool>(false);
        const auto feed = [=] {
            while (!lane->numbers.empty() && socket->isEncrypted()
                   && socket->encryptedBytesToWrite() + socket->bytesToWrite() < 4 * 1024 * 1024) {
                const int n = lane->numbers.front();
                lane->numbers.pop_front();
                const QByteArray content = body(given, n);
                socket->write(head(method, numbered(path, n), numbered(tokens, n), content.size()) + content);
                written->push_back(n);
                *wrote = true;
            }
        };
        QObject::connect(socket, &QSslSocket::encrypted, socket, [=] { lane->encrypted = true; });
        QObject::connect(socket, &QSslSocket::encrypted, socket, feed);
        QObject::connect(socket, &QSslSocket::encryptedBytesWritten, socket, feed);
        QObject::connect(socket, &QSslSocket::readyRead, socket, [=] {
            *buffer += socket->readAll();
            for (const int status : answers->take(*buffer)) {
                if (!written->empty())
                    written->pop_front();
                ++(*statuses)[status];
                --lane->expected;
                if (--*left == 0)
                    finish();
            }
        });
        // A connection the relay closed before any of the lane's requests was sent on it (one
        // that waited past its user's share, say) is opened again, as any client would: its
        // requests were never made, and counting them unanswered would have the whole lane's
        // load end before it began. A flood also opens again one the relay closed after it
        // (one whose handshake the relay gave up while this end already wrote, or one
        // answered that the relay is busy) and sends what it left unanswered on the new one.
        const auto closed = [=] {
            if (std::exchange(*ended, true))
                return;
            lane->open = false;
            socket->deleteLater();
            if (*quitting || (*wrote && !again)) {
                unanswered(*lane);
                return;
            }
            lane->numbers.insert(lane->numbers.begin(), written->begin(), written->end());
            ++*reopened;
            QTimer::singleShot(50, qApp, [=] { (*open)(lane); });
        };
        QObject::connect(socket, &QSslSocket::disconnected, socket, closed);
        QObject::connect(socket, &QAbstractSocket::errorOccurred, socket, [=](QAbstractSocket::SocketError) {
            if (socket->state() == QAbstractSocket::UnconnectedState)
                closed();
        });
    };
    auto *lanes = new std::vector<std::shared_ptr<Lane>>();
    for (int c = 0; c < connections; ++c) {
        auto lane = std::make_shared<Lane>();
        for (int n = c; n < count; n += connections)
            lane->numbers.push_back(n);
        lane->expected = int(lane->numbers.size());
        if (lane->expected == 0)
            continue;
        lanes->push_back(lane);
        (*open)(lane);
    }
    // Stopped: what is not answered by now never is, whether its connection stands, was never
    // set up (counted as "unset": one still being connected or set up says nothing when it
    // ends) or is about to be opened again.
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, qApp, [=] {
        *quitting = true;
        for (const std::shared_ptr<Lane> &lane : *lanes) {
            *unset += lane->expected > 0 && !lane->encrypted ? 1 : 0;
            unanswered(*lane);
        }
    });
}

void pipelineOnce(const QStringList &args)
{
    pipeline(args, false);
}

void flood(const QStringList &args)
{
    pipeline(args, true);
}

qint64 now()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

QJsonArray timesOf(const std::vector<qint64> &times)
{
    QJsonArray all;
    for (const qint64 each : times)
        all.append(double(each));
    return all;
}

void steady(const QStringList &args)
{
    const int connections = std::max(1, args[3].toInt());
    const QByteArray method = args[4].toLatin1();
    const QByteArray path = args[5].toLatin1();
    const QByteArray tokens = args[6].toLatin1();
    const QByteArray given = args[7].toUtf8();
    constexpr int kOutstanding = 4;
    auto *statuses = new std::map<int, int>();
    auto *times = new std::vector<qint64>();
    auto *told = new bool(false);
    auto *next = new int(0);
    // A connection the relay closes (one that waited too long for its turn) is made again.
    auto *open = new std::function<void()>();
    *open = [=] {
        QSslSocket *socket = connectTls(qApp);
        auto buffer = std::make_shared<QByteArray>();
        auto answers = std::make_shared<Answers>();
        auto outstanding = std::make_shared<int>(0);
        const auto send = [=] {
            while (*outstanding < kOutstanding && socket->isEncrypted()) {
                const int n = (*next)++;
                const QByteArray content = body(given, n);
                socket->write(head(method, numbered(path, n), numbered(tokens, n), content.size()) + content);
                ++*outstanding;
            }
        };
        QObject::connect(socket, &QSslSocket::encrypted, socket, send);
        QObject::connect(socket, &QSslSocket::readyRead, socket, [=] {
            *buffer += socket->readAll();
            for (const int status : answers->take(*buffer)) {
                times->push_back(now());
                ++(*statuses)[status];
                --*outstanding;
            }
            send();
            if (!*told && int(times->size()) >= connections) {
                *told = true;
                print(QJsonObject{{QStringLiteral("answered"), int(times->size())}});
            }
        });
        QObject::connect(socket, &QSslSocket::disconnected, socket, [socket, open] {
            socket->deleteLater();
            QTimer::singleShot(50, qApp, *open);
        });
    };
    for (int c = 0; c < connections; ++c)
        (*open)();
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, qApp, [statuses, times] {
        QJsonObject counts;
        for (const auto &[status, count] : *statuses)
            counts.insert(QString::number(status), count);
        print(QJsonObject{{QStringLiteral("statuses"), counts}, {QStringLiteral("times"), timesOf(*times)}});
    });
}

void handshakes(const QStringList &args)
{
    const int parallel = args[3].toInt();
    auto *times = new std::vector<qint64>();
    std::function<void()> *open = new std::function<void()>();
    *open = [times, open] {
        QSslSocket *socket = connectTls(qApp);
        QObject::connect(socket, &QSslSocket::encrypted, socket, [socket, times] {
            times->push_back(now());
            if (times->size() == 100)
                print(QJsonObject{{QStringLiteral("handshakes"), 100}});
            socket->abort();
        });
        QObject::connect(socket, &QSslSocket::disconnected, socket, [socket, open] {
            socket->deleteLater();
            QTimer::singleShot(0, qApp, *open);
        });
        QObject::connect(socket, &QAbstractSocket::errorOccurred, socket, [socket, open](QAbstractSocket::SocketError) {
            if (socket->state() == QAbstractSocket::UnconnectedState) {
                socket->deleteLater();
                QTimer::singleShot(50, qApp, *open);
            }
        });
    };
    for (int i = 0; i < parallel; ++i)
        (*open)();
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, qApp, [times] {
        print(QJsonObject{{QStringLiteral("handshakes"), int(times->size())}, {QStringLiteral("times"), timesOf(*times)}});
    });
}

void channels(const QStringList &args)
{
    const int count = args[3].toInt();
    const QList<QByteArray> tokens = args[4].toLatin1().split('\n');
    auto *ready = new int(0);
    auto *closed = new int(0);
    auto *answered = new int(0);
    const QUrl url(QStringLiteral("wss://127.0.0.1:%1/tessary/bridge").arg(port));
    auto *open = new std::function<void(int)>();
    const auto report = [ready, closed] {
        print(QJsonObject{{QStringLiteral("ready"), *ready}, {QStringLiteral("closed"), *closed}});
    };
    *open = [=](int n) {
        auto *socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, qApp);
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
        socket->setSslConfiguration(configuration);
        const QByteArray token = tokens[n % tokens.size()];
        const auto greeted = std::make_shared<bool>(false);
        QObject::connect(socket, &QWebSocket::connected, socket, [socket, token] {
            socket->sendTextMessage(QString::fromLatin1("{\"token\":\"" + token + "\"}"));
        });
        QObject::connect(socket, &QWebSocket::textMessageReceived, socket, [=](const QString &text) {
            if (*greeted || !text.contains(QLatin1String("ready")))
                return;
            *greeted = true;
            ++*ready;
            if (++*answered == count)
                report();
        });
        QObject::connect(socket, &QWebSocket::disconnected, socket, [=] {
            ++*closed;
            if (*greeted)
                --*ready;
            else if (++*answered == count)
                report();
            socket->deleteLater();
            QTimer::singleShot(1000, qApp, [=] { (*open)(n); });
        });
        socket->open(url);
    };
    for (int i = 0; i < count; ++i)
        (*open)(i);
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, qApp, report);
}

void closing(const QStringList &args)
{
    const int count = args[3].toInt();
    const QByteArray method = args[4].toLatin1();
    const QByteArray path = args[5].toLatin1();
    const QByteArray given = args[6].toUtf8();
    auto *next = new std::function<void(int)>();
    *next = [=](int n) {
        if (n >= count) {
            print(QJsonObject{{QStringLiteral("sent"), count}});
            qApp->quit();
            return;
        }
        QSslSocket *socket = connectTls(qApp);
        const QByteArray content = body(given, n);
        const QByteArray request = head(method, numbered(path, n), QByteArray(), content.size()) + content;
        QObject::connect(socket, &QSslSocket::encrypted, socket, [socket, request] {
            socket->write(request);
            socket->flush();
            socket->disconnectFromHost();
        });
        QObject::connect(socket, &QSslSocket::disconnected, socket, [socket, next, n] {
            socket->deleteLater();
            QTimer::singleShot(250, qApp, [next, n] { (*next)(n + 1); });
        });
    };
    (*next)(0);
}

void unread(const QStringList &args)
{
    const int connections = std::max(1, args[3].toInt());
    const int count = args[4].toInt();
    QByteArray requests;
    for (int n = 0; n < count; ++n)
        requests += "GET " + args[5].toLatin1() + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + args[6].toLatin1() + "\r\n\r\n";
    auto *sent = new int(0);
    for (int c = 0; c < connections; ++c) {
        QSslSocket *socket = connectTls(qApp);
        // What the relay answers stays with the system: this client takes none of it.
        socket->setReadBufferSize(16 * 1024);
        QObject::connect(socket, &QSslSocket::encrypted, socket, [socket, requests] { socket->write(requests); });
        QObject::connect(socket, &QSslSocket::encryptedBytesWritten, socket, [socket, sent, count, connections] {
            if (socket->bytesToWrite() + socket->encryptedBytesToWrite() > 0 || socket->property("done").toBool())
                return;
            socket->setProperty("done", true);
            *sent += count;
            if (*sent == count * connections)
                print(QJsonObject{{QStringLiteral("sent"), *sent}});
        });
    }
}

void views(const QStringList &args)
{
    const qint64 bytes = args[3].toLongLong();
    const QStringList tokens = args[4].split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QByteArray frame = "{\"type\":\"snapshot\",\"projects\":[{\"id\":\"p1\",\"name\":\"site\"}],\"pad\":[{}";
    while (frame.size() + 5 < bytes)
        frame += ",{}";
    frame += "]}";
    const QString text = QString::fromLatin1(frame);
    auto *ready = new int(0);
    auto *ended = new int(0);
    auto *sent = new int(0);
    const int channels = int(tokens.size());
    const auto report = [ready, sent] {
        print(QJsonObject{{QStringLiteral("ready"), *ready}, {QStringLiteral("sent"), *sent}});
    };
    const auto settled = [ready, ended, channels, report] {
        if (*ready + *ended == channels)
            report();
    };
    for (const QString &token : tokens) {
        auto *socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, qApp);
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
        socket->setSslConfiguration(configuration);
        auto *again = new QTimer(socket);
        QObject::connect(again, &QTimer::timeout, socket, [socket, text, sent] {
            socket->sendTextMessage(text);
            ++*sent;
        });
        QObject::connect(socket, &QWebSocket::connected, socket, [socket, token] { socket->sendTextMessage(token); });
        QObject::connect(socket, &QWebSocket::textMessageReceived, socket, [=](const QString &said) {
            if (!said.contains(QStringLiteral("\"ready\"")) || again->isActive())
                return;
            socket->sendTextMessage(text);
            ++*sent;
            ++*ready;
            again->start(1000);
            settled();
        });
        QObject::connect(socket, &QWebSocket::disconnected, socket, [=] {
            if (!again->isActive()) {
                ++*ended;
                settled();
            }
            again->stop();
        });
        socket->open(QUrl(QStringLiteral("wss://127.0.0.1:%1/tessary/bridge").arg(port)));
    }
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, qApp, report);
}

void transfers(const QStringList &args)
{
    const int connections = std::max(1, args[3].toInt());
    const QByteArray token = args[4].toLatin1();
    const QByteArray content(args[6].toLongLong(), 't');
    const QByteArray announce = "{\"host_id\":\"" + args[5].toLatin1() + "\",\"direction\":\"to_host\",\"name\":\"load.bin\",\"size\":"
        + QByteArray::number(content.size()) + ",\"sha256\":\"" + QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex() + "\"}";
    auto *statuses = new std::map<int, int>();
    auto *uploaded = new int(0);
    auto *sent = new int(0);
    const auto report = [statuses, uploaded] {
        QJsonObject counts;
        for (const auto &[status, count] : *statuses)
            counts.insert(QString::number(status), count);
        print(QJsonObject{{QStringLiteral("uploaded"), *uploaded}, {QStringLiteral("statuses"), counts}});
    };
    // One connection's work, kept when the relay closes it: a transfer announced on it is
    // deleted on the next one.
    struct Work
    {
        // What its last request was: 0 the announcement, 1 the upload, 2 the deletion.
        int step = 2;
        QByteArray id;
    };
    auto *open = new std::function<void(std::shared_ptr<Work>)>();
    *open = [=](std::shared_ptr<Work> work) {
        QSslSocket *socket = connectTls(qApp);
        auto buffer = std::make_shared<QByteArray>();
        const auto announceOne = [=] {
            work->step = 0;
            socket->write(head("POST", "/tessary/api/transfers", token, announce.size()) + announce);
        };
        const auto deleteOne = [=] {
            work->step = 2;
            socket->write(head("DELETE", "/tessary/api/transfers/" + work->id, token, 0));
        };
        QObject::connect(socket, &QSslSocket::encrypted, socket, [=] {
            if (work->step == 0 || work->id.isEmpty())
                announceOne();
            else
                deleteOne();
        });
        QObject::connect(socket, &QSslSocket::readyRead, socket, [=] {
            *buffer += socket->readAll();
            std::vector<QByteArray> bodies;
            const std::vector<int> answered = Answers().take(*buffer, &bodies);
            for (std::size_t i = 0; i < answered.size(); ++i) {
                ++(*statuses)[answered[i]];
                if (work->step == 0 && answered[i] == 200) {
                    work->id = QJsonDocument::fromJson(bodies[i]).object().value(QStringLiteral("id")).toString().toLatin1();
                    work->step = 1;
                    socket->write(head("PUT", "/tessary/api/transfers/" + work->id + "/content", token, content.size()) + content);
                } else if (work->step == 0) {
                    // No room for it now: asked again a moment later.
                    QTimer::singleShot(100, socket, announceOne);
                } else if (work->step == 1) {
                    *uploaded += answered[i] == 200 ? 1 : 0;
                    if (++*sent == connections)
                        print(QJsonObject{{QStringLiteral("uploaded"), *uploaded}});
                    deleteOne();
                } else {
                    work->id.clear();
                    announceOne();
                }
            }
        });
        QObject::connect(socket, &QSslSocket::disconnected, socket, [socket, open, work] {
            socket->deleteLater();
            QTimer::singleShot(50, qApp, [open, work] { (*open)(work); });
        });
    };
    for (int c = 0; c < connections; ++c)
        (*open)(std::make_shared<Work>());
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, qApp, report);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const std::map<QString, std::pair<int, void (*)(const QStringList &)>> modes = {
        {QStringLiteral("trickle"), {8, trickle}},
        {QStringLiteral("openings"), {4, openings}},
        {QStringLiteral("pipeline"), {9, pipelineOnce}},
        {QStringLiteral("flood"), {9, flood}},
        {QStringLiteral("closing"), {7, closing}},
        {QStringLiteral("unread"), {7, unread}},
        {QStringLiteral("views"), {5, views}},
        {QStringLiteral("steady"), {8, steady}},
        {QStringLiteral("handshakes"), {4, handshakes}},
        {QStringLiteral("channels"), {5, channels}},
        {QStringLiteral("transfers"), {7, transfers}},
    };
    const auto mode = args.size() > 1 ? modes.find(args[1]) : modes.end();
    if (mode == modes.end() || args.size() != mode->second.first) {
        std::fprintf(stderr, "relay-attacker: unknown mode or wrong arguments\n");
        return 64;
    }
    port = quint16(args[2].toUInt());
    // Bounded in time whatever happens: the tests' and bench's loads end by themselves.
    QTimer::singleShot(120000, &app, &QCoreApplication::quit);
    QSocketNotifier input(0, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&input] {
        char byte = 0;
        if (::read(0, &byte, 1) <= 0) {
            input.setEnabled(false);
            qApp->quit();
        }
    });
    mode->second.second(args);
    const int code = app.exec();
    // What the mode made ends while the application still stands: a TLS socket closed after
    // it is gone finds none of Qt's TLS set-up, which lives and dies with the application.
    // One may end others with it (a channel its socket): each is ended only while it stands.
    std::vector<QPointer<QObject>> made;
    for (QObject *each : app.children())
        made.emplace_back(each);
    for (const QPointer<QObject> &each : made)
        delete each.data();
    return code;
}
