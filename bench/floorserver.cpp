// A server that answers every request at once with "{}", over plain HTTP on 127.0.0.1 with
// one thread and nothing else to do. The fairness bench times the owner's client against
// it, idle and while the other users load the machine: what the machine alone adds to any
// server's round trip, below which no server of the owner's can answer. Prints "port <n>"
// once it listens.
#include <QCoreApplication>
#include <QTcpServer>
#include <QTcpSocket>

#include <cstdio>
#include <memory>

namespace {

constexpr qsizetype kLargestHead = 64 * 1024;
const QByteArray kAnswer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";

// Answers each request head as it is complete; requests carry no body.
void serve(QTcpSocket *socket)
{
    auto held = std::make_shared<QByteArray>();
    QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, held] {
        *held += socket->readAll();
        qsizetype end = 0;
        while ((end = held->indexOf("\r\n\r\n")) >= 0) {
            held->remove(0, end + 4);
            socket->write(kAnswer);
        }
        if (held->size() > kLargestHead)
            socket->abort();
    });
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0))
        return 1;
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&server] {
        while (QTcpSocket *socket = server.nextPendingConnection())
            serve(socket);
    });
    std::printf("port %u\n", unsigned(server.serverPort()));
    std::fflush(stdout);
    return app.exec();
}
