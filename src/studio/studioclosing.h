#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <optional>

namespace tessary {

class NetworkLink;
class TessaryController;

// A normal end of the studio (its window closed, SIGTERM, a logout) while a turn runs ends
// the turn first: it is interrupted, and the studio stays, saying so, until the agent has
// confirmed the turn's end (which settles the unfinished-turn journal) and a console's job
// has had its final state on the relay. Only a crash then leaves a turn to be reconciled
// at the next start. Whoever will not wait ends it at once; the turn then stays
// unconfirmed, as after a crash.
class StudioClosing : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by start-up for the studio's window")
    Q_PROPERTY(bool waiting READ waiting NOTIFY changed)
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString text READ text CONSTANT)
    Q_PROPERTY(QString closeNowText READ closeNowText CONSTANT)
    Q_PROPERTY(QString closeNowHint READ closeNowHint CONSTANT)
public:
    // The studio's hub link is asked for when the end begins: the hub makes it late.
    using LinkOf = std::function<NetworkLink *()>;
    StudioClosing(TessaryController *controller, LinkOf link, QObject *parent = nullptr);

    // Asked when the window is about to close or the program is told to end: true when
    // nothing runs and it may end now; otherwise the turn's end has begun (once), and
    // `finished` follows.
    Q_INVOKABLE bool mayClose();
    // Ends without waiting any longer.
    Q_INVOKABLE void closeNow();

    bool waiting() const { return _waiting; }
    static QString title();
    static QString text();
    static QString closeNowText();
    static QString closeNowHint();
    // How long the relay may take to close the channel after the job's final state.
    static inline int farewellMs = 3000;

Q_SIGNALS:
    void changed();
    // The program may end now.
    void finished();

private:
    bool running() const;
    void look();
    QCoro::Task<> stopTurn();
    QCoro::Task<> leave();
    void finish();

    QPointer<TessaryController> _controller;
    LinkOf _linkOf;
    QPointer<NetworkLink> _link;
    QTimer _poll;
    bool _waiting = false;
    bool _leaving = false;
    bool _finished = false;
    // The turn an interrupt was asked for, so that each turn is asked once.
    std::optional<QString> _interrupted;
};

} // namespace tessary
