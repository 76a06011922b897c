#pragma once

#include "studio/appearancepalette.h"

#include <QColor>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace tessary {

// How a conversation's message card tells the kinds of messages apart: what the person
// wrote, the agent's running commentary (progress), an intermediate answer (partial), the
// final answer, and a plain assistant message; and the key under which a card keeps its
// fold while its screen lives.
class ConversationMessageStyle : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    enum class Kind { User, Progress, Partial, Final, Assistant };

    struct Look
    {
        Kind kind = Kind::Assistant;
        QString name;       // "user", "progress", "partial", "final", "assistant"
        QString label;      // the header's text
        QString icon;       // a Material icon name
        QString key;        // the card's object name
        QColor fill;
        QColor header;      // icon and label
        QColor border;
        int borderWidth = 1;
        QColor body;        // the message text
    };

    // A user message is the user's; any other follows its phase, an unknown one (or none)
    // being a plain assistant message.
    static Kind kindOf(bool isUser, const QVariant &phase);
    static Look look(Kind kind, const AppearancePalette *palette);
    // The key a screen gives a message's card: the conversation, the message's stable key
    // ("history_key", "archive_item_id" or "itemId", else its position) and, for progress
    // messages only, the work generation, so that each work toggle unfolds them afresh.
    static QString storageKey(const QVariant &conversationKey, const QVariantMap &message, int position,
                              int generation);

    // For QML: the look as a map with the fields above, for a palette map or null.
    Q_INVOKABLE QVariantMap lookOf(bool isUser, const QVariant &phase, const QVariant &palette) const;
    Q_INVOKABLE QString keyOf(const QVariant &conversationKey, const QVariantMap &message, int position,
                              int generation) const;

    static ConversationMessageStyle *create(QQmlEngine *, QJSEngine *);
};

} // namespace tessary
