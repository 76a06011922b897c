/*
 * Validates one page of conversation history and turns its items into page messages. read() runs
 * the checks in a fixed order, and the later steps rely on what the earlier ones proved, such as
 * the presence and type of a field. Each check throws on the first breach, so the caller gets
 * either a complete page or a Failure. The messages already loaded are only compared against and
 * mined for a phase; merging the page into them is left to the caller.
 */
#include "console/historypage.h"

#include "common/failure.h"
#include "console/conversationscrollback.h"
#include "console/relayvalues.h"

#include <limits>
#include <set>

namespace tessary {

using namespace relayvalues;

namespace {

const QString unconfirmed = QStringLiteral("Неподтверждённая страница истории");
const QString badOrder = QStringLiteral("Неверный порядок истории");
const QString outOfRange = QStringLiteral("Страница за пределами запроса");
const QString tooMany = QStringLiteral("Слишком много сообщений в странице");
const QString notAdvancing = QStringLiteral("История не продвигается");
const QString shrank = QStringLiteral("Завершённая история неожиданно уменьшилась");
const QString badBounds = QStringLiteral("Неподтверждённые границы истории");
const QString repeatedId = QStringLiteral("Повтор идентификатора сообщения");
const QString changedMessage = QStringLiteral("Сохранённое сообщение неожиданно изменилось");

void require(bool holds, const QString &text)
{
    if (!holds)
        throw Failure(text);
}

bool isRole(const Json &value)
{
    return value == Json("user") || value == Json("assistant");
}

// Proves that "items" is an array and "total" an integer. read() then uses both without testing
// again.
void checkShape(const Json &answer, const QString &conversationId, bool backward)
{
    require(member(answer, "conversation_id") == Json(toStd(conversationId)) && member(answer, "items").is_array()
                && HistoryPage::integer(member(answer, "total")) && member(answer, "has_more").is_boolean(),
            unconfirmed);
    if (backward)
        require(member(answer, "direction") == Json("backward"), unconfirmed);
}

// Starting from 0 makes 1 the lowest sequence accepted. Numbers must rise strictly but may have
// gaps: 3, 5, 9 passes and 3, 3 is refused. The id, text and role types proved here let
// checkStored() and pageMessage() read them directly.
std::vector<qint64> checkOrder(const Json &items)
{
    std::vector<qint64> sequences;
    qint64 previous = 0;
    for (const Json &item : items) {
        const std::optional<qint64> sequence = HistoryPage::integer(member(item, "sequence"));
        require(item.is_object() && sequence && *sequence > previous && member(item, "item_id").is_string()
                    && member(item, "text").is_string() && isRole(member(item, "role")),
                badOrder);
        previous = *sequence;
        sequences.push_back(*sequence);
    }
    return sequences;
}

// The cursor itself is excluded in both directions: with cursor 40, a backward page may reach up
// to 39 and a forward page starts at 41 or later. Going backward, a cursor of 0 or less sets no
// limit.
void checkRange(const std::vector<qint64> &sequences, bool backward, qint64 cursor)
{
    for (const qint64 sequence : sequences) {
        if (backward)
            require(cursor <= 0 || sequence < cursor, outOfRange);
        else
            require(sequence > cursor, outOfRange);
    }
}

// The next cursor must be the edge of this very page, so that a following request neither skips
// nor repeats items. For items 21 to 40 that is 21 going backward and 40 going forward. It is
// required even when "has_more" is false.
void checkProgress(const Json &answer, const std::vector<qint64> &sequences, bool backward)
{
    if (sequences.empty()) {
        require(member(answer, "has_more") != Json(true), notAdvancing);
        return;
    }
    const std::optional<qint64> next = HistoryPage::integer(member(answer, backward ? "next_before" : "next_after"));
    require(next && *next == (backward ? sequences.front() : sequences.back()), notAdvancing);
}

// Loaded messages beyond the new total mean that the history shrank, except pending ones, which
// may still lie past it. A page without items is accepted only for a total of 0; with a total of
// 12 it is refused.
void checkBounds(qint64 total, const std::vector<qint64> &sequences, const std::map<qint64, Json> &loaded)
{
    for (const auto &[sequence, message] : loaded)
        require(sequence <= total || HistoryPage::isPending(message), shrank);
    require(total >= 0 && (!sequences.empty() || total == 0), badBounds);
    for (const qint64 sequence : sequences)
        require(sequence <= total, badBounds);
}

void checkStored(const Json &items, const std::map<qint64, Json> &loaded)
{
    std::set<std::string> ids;
    // insert() reports false for an id already seen. Empty ids are compared like any other, so two
    // of them on one page are refused.
    for (const Json &item : items)
        require(ids.insert(item["item_id"].get<std::string>()).second, repeatedId);
    for (const Json &item : items) {
        const auto found = loaded.find(*HistoryPage::integer(item["sequence"]));
        // A place not loaded yet, or held by a pending message, may take any content; only
        // confirmed messages are protected.
        if (found == loaded.end() || HistoryPage::isPending(found->second))
            continue;
        // The signature is compared through a probe holding just the new role and text. The id has
        // to match as well, and a confirmed message may not return to pending.
        Json probe = Json::object();
        probe["role"] = item["role"];
        probe["text"] = item["text"];
        require(member(found->second, "archive_item_id") == item["item_id"]
                    && ConversationScrollback::signature(found->second) == ConversationScrollback::signature(probe)
                    && member(item, "pending") != Json(true),
                changedMessage);
    }
}

// The page message of one item; a phase the item lacks is kept from the message already
// loaded at that place when it is the same item.
Json pageMessage(const Json &item, const std::map<qint64, Json> &loaded)
{
    const qint64 sequence = *HistoryPage::integer(item["sequence"]);
    const std::string itemId = item["item_id"].get<std::string>();
    Json message = Json::object();
    message["sequence"] = sequence;
    message["role"] = item["role"];
    message["text"] = item["text"];
    message["itemId"] = itemId;
    message["archive_item_id"] = itemId;
    // An item without an id has no identity; its key still has to be its own.
    message["history_key"] = itemId.empty() ? "sequence:" + std::to_string(sequence) : "archive:" + itemId;
    if (member(item, "pending") == Json(true))
        message["pending"] = true;
    // Three outcomes: the item's own phase if it is a known one, else the phase of the loaded
    // message with the same id at the same sequence, else none. Null fails isPhase(), so the field
    // is then left out.
    Json phase = member(item, "phase");
    if (!HistoryPage::isPhase(phase)) {
        const auto found = loaded.find(sequence);
        phase = found != loaded.end() && member(found->second, "archive_item_id") == Json(itemId)
                    ? member(found->second, "phase")
                    : Json(nullptr);
    }
    if (HistoryPage::isPhase(phase))
        message["phase"] = phase;
    // Computed last, from the message as filled above; a field added after this line would not be
    // seen by it.
    message["_signature"] = toStd(ConversationScrollback::signature(message));
    return message;
}

} // namespace

// Accepts only whole JSON numbers that fit; 5.0 is a float and gives nothing.
std::optional<qint64> HistoryPage::integer(const Json &value)
{
    // Tested first because the signed test below is true for unsigned values too, and the
    // conversion there would wrap: 9223372036854775808 gives no value instead of a negative one.
    if (value.is_number_unsigned()) {
        const auto unsignedValue = value.get<std::uint64_t>();
        if (unsignedValue > std::uint64_t(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        return qint64(unsignedValue);
    }
    if (value.is_number_integer())
        return value.get<qint64>();
    return std::nullopt;
}

bool HistoryPage::isPending(const Json &message)
{
    return member(message, "pending") == Json(true);
}

bool HistoryPage::isPhase(const Json &value)
{
    return value == Json("commentary") || value == Json("partial_answer") || value == Json("final_answer");
}

HistoryPage HistoryPage::read(const Json &answer, const QString &conversationId, bool backward, qint64 cursor,
                              const std::map<qint64, Json> &loaded)
{
    // Has to come first: the constant operator[] below has no fallback for a missing key.
    checkShape(answer, conversationId, backward);
    const Json &items = answer["items"];
    const std::vector<qint64> sequences = checkOrder(items);
    checkRange(sequences, backward, cursor);
    require(items.size() <= std::size_t(ConversationScrollback::maxPageItems), tooMany);
    checkProgress(answer, sequences, backward);
    HistoryPage page;
    page.total = *integer(answer["total"]);
    checkBounds(page.total, sequences, loaded);
    checkStored(items, loaded);
    // Reached only when every check has passed, so a refused answer never yields part of a page.
    for (const Json &item : items)
        page.messages.push_back(pageMessage(item, loaded));
    return page;
}

} // namespace tessary
