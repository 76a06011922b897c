#pragma once

#include "common/json.h"

#include <QAbstractListModel>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <string>
#include <vector>

namespace tessary {

// The results the document tool lists, in its order, each with its name, its size as a
// person reads it and whether it is the selected one. A tool may list tens of thousands:
// the side panel's list makes a row only for those in view, and a new selection changes
// rows in place instead of making the list again.
class DocumentResultList : public QAbstractListModel
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by DocumentWorkbench")
    Q_PROPERTY(int count READ count NOTIFY countChanged)
public:
    struct Row
    {
        QString name;
        QString size;   // "… байт"
        std::string id; // the artifact's id as compact JSON; "" without one
    };
    enum Role { NameRole = Qt::UserRole + 1, SizeRole, SelectedRole };

    using QAbstractListModel::QAbstractListModel;

    // The rows of the tool's "artifacts" (each an object, as the workbench checked).
    static std::vector<Row> rowsOf(const Json &artifacts);
    // The rows, with the one whose id is `selectedId` selected (none for null).
    void show(std::vector<Row> rows, const Json &selectedId);
    void select(const Json &selectedId);
    const std::vector<Row> &rows() const { return _rows; }
    int count() const { return int(_rows.size()); }
    // The selected row, or -1.
    int selectedRow() const { return _selected; }

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

Q_SIGNALS:
    void countChanged();

private:
    int rowOf(const Json &id) const;

    std::vector<Row> _rows;
    int _selected = -1;
};

} // namespace tessary
