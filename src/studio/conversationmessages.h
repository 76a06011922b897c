#pragma once

#include "common/json.h"

#include <QAbstractListModel>
#include <QPointer>
#include <QtQml/qqmlregistration.h>
#include <optional>

namespace tessary {

class TessaryController;

// The messages of the selected project as the conversation list shows them: anchored at
// the bottom, so row i holds the message at position count − 1 − i (the newest is row 0).
// It follows the controller with the smallest change it can: a streamed delta updates
// one row, a new message inserts one, and only another project or a rewritten history
// resets the list, so a long conversation is not rebuilt on every notification.
class ConversationMessages : public QAbstractListModel
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Part of the studio hub's conversation")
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
    };

    explicit ConversationMessages(TessaryController *controller, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    int count() const { return int(_messages.size()); }
    // At least one assistant message of the progress or intermediate-answer kind.
    bool hasWork() const { return _workCount > 0; }
    // The message shown in a row, oldest-first position `count − 1 − row`.
    const Json &messageAt(int row) const;

    static bool isWork(const Json &message);

    // Brings the rows in line with the controller's selected project.
    void sync();

Q_SIGNALS:
    void countChanged();
    void workChanged();

private:
    void reset(const std::optional<QString> &project, const Json &messages);
    void follow(const Json &messages);
    int rowOf(std::size_t position) const { return int(_messages.size() - 1 - position); }
    static int countWork(const Json &messages);

    QPointer<TessaryController> _controller;
    std::optional<QString> _project;
    Json _messages = Json::array();
    int _workCount = 0;
};

} // namespace tessary
