#pragma once

#include "localrelay/pacedwriter.h"

#include <QObject>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

namespace tessary::localrelay {

// The last answer of a connection that gave way to another: it is written (after what the
// connection had begun to send), and the socket closes once it is out; what the client sent
// meanwhile is dropped. A client that does not take it within `kPatience` is cut. It holds
// no place among the connections meanwhile and deletes itself with its socket.
class ClosingAnswer : public QObject
{
    Q_OBJECT
public:
    static constexpr int kPatience = 2000; // milliseconds

    // Takes the socket over, and what `before` still had to send; `message` is the whole
    // answer, head and body.
    static void send(QTcpSocket *socket, const QByteArray &message, PacedWriter *before = nullptr);

private:
    explicit ClosingAnswer(QTcpSocket *socket);
    void end();

    QPointer<QTcpSocket> _socket;
    PacedWriter _writer;
    QTimer _patience;
    bool _ended = false;
};

} // namespace tessary::localrelay
