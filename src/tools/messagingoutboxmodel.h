#pragma once

#include <QAbstractListModel>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <vector>

namespace tessary {

// The cards of the messaging console's outbox, in the service's order. The list that shows
// them makes a card only for the rows in view, so a service with thousands of sends costs
// the window a screenful. The periodic refresh changes rows in place (and adds or drops them
// at the end), so the list keeps its place and a card is not rebuilt under the pointer.
class MessagingOutboxModel : public QAbstractListModel
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the messaging console")
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    // Said under the list when the service listed more sends than the console keeps.
    Q_PROPERTY(QString omittedNote READ omittedNote NOTIFY countChanged)
public:
    struct Row
    {
        QString route;
        QString message;
        QString file;
        QString stateLine;
        bool confirmable = false;
        bool operator==(const Row &) const = default;
    };
    // Not "text" and "state": a card is an item, whose own "state" the role would hide.
    enum Role { RouteRole = Qt::UserRole + 1, MessageRole, FileRole, StateLineRole, ConfirmableRole };

    using QAbstractListModel::QAbstractListModel;

    // The rows the console keeps of the `listed` sends the service named.
    void show(std::vector<Row> rows, qsizetype listed);
    const std::vector<Row> &rows() const { return _rows; }
    int count() const { return int(_rows.size()); }
    QString omittedNote() const;

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

Q_SIGNALS:
    void countChanged();

private:
    std::vector<Row> _rows;
    qsizetype _listed = 0;
};

} // namespace tessary
