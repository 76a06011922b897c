#pragma once

#include <QAbstractListModel>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace tessary {

// The conversation's messages as the console's list shows them, newest first (the list
// runs from the bottom up). A poll that brings the same messages changes nothing; a reply
// that grows changes its own row; new messages and earlier pages are inserted where they
// belong. So the list keeps its place while the person reads.
class PhoneMessageList : public QAbstractListModel
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("kept by the console's conversation screen")
public:
    enum Role { MessageRole = Qt::UserRole + 1, PositionRole };

    explicit PhoneMessageList(QObject *parent = nullptr);

    // The messages, oldest first, as the screen computed them.
    void update(const QVariantList &oldestFirst);
    const QVariantList &messages() const { return _oldestFirst; }

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

private:
    QVariantList _oldestFirst;
};

} // namespace tessary
