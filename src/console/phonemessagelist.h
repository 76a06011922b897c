#pragma once

#include "studio/messageparts.h"

#include <QAbstractListModel>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <vector>

namespace tessary {

// The conversation's messages as the console's list shows them, newest first (the list
// runs from the bottom up). A long message is drawn as several parts (MessageParts), one
// row each, so the list lays out only the parts in view. A poll that brings the same
// messages changes nothing; a reply that grows changes its last part and adds the parts it
// gained; new messages and earlier pages are inserted where they belong. So the list keeps
// its place while the person reads.
class PhoneMessageList : public QAbstractListModel
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("kept by the console's conversation screen")
public:
    // What a row draws of its message: whose it is, its phase, whether it still streams, the
    // members that name it (for what the person folded, never its text), its oldest-first
    // position, the part's text, which part it is (from 0) and whether it is the last.
    // Never the whole message: each row of a long reply would carry its whole text.
    enum Role {
        IsUserRole = Qt::UserRole + 1,
        PhaseRole,
        StreamingRole,
        IdentityRole,
        PositionRole,
        TextRole,
        PartRole,
        LastPartRole
    };

    explicit PhoneMessageList(QObject *parent = nullptr);

    // The messages, oldest first, as the screen computed them.
    void update(const QVariantList &oldestFirst);
    const QVariantList &messages() const { return _oldestFirst; }

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

private:
    struct Place
    {
        int position = 0;
        qsizetype part = 0;
    };
    Place placeOf(int row) const;
    int rowOf(int position, qsizetype part) const;
    void remove(int first, int count);
    void insert(int at, const QVariantList &messages);
    void change(int position, const QVariant &message);
    static QString textOf(const QVariant &message);

    QVariantList _oldestFirst;
    std::vector<MessageParts> _parts;
    // The number of parts of all older messages, per message.
    std::vector<qsizetype> _firstPart;
    qsizetype _total = 0;
};

} // namespace tessary
