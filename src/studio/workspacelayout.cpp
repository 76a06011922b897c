/*
 * Holds the pane state of one screen in memory and changes it only through small toggle and resize
 * calls. Each of those that alters a value emits the one shared changed signal, which makes every
 * bound property be read again. Work panel state sits in a hash keyed by the text keyText makes
 * from a conversation key, so readers and togglers must both go through that function to meet at
 * the same entry. The message checks at the end touch no state.
 */
#include "studio/workspacelayout.h"

#include <QJSValue>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <algorithm>
#include <cmath>

namespace tessary {

WorkspaceLayout::WorkspaceLayout(QObject *parent)
    : QObject(parent)
{
}

QString WorkspaceLayout::keyText(const QVariant &conversationKey)
{
    // Compact JSON compares the way the key's values do: ["desktop", "a"] equals itself
    // whether it came from QML (a script array) or C++, and a number never equals its text.
    const QVariant plain = conversationKey.metaType() == QMetaType::fromType<QJSValue>()
                               ? conversationKey.value<QJSValue>().toVariant()
                               : conversationKey;
    // QML may wrap the array in a QJSValue, which is unwrapped above so that both sources reach
    // the same JSON type here.
    const QJsonValue value = QJsonValue::fromVariant(plain);
    if (value.isArray())
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    if (value.isObject())
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    // QJsonDocument takes only an array or an object at its root, so a scalar is wrapped: 5
    // becomes [5] and "5" becomes ["5"].
    return QString::fromUtf8(QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact));
}

QVariantMap WorkspaceLayout::workStates() const
{
    QVariantMap states;
    for (auto it = _work.cbegin(); it != _work.cend(); ++it)
        states.insert(it.key(), QVariantMap{{QStringLiteral("collapsed"), it->collapsed},
                                            {QStringLiteral("generation"), it->generation}});
    return states;
}

WorkState WorkspaceLayout::work(const QVariant &conversationKey) const
{
    // value() returns a default WorkState for an unknown key without adding an entry, so reading
    // never grows the hash.
    return _work.value(keyText(conversationKey));
}

QVariantMap WorkspaceLayout::workFor(const QVariant &conversationKey) const
{
    const WorkState state = work(conversationKey);
    return {{QStringLiteral("collapsed"), state.collapsed}, {QStringLiteral("generation"), state.generation}};
}

void WorkspaceLayout::toggleWork(const QVariant &conversationKey)
{
    // operator[] creates the entry on first use, so a first toggle yields collapsed = true and
    // generation = 1, the second false and 2.
    WorkState &state = _work[keyText(conversationKey)];
    state.collapsed = !state.collapsed;
    ++state.generation;
    Q_EMIT changed();
}

void WorkspaceLayout::toggleFocus()
{
    _focused = !_focused;
    Q_EMIT changed();
}

void WorkspaceLayout::toggleNavigation()
{
    // Leaving focus mode always opens this pane, even if it was collapsed before; the other pane's
    // flag stays as it was.
    if (_focused) {
        _focused = false;
        _navigationCollapsed = false;
    } else {
        _navigationCollapsed = !_navigationCollapsed;
    }
    Q_EMIT changed();
}

void WorkspaceLayout::toggleSecondary()
{
    if (_focused) {
        _focused = false;
        _secondaryCollapsed = false;
    } else {
        _secondaryCollapsed = !_secondaryCollapsed;
    }
    Q_EMIT changed();
}

void WorkspaceLayout::resizeNavigation(qreal width)
{
    // NaN passes through std::clamp and never equals the stored width, so it would be stored and
    // break later layout sums.
    if (std::isnan(width))
        return;
    const qreal clamped = std::clamp(width, kMinimumWidth, kMaximumWidth);
    // A drag past the edge stays quiet: 500 is stored as 380, and a following 600 clamps to 380
    // again and emits nothing.
    if (clamped == _navigationWidth)
        return;
    _navigationWidth = clamped;
    Q_EMIT changed();
}

void WorkspaceLayout::resizeSecondary(qreal width)
{
    if (std::isnan(width))
        return;
    const qreal clamped = std::clamp(width, kMinimumWidth, kMaximumWidth);
    if (clamped == _secondaryWidth)
        return;
    _secondaryWidth = clamped;
    Q_EMIT changed();
}

bool WorkspaceLayout::isPublicWorkMessage(const QVariantMap &message)
{
    if (message.value(QStringLiteral("role")).toString() != QLatin1String("assistant"))
        return false;
    const QVariant phase = message.value(QStringLiteral("phase"));
    // The type is checked before the text, so a missing phase or a number is not work.
    if (phase.typeId() != QMetaType::QString)
        return false;
    const QString text = phase.toString();
    return text == QLatin1String("commentary") || text == QLatin1String("partial_answer");
}

bool WorkspaceLayout::hasPublicWork(const QVariantList &messages)
{
    return std::any_of(messages.cbegin(), messages.cend(),
                       [](const QVariant &message) { return isPublicWorkMessage(message.toMap()); });
}

} // namespace tessary
