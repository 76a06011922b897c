/*
 * Turns course cards, which are loose JSON, into variant maps with fixed keys for display.
 * Filtering cards by type builds on the conversion of a single card, and both tolerate missing or
 * mistyped fields instead of throwing.
 */
#include "course/cardcontent.h"

#include <QStringList>

namespace tessary {

QString CardContent::textForm(const Json &value)
{
    if (value.is_string())
        return fromStd(value.get<std::string>());
    // Written compactly on one line. Invalid UTF-8 is replaced, because the default error handling
    // would throw on it.
    return fromStd(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

namespace {

QStringList textsOf(const Json &card, const char *key)
{
    QStringList texts;
    const auto found = card.find(key);
    if (found == card.end() || !found->is_array())
        return texts;
    // Order is kept and no element is skipped: ["a", 2] gives "a" and "2".
    for (const Json &element : *found)
        texts << CardContent::textForm(element);
    return texts;
}

QString stringOf(const Json &card, const char *key)
{
    const auto found = card.find(key);
    return found != card.end() && found->is_string() ? fromStd(found->get<std::string>()) : QString();
}

} // namespace

QVariantMap CardContent::of(const Json &card)
{
    // Returns the same four keys, all empty, so a reader of the map need not test for them.
    if (!card.is_object())
        return {{QStringLiteral("text"), QString()}, {QStringLiteral("paragraphs"), QStringList()},
                {QStringLiteral("items"), QStringList()}, {QStringLiteral("code"), QString()}};
    return {{QStringLiteral("text"), stringOf(card, "text")},
            {QStringLiteral("paragraphs"), textsOf(card, "paragraphs")},
            {QStringLiteral("items"), textsOf(card, "items")},
            {QStringLiteral("code"), stringOf(card, "code")}};
}

QVariantList CardContent::sections(const Json &cards, const QStringList &types, const QString &untitled)
{
    QVariantList list;
    if (!cards.is_array())
        return list;
    for (const Json &card : cards) {
        if (!card.is_object() || !types.contains(jsonString(card, "type")))
            continue;
        const auto title = card.find("title");
        // Only a missing or non-string title gets the substitute; an empty string stays empty.
        list << QVariantMap{{QStringLiteral("title"), title != card.end() && title->is_string() ? stringOf(card, "title")
                                                                                              : untitled},
                            {QStringLiteral("content"), of(card)}};
    }
    return list;
}

} // namespace tessary
