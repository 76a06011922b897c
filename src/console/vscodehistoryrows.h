#pragma once

#include <QAbstractListModel>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace tessary {

// The rows of the history reader's message list, newest first as the list lays them out
// from the bottom. Each sync makes the smallest change it can: an older page adds rows at
// the far end and a trimmed one takes them away, so the rows on screen are not rebuilt and
// the list keeps its place while the person pages back through a long chat. Only a list
// whose order changed, or one that repeats a row key, is reset.
class VscodeHistoryRows : public QAbstractListModel
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("part of the history reader")
    Q_PROPERTY(int count READ count NOTIFY countChanged)
public:
    enum Role {
        TextRole = Qt::UserRole + 1,
        IsUserRole,
        PhaseRole,
        CardKeyRole,
        RowKeyRole,
    };

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
    int count() const { return int(_rows.size()); }

    // `rows`: maps with "text", "isUser", "phase", "cardKey" and "rowKey".
    void sync(const QVariantList &rows);
    QVariantList rows() const { return _rows; }

Q_SIGNALS:
    void countChanged();

private:
    static QString keyOf(const QVariant &row);
    void reset(const QVariantList &rows);

    QVariantList _rows;
};

} // namespace tessary
