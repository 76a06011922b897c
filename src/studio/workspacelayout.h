#pragma once

#include <QHash>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

namespace tessary {

// The work panel of one conversation: whether its work messages are folded away, and how
// often that was switched (progress cards put the count into their storage key, so every
// switch starts them unfolded again).
struct WorkState
{
    bool collapsed = false;
    int generation = 0;
};

// The panes of one conversation screen: the chat list's and the project pane's widths,
// which of them are collapsed, focus mode (only the dialog), and each conversation's work
// panel. It lives as long as its screen and is never saved.
class WorkspaceLayout : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(qreal navigationWidth READ navigationWidth NOTIFY changed)
    Q_PROPERTY(qreal secondaryWidth READ secondaryWidth NOTIFY changed)
    Q_PROPERTY(bool navigationCollapsed READ navigationCollapsed NOTIFY changed)
    Q_PROPERTY(bool secondaryCollapsed READ secondaryCollapsed NOTIFY changed)
    Q_PROPERTY(bool focused READ focused NOTIFY changed)
    // Conversation key (as compact JSON) -> {"collapsed", "generation"}; QML bindings that
    // read it follow every work toggle.
    Q_PROPERTY(QVariantMap workStates READ workStates NOTIFY changed)
public:
    static constexpr qreal kMinimumWidth = 200;
    static constexpr qreal kMaximumWidth = 380;
    static constexpr qreal kNavigationDefault = 240;
    static constexpr qreal kSecondaryDefault = 260;

    explicit WorkspaceLayout(QObject *parent = nullptr);

    qreal navigationWidth() const { return _navigationWidth; }
    qreal secondaryWidth() const { return _secondaryWidth; }
    bool navigationCollapsed() const { return _navigationCollapsed; }
    bool secondaryCollapsed() const { return _secondaryCollapsed; }
    bool focused() const { return _focused; }
    QVariantMap workStates() const;

    // A conversation key is any value compared by value: the studio's ["desktop", project]
    // or the console's ["phone", host, project].
    WorkState work(const QVariant &conversationKey) const;
    Q_INVOKABLE QVariantMap workFor(const QVariant &conversationKey) const;
    Q_INVOKABLE void toggleWork(const QVariant &conversationKey);
    Q_INVOKABLE void toggleFocus();
    // In focus mode these leave it and show their pane; otherwise they flip its collapse.
    Q_INVOKABLE void toggleNavigation();
    Q_INVOKABLE void toggleSecondary();
    // Stored clamped to 200..380.
    Q_INVOKABLE void resizeNavigation(qreal width);
    Q_INVOKABLE void resizeSecondary(qreal width);

    // Whether a message counts as work: the assistant's commentary or intermediate answer.
    Q_INVOKABLE static bool isPublicWorkMessage(const QVariantMap &message);
    // Whether any of the messages does: the work toggle is offered only then.
    Q_INVOKABLE static bool hasPublicWork(const QVariantList &messages);

    static QString keyText(const QVariant &conversationKey);

Q_SIGNALS:
    void changed();

private:
    qreal _navigationWidth = kNavigationDefault;
    qreal _secondaryWidth = kSecondaryDefault;
    bool _navigationCollapsed = false;
    bool _secondaryCollapsed = true;
    bool _focused = false;
    QHash<QString, WorkState> _work;
};

} // namespace tessary
