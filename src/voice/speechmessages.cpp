/*
 * Turns raw conversation messages into published records. The tail of the list is taken, each
 * object in it is rebuilt field by field, and the oldest records are dropped until the size fits.
 * Since records are built anew and not copied, a field that is not named here does not reach the
 * output.
 */
#include "voice/speechmessages.h"

#include "voice/speechstamp.h"

#include <vector>

namespace tessary {
namespace {

bool isPublicPhase(const Json &phase)
{
    return phase.is_string()
           && (phase == "commentary" || phase == "partial_answer" || phase == "final_answer");
}

QString textOf(const Json &message)
{
    const auto found = message.find("text");
    if (found == message.end() || found->is_null())
        return {};
    // A text of another type is published as its JSON, so the number 42 becomes the string 42.
    return found->is_string() ? fromStd(found->get_ref<const std::string &>()) : fromStd(found->dump());
}

// Needs a JSON object, because value() throws on other types; speechMessages skips those first.
// The text is always written as a string, which the stamping step relies on.
Json publishedRecord(const Json &message)
{
    Json record = Json::object();
    record["role"] = message.value("role", Json(nullptr));
    record["text"] = toStd(textOf(message));
    const Json itemId = message.value("itemId", Json(nullptr));
    if (itemId.is_string() && !itemId.get<std::string>().empty())
        record["itemId"] = itemId;
    const Json archiveId = message.value("archive_item_id", Json(nullptr));
    if (archiveId.is_string())
        record["archive_item_id"] = archiveId;
    if (record["role"] != "assistant")
        return record;
    const Json phase = message.value("phase", Json(nullptr));
    const bool hasPhase = isPublicPhase(phase);
    if (hasPhase)
        record["phase"] = phase;
    const Json streaming = message.value("streaming", Json(nullptr));
    // True is published with or without a phase, false only beside a public one, and a value that
    // is not a boolean is dropped.
    if (streaming == Json(true) || (streaming == Json(false) && hasPhase))
        record["streaming"] = streaming;
    record["speech_protocol"] = kSpeechProtocol;
    return record;
}

// Keeps the newest records whose encodings, one byte of separator each and two of
// brackets, stay within the limit; the newest record is kept whatever its size.
Json fitted(std::vector<Json> records)
{
    qint64 total = 2;
    size_t first = records.size();
    while (first > 0) {
        // Walks from the newest back. Encodings of 4,000,000 and then 3,000,000 bytes give
        // 4,000,003 and 7,000,004, so the second is dropped with everything older. The sum is one
        // byte above the real list, whose last record has no separator.
        total += qint64(compactJsonBytes(records[first - 1]).size()) + 1;
        if (total > kSpeechMessageBytes && first != records.size())
            break;
        --first;
    }
    Json list = Json::array();
    for (size_t index = first; index < records.size(); ++index)
        list.push_back(std::move(records[index]));
    return list;
}

} // namespace

Json speechMessages(const Json &messages, const std::optional<QString> &finishedText,
                    const std::optional<QString> &turnId, bool stamp)
{
    std::vector<Json> records;
    if (!messages.is_array())
        return Json::array();
    // With 40 messages it starts at index 15. The comparison also keeps the unsigned subtraction
    // from wrapping on short lists. Entries that are not objects still count towards the limit, so
    // fewer records may come out.
    const size_t start = messages.size() > size_t(kSpeechMessageLimit) ? messages.size() - kSpeechMessageLimit : 0;
    const bool stamping = stamp && finishedText && turnId;
    for (size_t index = start; index < messages.size(); ++index) {
        if (!messages[index].is_object())
            continue;
        Json record = publishedRecord(messages[index]);
        // The match is on the exact text, so each assistant record in the tail with that text gets
        // the stamp.
        if (stamping && record["role"] == "assistant" && fromStd(record["text"].get_ref<const std::string &>()) == *finishedText)
            record["speech"] = SpeechStamp::forReply(*turnId, *finishedText).toJson();
        records.push_back(std::move(record));
    }
    return fitted(std::move(records));
}

} // namespace tessary
