#pragma once

#include <QAbstractListModel>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <vector>

namespace tessary {

// The blocks the document viewer shows, in their order: each with its place in the shown
// document's blocks ("block"), its locator, the locator's label and its text.
class DocumentBlockList : public QAbstractListModel
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by DocumentWorkbench")
public:
    struct Row
    {
        int block = 0;
        QString locator;
        QString label;
        QString text;
    };
    enum Role { BlockRole = Qt::UserRole + 1, LocatorRole, LabelRole, TextRole };

    using QAbstractListModel::QAbstractListModel;

    void show(std::vector<Row> rows);
    const std::vector<Row> &rows() const { return _rows; }

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

private:
    std::vector<Row> _rows;
};

} // namespace tessary
