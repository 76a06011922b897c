/*
 * Reads one lesson out of a shared course document by its index, keeping no parsed copy of its
 * own. The checklist and prompt texts are both gathered from the filtered card list, in card
 * order.
 */
#include "course/lesson.h"

namespace tessary {

Lesson::Lesson(std::shared_ptr<const Json> course, std::size_t index)
    : _course(std::move(course))
    , _index(index)
{
}

const Json &Lesson::data() const
{
    // at() throws if "lessons" or the index is missing. The reference points into the course,
    // which _course keeps alive.
    return _course->at("lessons").at(_index);
}

QString Lesson::id() const
{
    return jsonString(data(), "id");
}

QString Lesson::goal() const
{
    return jsonString(data(), "goal");
}

QString Lesson::why() const
{
    return jsonString(data(), "why");
}

Json Lesson::cards() const
{
    Json list = Json::array();
    const auto found = data().find("cards");
    // A missing or non-array "cards" gives an empty array, so callers can loop without checking.
    if (found == data().end() || !found->is_array())
        return list;
    for (const Json &card : *found) {
        if (card.is_object())
            list.push_back(card);
    }
    return list;
}

QStringList Lesson::checks() const
{
    QStringList list;
    for (const Json &card : cards()) {
        if (jsonString(card, "type") != QStringLiteral("checklist"))
            continue;
        const auto items = card.find("items");
        // A checklist without an items array is skipped, and so are items that are not strings.
        if (items == card.end() || !items->is_array())
            continue;
        for (const Json &item : *items) {
            if (item.is_string())
                list << fromStd(item.get<std::string>());
        }
    }
    return list;
}

QString Lesson::prompt() const
{
    QStringList parts;
    for (const Json &card : cards()) {
        if (jsonString(card, "type") == QStringLiteral("prompt"))
            parts << jsonString(card, "code");
    }
    // The blank line goes only between prompts, so a single one is returned unchanged.
    return parts.join(QStringLiteral("\n\n"));
}

} // namespace tessary
