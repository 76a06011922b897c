/*
 * Keeps a sliding window of archived messages, keyed by sequence number, beside the live messages
 * brought by polls, and lays one over the other on demand. A poll enters through observe, which
 * updates the total and the tail and may start a request; fetchPage reads a page, applyPage stores
 * it, and a change signal tells the screen to ask for the list again. An epoch counter and the
 * scope key tie an answer to the conversation it was asked for, since the state can be reset while
 * a request waits. Both stores are trimmed by text size, and the merged list is cached until the
 * next invalidate.
 */
#include "console/conversationscrollback.h"

#include "common/crypto.h"
#include "common/exactjson.h"
#include "common/failure.h"
#include "common/jsonvariant.h"
#include "console/historypage.h"
#include "console/relayvalues.h"

#include <QPointer>
#include <QUrl>

#include <set>
#include <string_view>

namespace tessary {

using namespace relayvalues;

namespace {

// A member read where it is (relayvalues' member copies it): texts here run to megabytes.
const Json &memberAt(const Json &map, const char *key)
{
    // One shared null stands for a missing member, so callers can test the type without a separate
    // check. A found member is a reference into the map and lasts no longer than it does.
    static const Json none;
    const Json *found = jsonFind(map, key);
    return found ? *found : none;
}

bool nonEmptyText(const Json &value)
{
    return value.is_string() && !value.get<std::string>().empty();
}

// Length in UTF-16 code units of UTF-8 text, without converting it.
qint64 utf16Length(const std::string &utf8)
{
    qint64 units = 0;
    for (const char byte : utf8) {
        // Continuation bytes (10xxxxxx) add nothing. A lead byte from 0xF0 up starts a four-byte
        // character, which UTF-16 holds as a surrogate pair: C3 A9 counts 1, F0 9F 98 80 counts 2.
        const auto lead = static_cast<unsigned char>(byte);
        if ((lead & 0xC0) == 0x80)
            continue;
        units += lead >= 0xF0 ? 2 : 1;
    }
    return units;
}

qint64 textLength(const Json &message)
{
    const Json &value = memberAt(message, "text");
    return value.is_string() ? utf16Length(value.get_ref<const std::string &>()) : 0;
}

// The part before the first colon: "native:user:7" gives "native", "archive:7" gives "archive".
QString kindOf(const QString &identity)
{
    return identity.section(QLatin1Char(':'), 0, 0);
}

// The live entries worth showing: maps with a text and a known role. They are signed only
// when a match has to go by their text (signedBy): an answer that grows would otherwise be
// hashed whole at every poll.
std::vector<Json> liveMessages(const Json &list)
{
    std::vector<Json> messages;
    if (!list.is_array())
        return messages;
    for (const Json &entry : list) {
        const Json role = member(entry, "role");
        if (!entry.is_object() || !memberAt(entry, "text").is_string()
            || (role != Json("user") && role != Json("assistant")))
            continue;
        messages.push_back(entry);
    }
    return messages;
}

// Stores the signature inside the message on first use and returns it from there afterwards. A
// stored signature is not recomputed, so role and text must not be edited in place later;
// mergeTail replaces the whole message instead. The reference points into the message.
const std::string &signedBy(Json &message)
{
    const auto found = message.find("_signature");
    if (found != message.end() && found->is_string())
        return found->get_ref<const std::string &>();
    Json &signature = message["_signature"];
    signature = toStd(ConversationScrollback::signature(message));
    return signature.get_ref<const std::string &>();
}

// The byte length of a text, the first thing two messages of one signature share (every
// text was read as checked UTF-8, so equal signatures are equal texts); none for a text
// that is not a string.
std::optional<std::size_t> textBytes(const Json &message)
{
    const Json &text = memberAt(message, "text");
    return text.is_string() ? std::optional<std::size_t>(text.get_ref<const std::string &>().size()) : std::nullopt;
}

// A live message laid over its archived counterpart: the archive's place and key, the
// live phase, and the live text while the archived one may still grow.
Json mergedMessage(const Json &tailMessage, const Json &pageMessage)
{
    // Starting from the live copy and writing the page's members over it keeps live-only members,
    // while the archive wins wherever both have one.
    Json merged = tailMessage;
    for (const auto &[key, value] : pageMessage.items())
        merged[key] = value;
    if (member(tailMessage, "phase").is_string())
        merged["phase"] = tailMessage["phase"];
    const bool streaming = member(tailMessage, "streaming") == Json(true);
    // A finished live answer has its final text, so that text replaces the archived one. Reading
    // "text" without a check relies on liveMessages having dropped entries without it.
    if (!streaming)
        merged["text"] = tailMessage["text"];
    merged["streaming"] = false;
    // With a pending page of 120 units, a streaming live text of 150 replaces it and stays marked
    // as streaming; one of 90 is behind the archive, so the page's text stays and the mark is
    // false.
    if (HistoryPage::isPending(pageMessage) && textLength(tailMessage) >= textLength(pageMessage)) {
        merged["text"] = tailMessage["text"];
        merged["streaming"] = member(tailMessage, "streaming");
    }
    return merged;
}

} // namespace

ConversationScrollback::ConversationScrollback(ScopeGetter currentScope, Fetch fetch, QObject *parent)
    : QObject(parent)
    , _currentScope(std::move(currentScope))
    , _fetch(std::move(fetch))
{
}

ConversationScrollback::~ConversationScrollback() = default;

QString ConversationScrollback::failureMessage()
{
    return QStringLiteral("Не удалось загрузить историю. Уже полученные сообщения сохранены на экране.");
}

// The archive id is preferred when a message has both. The role is part of a native identity, so
// one itemId under two roles makes two identities. No usable id gives none, and the text must
// decide.
std::optional<QString> ConversationScrollback::identity(const Json &message)
{
    if (nonEmptyText(member(message, "archive_item_id")))
        return QStringLiteral("archive:") + textOf(message["archive_item_id"]);
    if (nonEmptyText(member(message, "itemId")))
        return QStringLiteral("native:") + textOf(member(message, "role")) + QLatin1Char(':') + textOf(message["itemId"]);
    return std::nullopt;
}

// Covers role and text alone, so copies that differ in ids, phase or sequence still get equal
// signatures.
QString ConversationScrollback::signature(const Json &message)
{
    Json pair = Json::array();
    pair.push_back(member(message, "role"));
    pair.push_back(member(message, "text"));
    return resourceHash(exactJson(pair));
}

// Two bytes for each UTF-16 unit plus a flat 256, so that even empty messages count towards the
// limits: 1000 units cost 2256.
qint64 ConversationScrollback::cost(const Json &message)
{
    return 2 * textLength(message) + 256;
}

// Two identities of the same kind decide; otherwise the messages' text has to.
std::optional<bool> ConversationScrollback::sameByIdentity(const Json &left, const Json &right)
{
    const std::optional<QString> first = identity(left);
    const std::optional<QString> second = identity(right);
    if (first && second) {
        if (*first == *second)
            return true;
        // Different ids of one kind prove two messages. An archive id against a native id proves
        // nothing, so the result stays undecided.
        if (kindOf(*first) == kindOf(*second))
            return false;
    }
    return std::nullopt;
}

// Compares stored signatures without making them: both messages must already be signed when their
// identities do not decide, because two missing signatures compare equal.
bool ConversationScrollback::sameMessage(const Json &left, const Json &right)
{
    if (const std::optional<bool> decided = sameByIdentity(left, right))
        return *decided;
    return member(left, "_signature") == member(right, "_signature");
}

// Until the first page is read, older history is assumed. After that, sequences count from 1: a
// window starting at 41 has older messages, one starting at 1 or an empty one has none.
bool ConversationScrollback::hasOlder() const
{
    return _paged && (!_anchored || firstSequence().value_or(1) > 1);
}

// A window ending at 80 with a known total of 95 has newer messages. An empty window counts as
// ending at 0.
bool ConversationScrollback::hasNewer() const
{
    return _paged && _anchored && lastSequence().value_or(0) < _knownTotal;
}

QString ConversationScrollback::earlierControl() const
{
    if (!_paged)
        return {};
    // A failure hides the other states until the next request starts, because fetchPage clears the
    // text before it sets the loading flag.
    if (_failureText)
        return QStringLiteral("failure");
    if (_loading)
        return QStringLiteral("loading");
    if (hasOlder())
        return QStringLiteral("earlier");
    if (!_anchored)
        return {};
    return QStringLiteral("start");
}

std::optional<qint64> ConversationScrollback::firstSequence() const
{
    if (_pages.empty())
        return std::nullopt;
    return _pages.begin()->first;
}

std::optional<qint64> ConversationScrollback::lastSequence() const
{
    if (_pages.empty())
        return std::nullopt;
    return _pages.rbegin()->first;
}

QVariant ConversationScrollback::firstSequenceValue() const
{
    const auto first = firstSequence();
    return first ? QVariant::fromValue(*first) : QVariant();
}

QVariant ConversationScrollback::lastSequenceValue() const
{
    const auto last = lastSequence();
    return last ? QVariant::fromValue(*last) : QVariant();
}

void ConversationScrollback::setCostLimits(qint64 pages, qint64 tail)
{
    _pageCostLimit = pages;
    _tailCostLimit = tail;
}

// Both caches go together, since the variant list is built from the merged one. The source and
// result of the last listOf call stay, so the next list can still reuse unchanged entries.
void ConversationScrollback::invalidate()
{
    _cachedMessages.reset();
    _cachedList.reset();
}

void ConversationScrollback::notify()
{
    if (!_disposed)
        Q_EMIT changed();
}

void ConversationScrollback::reset()
{
    _listSource = Json::array();
    _listShown.clear();
    // Makes an answer still on its way stale: fetchPage compares the epoch it started with and
    // leaves without touching the new state. That is why the loading flag can be cleared here
    // while a request is running.
    ++_epoch;
    _failureText.reset();
    _openConversationId.reset();
    _scopeKey.reset();
    _seenRevision.reset();
    _knownTotal = 0;
    _anchored = false;
    _paged = false;
    _loading = false;
    _refreshPending = false;
    _following = true;
    _pages.clear();
    _tail.clear();
    invalidate();
}

void ConversationScrollback::dispose()
{
    // Set before the reset and tested after the wait in fetchPage, so a running request neither
    // stores its answer nor signals.
    _disposed = true;
    reset();
    disconnect(this, &ConversationScrollback::changed, nullptr, nullptr);
}

void ConversationScrollback::observe(std::optional<QString> scopeKey, const Json &conversation)
{
    if (_disposed)
        return;
    const Json conversationId = member(conversation, "conversation_id");
    if (!scopeKey || !conversationId.is_string()) {
        reset();
        return;
    }
    // The conversation id is taken only when the scope key changes, so two conversations must not
    // share a key.
    if (scopeKey != _scopeKey) {
        reset();
        _scopeKey = scopeKey;
        _openConversationId = textOf(conversationId);
    }
    _paged = member(conversation, "history_paging") == Json("before-v1");
    const std::optional<qint64> archiveTotal = HistoryPage::integer(member(conversation, "archive_total"));
    // The total normally only grows, so an out-of-date poll cannot lower it. It shrinks only for a
    // mutable history with no confirmed message beyond the new end: from 50 to 48, pending
    // messages 49 and 50 are erased, but a confirmed 49 keeps the total at 50.
    if (archiveTotal && *archiveTotal > _knownTotal) {
        _knownTotal = *archiveTotal;
    } else if (archiveTotal && *archiveTotal < _knownTotal && member(conversation, "history_mutable") == Json(true)) {
        const bool confirmedBeyond = std::any_of(_pages.begin(), _pages.end(), [&](const auto &entry) {
            return entry.first > *archiveTotal && !HistoryPage::isPending(entry.second);
        });
        if (!confirmedBeyond) {
            _knownTotal = *archiveTotal;
            _pages.erase(_pages.upper_bound(*archiveTotal), _pages.end());
        }
    }
    const Json revision = member(conversation, "history_pending_revision");
    // A new revision asks for a re-read only once a page has been loaded; before that, the first
    // tail request reads the newest page anyway.
    if (revision.is_string() && textOf(revision) != _seenRevision) {
        _seenRevision = textOf(revision);
        _refreshPending = _anchored;
    }
    // A cached record of a paged conversation adds no live messages. Merging an empty list leaves
    // the present tail as it is.
    const bool cachedOnly = member(conversation, "cached_history") == Json(true) && _paged;
    mergeTail(cachedOnly ? std::vector<Json>() : liveMessages(member(conversation, "messages")));
    trimTail();
    invalidate();
    // A failed page waits for the retry control: a poll every two seconds must not turn
    // the failure into a flicker of new attempts.
    if (!_paged || _loading || _failureText)
        return;
    // At most one request starts per poll, in order of need: the first page, then missing newer
    // messages, then changed pending ones. The last two wait while the reader is away from the
    // end.
    if (!_anchored)
        fetchFollowUp(QStringLiteral("tail"));
    else if (_following && hasNewer())
        fetchFollowUp(QStringLiteral("newer"));
    else if (_following && _refreshPending)
        fetchFollowUp(QStringLiteral("refresh"));
}

QString ConversationScrollback::freshKey(const Json &message)
{
    if (const std::optional<QString> own = identity(message))
        return *own;
    // The counter is not cleared by reset, so a temporary key is not reused during this object's
    // life.
    return QStringLiteral("temporary:") + QString::number(++_temporaryCount);
}

// sameMessage, signing either message only when their identities do not decide.
bool ConversationScrollback::matches(Json &left, Json &right)
{
    if (const std::optional<bool> decided = sameByIdentity(left, right))
        return *decided;
    return signedBy(left) == signedBy(right);
}

// Finds the longest run that ends the old tail and begins the new one. With a tail A B C and
// incoming B C D the overlap is 2: B and C are replaced by their new copies and D is appended.
// With no overlap, everything incoming is appended.
void ConversationScrollback::mergeTail(std::vector<Json> incoming)
{
    std::size_t overlap = std::min(_tail.size(), incoming.size());
    for (; overlap > 0; --overlap) {
        const std::size_t start = _tail.size() - overlap;
        bool same = true;
        for (std::size_t index = 0; index < overlap && same; ++index)
            same = matches(_tail[start + index], incoming[index]);
        if (same)
            break;
    }
    const std::size_t start = _tail.size() - overlap;
    for (std::size_t index = 0; index < incoming.size(); ++index) {
        Json &message = incoming[index];
        if (index < overlap) {
            // The old key is copied before the move overwrites its entry. Keeping it lets a
            // message hold one key while its text grows or it gains an id.
            message["history_key"] = _tail[start + index]["history_key"];
            _tail[start + index] = std::move(message);
        } else {
            message["history_key"] = toStd(freshKey(message));
            _tail.push_back(std::move(message));
        }
    }
}

void ConversationScrollback::trimTail()
{
    qint64 total = 0;
    for (const Json &message : _tail)
        total += cost(message);
    std::size_t drop = 0;
    // The oldest messages go first, and the last one stays even when it alone exceeds the limit.
    while (_tail.size() - drop > 1 && total > _tailCostLimit)
        total -= cost(_tail[drop++]);
    _tail.erase(_tail.begin(), _tail.begin() + std::ptrdiff_t(drop));
}

QCoro::Task<> ConversationScrollback::older()
{
    // GCC 12 destroys the temporary a conditional makes inside a co_await expression
    // twice: the mode is a local.
    const QString mode = _anchored ? QStringLiteral("older") : QStringLiteral("tail");
    co_await fetchPage(mode);
}

QCoro::Task<> ConversationScrollback::newer()
{
    co_await fetchPage(QStringLiteral("newer"));
}

QCoro::Task<> ConversationScrollback::latest()
{
    co_await fetchPage(QStringLiteral("tail"));
}

// Repeats the kind of request, not its old address: the cursor is worked out again from the
// messages now held.
QCoro::Task<> ConversationScrollback::retry()
{
    co_await fetchPage(_lastMode);
}

void ConversationScrollback::loadOlder()
{
    fetchFollowUp(_anchored ? QStringLiteral("older") : QStringLiteral("tail"));
}

void ConversationScrollback::loadNewer()
{
    fetchFollowUp(QStringLiteral("newer"));
}

void ConversationScrollback::loadLatest()
{
    fetchFollowUp(QStringLiteral("tail"));
}

void ConversationScrollback::retryLoad()
{
    fetchFollowUp(_lastMode);
}

QCoro::Task<> ConversationScrollback::fetchFollowUp(QString mode)
{
    // Started and left running: a request never throws to its starter.
    co_await fetchPage(std::move(mode));
}

QCoro::Task<> ConversationScrollback::fetchPage(QString mode)
{
    const bool isOlder = mode == QLatin1String("older");
    const bool isNewer = mode == QLatin1String("newer");
    // A request that cannot apply ends here without a signal. The loading flag allows one request
    // at a time, so the window and cursor are not changed by another one meanwhile.
    if (_disposed || _loading || !_scopeKey || !_openConversationId || !_paged || (isOlder && !hasOlder())
        || (isNewer && !hasNewer()))
        co_return;
    // Copies are taken because a reset during the wait clears the members they come from.
    const qint64 epoch = _epoch;
    const QString scope = *_scopeKey;
    const QString conversationId = *_openConversationId;
    const bool wasFollowing = _following && isNewer;
    const qint64 cursor = isOlder ? firstSequence().value_or(0) : isNewer ? lastSequence().value_or(0) : 0;
    _lastMode = mode;
    // Cleared before the request, not after it, so a revision that arrives during the wait sets
    // the flag again and leads to another refresh.
    if (!isOlder && !isNewer)
        _refreshPending = false;
    _loading = true;
    _failureText.reset();
    invalidate();
    notify();
    const QString path = QStringLiteral("/api/conversations/")
                         + QString::fromLatin1(QUrl::toPercentEncoding(conversationId, "!~*'()"))
                         + QStringLiteral("/messages?") + (isNewer ? QStringLiteral("after") : QStringLiteral("before"))
                         + QLatin1Char('=') + QString::number(cursor) + QStringLiteral("&limit=")
                         + QString::number(pageSize);
    QPointer<ConversationScrollback> self(this);
    std::optional<Json> answer;
    bool failed = false;
    try {
        // The coroutine holds its own copy of the callable, which therefore outlives this object
        // if it is destroyed during the wait.
        Fetch fetch = _fetch;
        answer = co_await fetch(path);
    } catch (const std::exception &) {
        failed = true;
    }
    // The pointer must be tested first: once the object is gone, its members cannot be read.
    if (!self || _disposed || _epoch != epoch)
        co_return;
    // The screen may already show something else before observe has been told, so the getter is
    // asked as well, if there is one.
    if (_scopeKey != scope || (_currentScope && _currentScope() != scope)) {
        // Dropped unseen; only the request's own flag goes, so the next observe may ask again.
        _loading = false;
        co_return;
    }
    // A failed request and an answer that cannot be applied end in the same failure text. The
    // answer is dereferenced only when the request succeeded.
    try {
        if (failed)
            throw Failure(failureMessage());
        applyPage(mode, cursor, *answer);
    } catch (const std::exception &) {
        _failureText = failureMessage();
    }
    if (!_failureText) {
        // Catching up keeps following even while more pages remain. Otherwise the window must
        // reach the end: if loading older messages trimmed it to end at 200 of 240, following
        // stops and the live tail is left out of the list.
        _following = wasFollowing || _pages.empty() || lastSequence().value_or(0) >= _knownTotal;
    }
    // Must be cleared before the follow-ups below, as fetchPage refuses to start while it is set.
    _loading = false;
    invalidate();
    notify();
    if (_failureText)
        co_return;
    // Catches up one page after another, and refreshes pending messages only when nothing newer is
    // missing.
    if (isNewer && _following && hasNewer())
        fetchFollowUp(QStringLiteral("newer"));
    else if (_following && !hasNewer() && _refreshPending)
        fetchFollowUp(QStringLiteral("refresh"));
}

void ConversationScrollback::applyPage(const QString &mode, qint64 cursor, const Json &answer)
{
    const bool isNewer = mode == QLatin1String("newer");
    // The answer is read before anything is changed, so an exception here leaves the loaded
    // messages in place.
    const HistoryPage page = HistoryPage::read(answer, *_openConversationId, !isNewer, cursor, _pages);
    // Only "tail" starts a new window. "refresh" asks for the same newest page but writes it over
    // the present entries, which keeps the older ones already loaded.
    if (mode == QLatin1String("tail"))
        _pages.clear();
    for (const Json &message : page.messages)
        _pages[message["sequence"].get<qint64>()] = message;
    _knownTotal = std::max(_knownTotal, page.total);
    _anchored = true;
    // Trimming works from the side opposite to the reading: older pages push out the newest
    // messages, other requests the oldest.
    trimPages(mode == QLatin1String("older"));
}

void ConversationScrollback::trimPages(bool dropNewest)
{
    qint64 total = 0;
    for (const auto &[sequence, message] : _pages)
        total += cost(message);
    // Entries are single messages, removed from one end only, so trimming opens no gap in the
    // middle. At least one stays, whatever its cost.
    while (_pages.size() > 1 && total > _pageCostLimit) {
        const auto victim = dropNewest ? std::prev(_pages.end()) : _pages.begin();
        total -= cost(victim->second);
        _pages.erase(victim);
    }
}

// The reference is good until the next invalidate, which destroys the cached list.
const Json &ConversationScrollback::messages()
{
    if (!_cachedMessages)
        _cachedMessages = merged();
    return *_cachedMessages;
}

QVariantList ConversationScrollback::messageList()
{
    if (!_cachedList)
        _cachedList = listOf(messages());
    return *_cachedList;
}

// The list is made against the one made last, place by place: a message that did not
// change keeps its map, and one whose text only grew gets the new text appended, so a long
// answer is not converted whole at every poll.
QVariantList ConversationScrollback::listOf(const Json &messages)
{
    QVariantList list;
    list.reserve(qsizetype(messages.size()));
    for (std::size_t position = 0; position < messages.size(); ++position) {
        const Json &message = messages[position];
        const bool known = position < _listSource.size();
        if (known && _listSource[position] == message) {
            list.append(_listShown.at(qsizetype(position)));
        } else if (const std::optional<std::string_view> more = known ? grownBy(_listSource[position], message) : std::nullopt) {
            // Only the text is changed in the copied map: when "Hel" becomes "Hello", just "lo" is
            // converted and appended.
            QVariantMap map = _listShown.at(qsizetype(position)).toMap();
            const QString text = QStringLiteral("text");
            map.insert(text, map.value(text).toString() + QString::fromUtf8(more->data(), qsizetype(more->size())));
            list.append(map);
        } else {
            list.append(jsonToVariant(message));
        }
    }
    // Source and result are replaced together, because a place found in the source is looked up in
    // the shown list without another check.
    _listSource = messages;
    _listShown = list;
    return list;
}

// What a message's text gained when that is all that changed in it.
std::optional<std::string_view> ConversationScrollback::grownBy(const Json &before, const Json &after)
{
    // Equal member counts, with each old member found again below, prove that no member was added
    // or removed.
    if (!before.is_object() || !after.is_object() || before.size() != after.size())
        return std::nullopt;
    const Json &had = memberAt(before, "text");
    const Json &has = memberAt(after, "text");
    if (!had.is_string() || !has.is_string())
        return std::nullopt;
    const std::string &old = had.get_ref<const std::string &>();
    const std::string &now = has.get_ref<const std::string &>();
    // The old text must be a true prefix of a longer one; an edited, shortened or unchanged text
    // is refused.
    if (now.size() <= old.size() || now.compare(0, old.size(), old) != 0)
        return std::nullopt;
    for (auto entry = before.begin(); entry != before.end(); ++entry) {
        if (entry.key() == "text")
            continue;
        const auto other = after.find(entry.key());
        if (other == after.end() || *other != entry.value())
            return std::nullopt;
    }
    // The view points into the later message and must be used while that lives. Both texts being
    // valid UTF-8, the cut falls between two characters.
    return std::string_view(now).substr(old.size());
}

Json ConversationScrollback::merged()
{
    Json result = Json::array();
    std::vector<const Json *> pages;
    for (const auto &[sequence, message] : _pages)
        pages.push_back(&message);
    // Away from the end, messages may be missing between the window and the live tail, so only the
    // pages are shown.
    if (!_following) {
        for (const Json *page : pages)
            result.push_back(*page);
        return result;
    }
    if (pages.empty()) {
        for (const Json &message : _tail)
            result.push_back(message);
        return result;
    }
    std::map<QString, std::size_t> byIdentity;
    std::map<std::string, std::vector<std::size_t>> bySignature;
    std::set<std::size_t> pageTextBytes;
    bool pageWithoutText = false;
    for (std::size_t position = 0; position < pages.size(); ++position) {
        if (const auto own = identity(*pages[position]))
            byIdentity.emplace(*own, position);
        // Page messages must have been stored with a string signature; a missing one makes this
        // conversion throw.
        bySignature[member(*pages[position], "_signature").get<std::string>()].push_back(position);
        const std::optional<std::size_t> bytes = textBytes(*pages[position]);
        pageWithoutText = pageWithoutText || !bytes;
        if (bytes)
            pageTextBytes.insert(*bytes);
    }
    // Only a text of a page's length can have a page's signature: a streamed answer is
    // hashed only when a page could hold it.
    const auto mayMatchPage = [&](const Json &message) {
        const std::optional<std::size_t> bytes = textBytes(message);
        return pageWithoutText || !bytes || pageTextBytes.count(*bytes) > 0;
    };
    // The cursor is the first page position not yet written out; held keeps live messages that
    // matched no page, until their place is known. Its pointers lead into the tail, which must not
    // grow or shrink during the merge.
    std::size_t cursor = 0;
    std::vector<const Json *> held;
    const auto flushHeld = [&] {
        for (const Json *message : held)
            result.push_back(*message);
        held.clear();
    };
    for (Json &message : _tail) {
        std::optional<std::size_t> match;
        const std::optional<QString> own = identity(message);
        if (own && byIdentity.count(*own)) {
            match = byIdentity[*own];
        } else if ((!own || !own->startsWith(QLatin1String("archive:"))) && mayMatchPage(message)) {
            const auto found = bySignature.find(signedBy(message));
            if (found != bySignature.end()) {
                // Takes the first equal text not yet passed, so repeats pair up in order: with
                // "ok" at positions 3 and 7, the first live "ok" takes 3, moves the cursor to 4,
                // and the next takes 7.
                const auto at = std::lower_bound(found->second.begin(), found->second.end(), cursor);
                if (at != found->second.end())
                    match = *at;
            }
        }
        // A match behind the cursor would need a step back in pages already written, so the
        // message is treated as unmatched.
        if (!match || *match < cursor) {
            held.push_back(&message);
            continue;
        }
        // Skipped pages come first, then held live messages, then the matched pair. Pages P1 P2 P3
        // with a tail of P2, X, P3 give P1, P2, X, P3.
        for (; cursor < *match; ++cursor)
            result.push_back(*pages[cursor]);
        flushHeld();
        result.push_back(mergedMessage(message, *pages[*match]));
        cursor = *match + 1;
    }
    // Live messages that the archive does not have yet end up after the last page, at the bottom
    // of the list.
    for (; cursor < pages.size(); ++cursor)
        result.push_back(*pages[cursor]);
    flushHeld();
    return result;
}

} // namespace tessary
