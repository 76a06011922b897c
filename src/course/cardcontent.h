#pragma once

#include "common/json.h"

#include <QString>
#include <QVariantList>
#include <QVariantMap>

namespace tessary {

// What the display of one course card shows, in its order: a leading paragraph, the
// paragraphs, the bullet items and the selectable code. Values of another type than the
// card format names are dropped ("text", "code") or shown in their text form (paragraphs
// and items).
class CardContent
{
public:
    // {"text", "paragraphs", "items", "code"}: strings and lists of strings; "text" and
    // "code" are empty when the card has none.
    static QVariantMap of(const Json &card);
    // {"title", "content"} of every card whose "type" is one of `types`, in card order;
    // the title is `untitled` when the card has none.
    static QVariantList sections(const Json &cards, const QStringList &types, const QString &untitled);
    // A value's text form: a string as it is, anything else as JSON.
    static QString textForm(const Json &value);
};

} // namespace tessary
