#pragma once

#include "agent/tessarycontroller.h"
#include "common/json.h"
#include "studio/messageparts.h"

#include <QAbstractListModel>
#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <QtQml/qqmlregistration.h>
#include <chrono>
#include <optional>
#include <vector>

namespace tessary {

// The messages of the selected project as the conversation list shows them: anchored at
// the bottom, newest first. A long message is drawn as several parts (MessageParts), one
// row each, so the list lays out only the parts in view; a short one is one row. Row 0 is
// the newest message's last part.
//
// It follows the controller with the smallest change it can: text streamed onto a message
// is appended (the controller says which message grew, so nothing else is compared), which
// redraws the message's last part and inserts the parts it adds; a new message inserts its
// rows; only another project or a rewritten history resets the list.
class ConversationMessages : public QAbstractListModel
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Part of the studio hub's conversation")
    // The number of messages (a long one has several rows).
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    Q_PROPERTY(bool hasWork READ hasWork NOTIFY workChanged)

public:
    enum Role {
        TextRole = Qt::UserRole + 1,
        IsUserRole,
        PhaseRole,
        StreamingRole,
        ItemIdRole,
        PositionRole,
        MessageKeyRole,
        IsWorkRole,
        // Which part of its message the row draws, from 0; and whether it is the last.
        PartRole,
        LastPartRole,
    };

    explicit ConversationMessages(TessaryController *controller, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    int count() const { return int(_messages.size()); }
    // At least one assistant message of the progress or intermediate-answer kind.
    bool hasWork() const { return _workCount > 0; }
    static bool isWork(const Json &message);

    // Brings the rows in line with the controller's selected project.
    void sync();

    // Text streamed onto a message is drawn at most this often. The list grows from the
    // bottom, so every line an answer gains moves all the rows above it: each redraw
    // repaints the whole conversation in the software renderer and sends it to the display,
    // and at every frame that left the window too busy to answer the desktop in time.
    static constexpr std::chrono::milliseconds textInterval{50};

Q_SIGNALS:
    void countChanged();
    void workChanged();

private:
    // A row's message (oldest-first position) and part.
    struct RowPlace
    {
        std::size_t position = 0;
        qsizetype part = 0;
    };
    RowPlace placeOf(int row) const;
    int rowOf(std::size_t position, qsizetype part) const;
    int totalParts() const { return int(_total); }

    // Text appended to one message over the notices this list let pass without a redraw:
    // from which byte of its text, and up to which byte the last of them reached. Broken
    // when a notice does not continue where the one before it ended.
    struct Waiting
    {
        QString projectId;
        std::size_t position = 0;
        std::size_t fromByte = 0;
        std::size_t upToByte = 0;
        bool unbroken = true;
    };
    void wait(const TessaryController::StreamedText &streamed, const Json &messages);
    std::optional<TessaryController::StreamedText> appendedSinceSync(const Json &messages);

    void reset(const std::optional<QString> &project, const Json &messages);
    void follow(const Json &messages);
    bool appendStreamed(const Json &messages, const std::optional<TessaryController::StreamedText> &streamed);
    // Takes the controller's version of one message; `grown` when only its text lengthened.
    void update(std::size_t position, const Json &message);
    void grow(std::size_t position, std::size_t fromByte, const Json &message, bool otherRoles);
    void replaceParts(std::size_t position, MessageParts parts);
    void appendMessage(const Json &message);
    // Takes a message's members; a string text is kept only as its parts and length.
    void keep(std::size_t position, const Json &message);
    static QString textOf(const Json &message);
    static int countWork(const Json &messages);

    QPointer<TessaryController> _controller;
    // A streamed notice that came too soon after the last redraw waits for this.
    QTimer _textDue;
    QElapsedTimer _lastSync;
    std::optional<Waiting> _waiting;
    std::optional<QString> _project;
    // Each message as the controller holds it, but for a string text, which is emptied:
    // the parts hold it, and a streamed answer is not held twice.
    Json _messages = Json::array();
    // The length in UTF-8 of each message's string text; none when the text is no string.
    std::vector<std::optional<std::size_t>> _textBytes;
    std::vector<MessageParts> _parts;
    // The number of parts of all older messages, per message.
    std::vector<qsizetype> _firstPart;
    // All parts: the rows. Changed only between the begin and end of a row change.
    qsizetype _total = 0;
    int _workCount = 0;
};

} // namespace tessary
