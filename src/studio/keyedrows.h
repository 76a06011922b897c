#pragma once

#include <QAbstractListModel>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace tessary {

// Rows of a list a screen shows, each a map whose keys are the roles, told apart by one
// of them. Each sync makes the smallest change it can: rows that came are inserted, rows
// that went are removed, rows that changed are updated in place, so the rows on screen are
// not rebuilt: the history reader's list keeps its place while the person pages back
// through a long chat (an older page only adds rows at the far end), and the chat list
// keeps the keyboard focus while the search narrows it. Only rows whose order changed, or
// that repeat a key, are reset.
class KeyedRows : public QAbstractListModel
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("part of the list that shows it")
    Q_PROPERTY(int count READ count NOTIFY countChanged)
public:
    // `roles`: the map keys the rows carry; `key`: the one that tells them apart.
    KeyedRows(QStringList roles, QString key, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
    int count() const { return int(_rows.size()); }

    void sync(const QVariantList &rows);
    QVariantList rows() const { return _rows; }

Q_SIGNALS:
    void countChanged();

private:
    QString keyOf(const QVariant &row) const;
    void reset(const QVariantList &rows);

    QStringList _roles;
    QString _key;
    QVariantList _rows;
};

} // namespace tessary
