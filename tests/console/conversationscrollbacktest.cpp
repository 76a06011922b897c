// The conversation pager against the stand-in relay's archive over real HTTP: the fetch
// is the console link's own `call`, as the console builds it.
#include "consolefixture.h"
#include "relay-standin/routesseam.h"

#include "console/conversationscrollback.h"
#include "console/historypage.h"
#include "console/phonemessagelist.h"

#include <functional>

using namespace tessary;
using namespace tessary::test;

namespace {

// The scopes name the same conversations, hosts and projects that SetUp puts into the relay. The
// tests hand them over whole, both to observe and through the pager's scope callback.
const QString scopeOne = QStringLiteral("relay|net-1|conv-1|host-1|alpha|thread-alpha");
const QString scopeTwo = QStringLiteral("relay|net-1|conv-2|host-2|gamma|thread-gamma");

// The two ids play different parts: archive_item_id ties a live message to its archived copy,
// while itemId gives a message that is only live its "native:" key. An id that is not given is
// left out of the object and not written as null.
Json liveMessage(const char *role, const std::string &text, const char *archiveId = nullptr, const char *itemId = nullptr)
{
    Json message = Json::object();
    message["role"] = role;
    message["text"] = text;
    if (archiveId)
        message["archive_item_id"] = archiveId;
    if (itemId)
        message["itemId"] = itemId;
    return message;
}

} // namespace

// Drives a real pager with records made by hand, in place of the console's polling. The relay's
// archive answers the page requests, and the requests it logged show what the pager asked for and
// how often.
class ScrollbackTest : public ConsoleFixture
{
protected:
    void SetUp() override
    {
        ConsoleFixture::SetUp();
        for (const char *id : {"conv-1", "conv-2"}) {
            Json record = Json::object();
            // conv-1 belongs to host-1 and alpha, conv-2 to host-2 and gamma, which agrees with
            // scopeOne and scopeTwo.
            record["host_id"] = id == std::string("conv-1") ? "host-1" : "host-2";
            record["project_id"] = id == std::string("conv-1") ? "alpha" : "gamma";
            console.conversations.put(QString::fromLatin1(id), record);
        }
        // The callback reads the fixture's scope each time it is called, so a test can move the
        // screen to another conversation while a request is on its way.
        pager = std::make_unique<ConversationScrollback>([this] { return scope; },
                                                          [this](QString path) { return link->call(path); });
    }

    // One poll's record of a conversation.
    static Json record(const QString &id, bool paged, Json messages = Json::array())
    {
        // Without history_paging the pager shows just the messages of the record; with "before-v1"
        // it also fetches pages of the archive.
        Json conversation = Json::object();
        conversation["conversation_id"] = toStd(id);
        if (paged)
            conversation["history_paging"] = "before-v1";
        conversation["messages"] = std::move(messages);
        return conversation;
    }

    // Passes the scope of this moment, the same one the callback returns. A test that changes the
    // conversation therefore sets scope first and observes afterwards.
    void observe(const Json &conversation) { pager->observe(scope, conversation); }
    // Waits only for the request to end, whether it succeeded or failed; a test that needs success
    // checks the result itself.
    bool settled() { return spinUntil([&] { return !pager->loading(); }, 30000); }

    // The archive page requests, as sent (path percent-encoded, then the query).
    QStringList pageRequests() const
    {
        // The raw path is compared, because a decoded one would hide whether the conversation id
        // had been escaped.
        QStringList found;
        for (const StandinRequest &request : relay.requests()) {
            if (request.rawPath.endsWith(QLatin1String("/messages")))
                found.append(request.rawPath + QLatin1Char('?') + request.query.toString(QUrl::FullyEncoded));
        }
        return found;
    }

    // A message that is only live has no sequence and is listed as 0, which tells it from the
    // archived ones, whose numbers start at 1.
    std::vector<qint64> sequences()
    {
        std::vector<qint64> shown;
        for (const Json &message : pager->messages())
            shown.push_back(message.value("sequence", qint64(0)));
        return shown;
    }
    QStringList texts()
    {
        QStringList shown;
        for (const Json &message : pager->messages())
            shown.append(jsonString(message, "text"));
        return shown;
    }
    QStringList keys()
    {
        QStringList shown;
        for (const Json &message : pager->messages())
            shown.append(jsonString(message, "history_key"));
        return shown;
    }

    std::optional<QString> scope = scopeOne;
    std::unique_ptr<ConversationScrollback> pager;
};

TEST_F(ScrollbackTest, RecordWithoutPagingIsNeverFetchedAndShowsTheLiveTail)
{
    // The archive does hold messages, so a pager that fetched in spite of the missing mark would
    // leave a request in the log and show other texts.
    localrelay::RoutesSeam::archive(console, QStringLiteral("conv-1"), 5);
    const Json live = Json::array({liveMessage("user", "Сделай сайт"), liveMessage("assistant", "Готово")});
    observe(record(QStringLiteral("conv-1"), false, live));
    observe(record(QStringLiteral("conv-1"), false, live));
    // Gives an unwanted request time to reach the relay; without the pause the check below could
    // pass before it arrived.
    spin(100);

    EXPECT_TRUE(pageRequests().isEmpty());
    EXPECT_FALSE(pager->paged());
    EXPECT_EQ(texts(), QStringList({QStringLiteral("Сделай сайт"), QStringLiteral("Готово")}));
    EXPECT_EQ(pager->earlierControl(), QString());
}

TEST_F(ScrollbackTest, FirstObserveAsksOnceForTheNewestPageUnderTheEncodedId)
{
    // A slash left as it is would split the path and a question mark would begin the query.
    // Escaped, the space becomes %20, the slash %2F, the two UTF-8 bytes of ü become %C3%BC, and
    // the question mark %3F.
    const QString odd = QStringLiteral("chat 1/ü?");
    console.conversations.put(odd, console.conversations.find(QStringLiteral("conv-1"))->second);
    // With 45 messages and a limit of 40, the newest page holds 6 to 45 and the one before it 1 to
    // 5, so two requests reach the start.
    localrelay::RoutesSeam::archive(console, odd, 45);

    observe(record(odd, true));
    EXPECT_TRUE(pager->loading());
    observe(record(odd, true));   // the next poll while the page is on its way asks nothing more
    ASSERT_TRUE(settled());

    // before=0 asks for the newest page. Later requests pass the first sequence already held, here
    // 6, and get what lies before it.
    EXPECT_EQ(pageRequests(), QStringList(QStringLiteral("/api/conversations/chat%201%2F%C3%BC%3F/messages?before=0&limit=40")));
    EXPECT_TRUE(pager->anchored());
    EXPECT_EQ(pager->firstSequence(), 6);
    EXPECT_EQ(pager->lastSequence(), 45);
    EXPECT_EQ(pager->knownTotal(), 45);
    EXPECT_EQ(pager->earlierControl(), QStringLiteral("earlier"));

    runSync(pager->older());
    EXPECT_EQ(pageRequests().last(), QStringLiteral("/api/conversations/chat%201%2F%C3%BC%3F/messages?before=6&limit=40"));
    EXPECT_EQ(sequences().size(), 45u);
    EXPECT_FALSE(pager->hasOlder());
    EXPECT_EQ(pager->earlierControl(), QStringLiteral("start"));
}

TEST_F(ScrollbackTest, EmptyConversationIsTheStartOfTheConversation)
{
    observe(record(QStringLiteral("conv-1"), true));
    ASSERT_TRUE(settled());

    // An empty page is an answer too: the pager counts as anchored though it holds no message, and
    // so it shows the start and not a failure.
    EXPECT_TRUE(pager->anchored());
    EXPECT_FALSE(pager->hasOlder());
    EXPECT_FALSE(pager->failed());
    EXPECT_EQ(pager->earlierControl(), QStringLiteral("start"));
}

TEST_F(ScrollbackTest, OlderPagesPastTheCostLimitDropTheNewestAndHideTheTailUntilNewerPagesCatchUp)
{
    // 128 Ki characters a message: two pages fit in 24 MiB of cost, three do not.
    localrelay::RoutesSeam::archive(console, QStringLiteral("conv-1"), 200, 131072);
    // A reference into the relay's archive. The live copy below takes its text from there, so it
    // is the same message 200 and not a similar one.
    const auto &archived = localrelay::RoutesSeam::archived(console, QStringLiteral("conv-1"));
    // The first live message is also in the archive and the second is not, so the second is a sign
    // of whether the live tail is being shown.
    const Json live = Json::array({liveMessage("assistant", archived[199]["text"].get<std::string>(), "item-200"),
                                   liveMessage("user", "Ещё вопрос", nullptr, "u-1")});
    const auto poll = [&] { observe(record(QStringLiteral("conv-1"), true, live)); };
    poll();
    ASSERT_TRUE(settled());
    EXPECT_TRUE(pager->following());
    EXPECT_EQ(texts().last(), QStringLiteral("Ещё вопрос"));

    // The first page holds 161 to 200, so this one brings 121 to 160. At two units of cost a
    // character, forty messages make about 10 MiB, and two pages stay under the limit.
    runSync(pager->older());
    EXPECT_EQ(pager->firstSequence(), 121);
    EXPECT_EQ(pager->lastSequence(), 200);
    EXPECT_TRUE(pager->following());

    // Messages 81 to 120 would bring the cost to about 30 MiB, so the newest ones are let go. The
    // live tail is hidden with them, since it would otherwise follow straight after a gap in the
    // conversation.
    runSync(pager->older());
    EXPECT_EQ(pager->firstSequence(), 81);
    EXPECT_LT(*pager->lastSequence(), 200);
    EXPECT_FALSE(pager->following());
    EXPECT_TRUE(pager->hasNewer());
    EXPECT_FALSE(texts().contains(QStringLiteral("Ещё вопрос")));
    // With the tail hidden, the shown messages are exactly the archive pages held, so their sum
    // can be compared with the page limit.
    qint64 cost = 0;
    for (const Json &message : pager->messages())
        cost += ConversationScrollback::cost(message);
    EXPECT_LE(cost, ConversationScrollback::defaultPageCostLimit);

    // A poll while reading old pages asks for nothing: only the person goes forward.
    const int asked = int(pageRequests().size());
    poll();
    spin(100);
    EXPECT_EQ(pageRequests().size(), asked);

    // The failure check ends the loop: after a failed page there are still newer ones to fetch,
    // and hasNewer alone would keep it going for ever.
    while (pager->hasNewer() && !pager->failed())
        runSync(pager->newer());
    EXPECT_FALSE(pager->failed());
    EXPECT_EQ(pager->lastSequence(), 200);
    EXPECT_TRUE(pager->following());
    // Once the pages reach 200 again, the live tail returns and its first message meets its
    // archived copy, so the key must appear once and not twice.
    const QStringList shown = keys();
    EXPECT_EQ(shown.count(QStringLiteral("archive:item-200")), 1);
    EXPECT_EQ(texts().last(), QStringLiteral("Ещё вопрос"));
}

TEST_F(ScrollbackTest, ScopeChangeDuringARequestDropsItsAnswer)
{
    localrelay::RoutesSeam::archive(console, QStringLiteral("conv-1"), 3);
    localrelay::RoutesSeam::archive(console, QStringLiteral("conv-2"), 2);
    // The screen moves to another conversation while the first page is on its way.
    relay.override("GET", QStringLiteral("/api/conversations/conv-1/messages"),
                   [this](const StandinRequest &) {
                       // The handler runs while the first request is waiting for its reply, so the
                       // scope changes after the question was sent and before its answer arrives.
                       scope = scopeTwo;
                       observe(record(QStringLiteral("conv-2"), true));
                       // The answer is a proper page of conv-1, with its own id, three items in
                       // order and the cursor at the first of them. It can be dropped only because
                       // the screen has moved on.
                       Json page = Json::object();
                       page["conversation_id"] = "conv-1";
                       page["items"] = Json::array();
                       for (const Json &item : localrelay::RoutesSeam::archived(console, QStringLiteral("conv-1")))
                           page["items"].push_back(item);
                       page["total"] = 3;
                       page["has_more"] = false;
                       page["direction"] = "backward";
                       page["next_before"] = 1;
                       return StandinReply::json(page);
                   },
                   1);
    observe(record(QStringLiteral("conv-1"), true));
    // Both conditions are needed, because the pager is also not loading before anything has been
    // asked. The pause after it leaves time for the late answer of conv-1 to do harm.
    ASSERT_TRUE(spinUntil([&] { return pager->anchored() && !pager->loading(); }));
    spin(100);

    EXPECT_EQ(pager->openConversationId(), QStringLiteral("conv-2"));
    // Both archives name their messages from item-1, so the keys alone do not tell the
    // conversations apart. The count does: two messages here, where conv-1 would have shown three.
    EXPECT_EQ(keys(), QStringList({QStringLiteral("archive:item-1"), QStringLiteral("archive:item-2")}));
    EXPECT_EQ(pageRequests().last(), QStringLiteral("/api/conversations/conv-2/messages?before=0&limit=40"));
    EXPECT_EQ(pager->knownTotal(), 2);
}

TEST_F(ScrollbackTest, ChangedConfirmedMessageFailsThePageAndOnlyRetryAsksAgain)
{
    localrelay::RoutesSeam::archive(console, QStringLiteral("conv-1"), 5);
    Json conversation = record(QStringLiteral("conv-1"), true);
    observe(conversation);
    ASSERT_TRUE(settled());
    const QStringList before = texts();

    // Index 2 is sequence 3, which the pager already holds as confirmed. The newest page covers
    // all five messages, so reading it again is sure to meet the changed text.
    localrelay::RoutesSeam::archived(console, QStringLiteral("conv-1"))[2]["text"] = "переписанное сообщение";
    conversation["history_pending_revision"] = "r1";
    observe(conversation);   // a changed revision re-reads the newest page
    ASSERT_TRUE(settled());
    EXPECT_EQ(pager->failureText(), ConversationScrollback::failureMessage());
    EXPECT_EQ(pager->earlierControl(), QStringLiteral("failure"));
    EXPECT_EQ(texts(), before);

    // Polls go on every two seconds; the failure waits for the person.
    const int asked = int(pageRequests().size());
    // Each of these revisions would set off another reading if the failure did not hold it back.
    for (const char *revision : {"r2", "r3", "r4"}) {
        conversation["history_pending_revision"] = revision;
        observe(conversation);
    }
    spin(150);
    EXPECT_EQ(pageRequests().size(), asked);
    EXPECT_TRUE(pager->failed());

    // The archive still holds the rewritten message, so the retry sends one request, fails in the
    // same way and leaves the shown texts as they were.
    runSync(pager->retry());
    EXPECT_EQ(pageRequests().size(), asked + 1);
    EXPECT_TRUE(pager->failed());
    EXPECT_EQ(texts(), before);
}

TEST_F(ScrollbackTest, FailedFirstPageWaitsForRetry)
{
    localrelay::RoutesSeam::archive(console, QStringLiteral("conv-1"), 3);
    // The last argument limits the error to one request, so the retry further down reaches the
    // real archive.
    relay.override("GET", QStringLiteral("/api/conversations/conv-1/messages"),
                   StandinReply::error(500, QStringLiteral("Ошибка сервера")), 1);
    observe(record(QStringLiteral("conv-1"), true));
    ASSERT_TRUE(settled());
    EXPECT_TRUE(pager->failed());
    // A failed first page leaves the pager without any history, yet the next poll does not ask for
    // it again; the count of one request shows it.
    observe(record(QStringLiteral("conv-1"), true));
    spin(100);
    EXPECT_EQ(pageRequests().size(), 1);

    runSync(pager->retry());
    EXPECT_FALSE(pager->failed());
    EXPECT_EQ(sequences(), std::vector<qint64>({1, 2, 3}));
}

// Every check of a page answer: the request fails as a whole with the one shown text, the
// pages already held stay, and the check's own text names what was wrong.
TEST_F(ScrollbackTest, EveryAnswerCheckRefusesTheWholePage)
{
    // Of the 50 messages the newest page holds 11 to 50, so the cases that ask for older ones send
    // the cursor 11, and the others send 0.
    localrelay::RoutesSeam::archive(console, QStringLiteral("conv-1"), 50);
    observe(record(QStringLiteral("conv-1"), true));
    ASSERT_TRUE(settled());
    ASSERT_EQ(pager->firstSequence(), 11);
    // A copy and not a reference, so the answers spoiled below leave the relay's archive as it is
    // for the retry at the end.
    const auto archived = localrelay::RoutesSeam::archived(console, QStringLiteral("conv-1"));
    const auto item = [&](qint64 sequence) { return archived[std::size_t(sequence - 1)]; };
    // Builds a page that passes unless a case spoils it. Going backward the cursor is the first
    // sequence, going forward the last: for 49 and 50 next_before is 49. An empty page gets no
    // cursor, and a case that needs one adds it.
    const auto page = [&](std::initializer_list<qint64> sequences, qint64 total, bool backward = true) {
        Json answer = Json::object();
        answer["conversation_id"] = "conv-1";
        answer["items"] = Json::array();
        for (const qint64 sequence : sequences)
            answer["items"].push_back(item(sequence));
        answer["total"] = total;
        answer["has_more"] = true;
        answer["direction"] = backward ? "backward" : "forward";
        if (sequences.size() > 0)
            answer[backward ? "next_before" : "next_after"] = backward ? *sequences.begin() : *(sequences.end() - 1);
        return answer;
    };
    struct Case
    {
        const char *name;
        bool older;   // "before" the first loaded page, else the newest page again
        std::function<Json()> answer;
        const char *text;
    };
    // Each case departs from a good page in the one point its text names. Some pages are wrong
    // only beside what was asked or is held: 10 and 11 do not both lie before cursor 11, and a
    // total of 40 denies the confirmed messages 41 to 50.
    const std::vector<Case> cases = {
        {"another conversation", false, [&] { Json a = page({49, 50}, 50); a["conversation_id"] = "conv-2"; return a; },
         "Неподтверждённая страница истории"},
        {"items not a list", false, [&] { Json a = page({49, 50}, 50); a["items"] = Json::object(); return a; },
         "Неподтверждённая страница истории"},
        {"total not an integer", false, [&] { Json a = page({49, 50}, 50); a["total"] = "50"; return a; },
         "Неподтверждённая страница истории"},
        {"has_more missing", false, [&] { Json a = page({49, 50}, 50); a.erase("has_more"); return a; },
         "Неподтверждённая страница истории"},
        {"forward answer to before", false, [&] { Json a = page({49, 50}, 50); a["direction"] = "forward"; return a; },
         "Неподтверждённая страница истории"},
        {"descending", false, [&] { Json a = page({50, 49}, 50); a["next_before"] = 50; return a; }, "Неверный порядок истории"},
        {"sequence zero", false, [&] { Json a = page({49, 50}, 50); a["items"][0]["sequence"] = 0; return a; },
         "Неверный порядок истории"},
        {"item id not text", false, [&] { Json a = page({49, 50}, 50); a["items"][0]["item_id"] = 49; return a; },
         "Неверный порядок истории"},
        {"unknown role", false, [&] { Json a = page({49, 50}, 50); a["items"][1]["role"] = "system"; return a; },
         "Неверный порядок истории"},
        {"not before the cursor", true, [&] { return page({10, 11}, 50); }, "Страница за пределами запроса"},
        {"over a hundred items", false,
         [&] {
             Json a = page({}, 50);
             // The copies get rising sequences and ids of their own, so neither the order nor a
             // repeated id is at fault, and only the number of items is left to refuse.
             for (qint64 sequence = 1; sequence <= 101; ++sequence) {
                 Json extra = item(1);
                 extra["sequence"] = sequence;
                 extra["item_id"] = "extra-" + std::to_string(sequence);
                 a["items"].push_back(extra);
             }
             a["next_before"] = 1;
             return a;
         },
         "Слишком много сообщений в странице"},
        {"cursor does not move", false, [&] { Json a = page({49, 50}, 50); a["next_before"] = 48; return a; },
         "История не продвигается"},
        {"empty page says more", true, [&] { Json a = page({}, 50); return a; }, "История не продвигается"},
        {"confirmed history shrank", false, [&] { return page({39, 40}, 40); },
         "Завершённая история неожиданно уменьшилась"},
        {"empty page of a history", true, [&] { Json a = page({}, 50); a["has_more"] = false; return a; },
         "Неподтверждённые границы истории"},
        {"item beyond the total", false,
         [&] {
             // Message 51 is in order and has a new id, but the page itself gives a total of 50.
             Json a = page({49, 50}, 50);
             Json extra = item(1);
             extra["sequence"] = 51;
             extra["item_id"] = "item-51";
             a["items"].push_back(extra);
             return a;
         },
         "Неподтверждённые границы истории"},
        {"repeated item id", false, [&] { Json a = page({49, 50}, 50); a["items"][1]["item_id"] = "item-49"; return a; },
         "Повтор идентификатора сообщения"},
        {"stored message rewritten", false, [&] { Json a = page({49, 50}, 50); a["items"][1]["text"] = "иначе"; return a; },
         "Сохранённое сообщение неожиданно изменилось"},
        {"stored message turned pending", false,
         [&] { Json a = page({49, 50}, 50); a["items"][1]["pending"] = true; return a; },
         "Сохранённое сообщение неожиданно изменилось"},
    };
    // Taken once before the cases, so a refused page that left even one message behind would also
    // show in every case after it.
    const std::vector<qint64> held = sequences();
    for (const Case &each : cases) {
        SCOPED_TRACE(each.name);
        const Json answer = each.answer();
        // The same answer goes to the pager over HTTP and then straight to the page reader, so
        // both judge the same data.
        relay.override("GET", QStringLiteral("/api/conversations/conv-1/messages"), StandinReply::json(answer), 1);
        runSync(each.older ? pager->older() : pager->latest());
        EXPECT_EQ(pager->failureText(), ConversationScrollback::failureMessage());
        EXPECT_EQ(sequences(), held);
        const QString cursorText = each.older ? QStringLiteral("11") : QStringLiteral("0");
        // Confirms that the case sent its own request, with the cursor it was meant for, and was
        // not judged by the failure of the case before.
        EXPECT_TRUE(pageRequests().last().contains(QStringLiteral("before=") + cursorText));
        // The reader compares a page with the messages already held, keyed by sequence. The record
        // carried no live messages, so each message here has a sequence to be keyed by.
        std::map<qint64, Json> loaded;
        for (const Json &message : pager->messages())
            loaded[message["sequence"].get<qint64>()] = message;
        // The pager shows one text for every failure, so only reading the page directly tells
        // which check refused it.
        EXPECT_EQ(failureOf([&] { HistoryPage::read(answer, QStringLiteral("conv-1"), true, each.older ? 11 : 0, loaded); }),
                  QString::fromUtf8(each.text));
    }
    // A good answer after all that is taken again.
    runSync(pager->retry());
    EXPECT_FALSE(pager->failed());
}

TEST_F(ScrollbackTest, LiveMessageAlreadyArchivedIsShownOnceWithTheArchiveKey)
{
    localrelay::RoutesSeam::archive(console, QStringLiteral("conv-1"), 3);
    const auto &archived = localrelay::RoutesSeam::archived(console, QStringLiteral("conv-1"));
    // Three ways for a live message to meet the archive: the first is matched by role and text,
    // the second by its archive id, and the third matches nothing and is added at the end.
    const Json live = Json::array({
        // The same role and text without an id, then the same archive id.
        liveMessage(archived[1]["role"].get<std::string>().c_str(), archived[1]["text"].get<std::string>()),
        liveMessage(archived[2]["role"].get<std::string>().c_str(), archived[2]["text"].get<std::string>(), "item-3"),
        liveMessage("user", "Что дальше?", nullptr, "u-7"),
    });
    observe(record(QStringLiteral("conv-1"), true, live));
    ASSERT_TRUE(settled());

    // Three archived and three live messages give four and not six; the 0 is the live one that has
    // no sequence.
    EXPECT_EQ(sequences(), std::vector<qint64>({1, 2, 3, 0}));
    EXPECT_EQ(keys(), QStringList({QStringLiteral("archive:item-1"), QStringLiteral("archive:item-2"),
                                   QStringLiteral("archive:item-3"), QStringLiteral("native:user:u-7")}));
    EXPECT_EQ(texts().last(), QStringLiteral("Что дальше?"));
}

TEST_F(ScrollbackTest, PendingArchivedMessageShowsItsLongerLiveText)
{
    localrelay::RoutesSeam::archive(console, QStringLiteral("conv-1"), 2);
    Json pending = Json::object();
    pending["sequence"] = 3;
    pending["item_id"] = "item-3";
    pending["role"] = "assistant";
    pending["text"] = "Пишу";
    pending["pending"] = true;
    // Added to the relay's own archive before the first observe, so the pending message arrives
    // with the first page.
    localrelay::RoutesSeam::archived(console, QStringLiteral("conv-1")).push_back(pending);
    Json growing = liveMessage("assistant", "Пишу ответ про сайт", "item-3");
    growing["streaming"] = true;
    observe(record(QStringLiteral("conv-1"), true, Json::array({growing})));
    ASSERT_TRUE(settled());

    // The two are merged into one: the sequence comes from the archive, the longer text and the
    // streaming mark from the live message. A failed match would leave "Пишу" in place and add a
    // fourth message.
    const Json shown = pager->messages().back();
    EXPECT_EQ(shown["sequence"], 3);
    EXPECT_EQ(shown["text"], "Пишу ответ про сайт");
    EXPECT_EQ(shown["streaming"], true);
    EXPECT_EQ(pager->messages().size(), 3u);
}

TEST_F(ScrollbackTest, NewPendingRevisionRereadsTheNewestPageOnceAndKeepsOlderPages)
{
    localrelay::RoutesSeam::archive(console, QStringLiteral("conv-1"), 45);
    Json conversation = record(QStringLiteral("conv-1"), true);
    observe(conversation);
    ASSERT_TRUE(settled());
    // Loads 1 to 5 as well, so the test can tell whether reading 6 to 45 again throws the older
    // page away.
    runSync(pager->older());
    ASSERT_EQ(pager->firstSequence(), 1);
    const int asked = int(pageRequests().size());

    conversation["history_pending_revision"] = "r1";
    observe(conversation);
    ASSERT_TRUE(settled());
    observe(conversation);   // the same revision again asks nothing
    spin(100);

    // One request for two polls: the revision is remembered once it has been read, and only a
    // different one asks again.
    EXPECT_EQ(pageRequests().size(), asked + 1);
    EXPECT_TRUE(pageRequests().last().endsWith(QLatin1String("before=0&limit=40")));
    EXPECT_EQ(pager->firstSequence(), 1);
    EXPECT_EQ(pager->lastSequence(), 45);
}

TEST_F(ScrollbackTest, FallingArchiveTotalDropsOnlyPendingMessagesBeyondIt)
{
    for (const bool confirmedBeyond : {false, true}) {
        SCOPED_TRACE(confirmedBeyond ? "a confirmed message lies beyond" : "only pending messages lie beyond");
        // Both rounds use conv-1, so the relay's archive and the pager are emptied first;
        // otherwise the second round would start with the messages and marks of the first.
        localrelay::RoutesSeam::forgetArchives(console);
        localrelay::RoutesSeam::archive(console, QStringLiteral("conv-1"), 5);
        auto &items = localrelay::RoutesSeam::archived(console, QStringLiteral("conv-1"));
        // Indexes 3 and 4 are sequences 4 and 5, the two beyond the new total of 3. The marks are
        // set before the first page is read, so the pager holds them.
        items[3]["pending"] = true;
        if (!confirmedBeyond)
            items[4]["pending"] = true;
        pager->reset();
        Json conversation = record(QStringLiteral("conv-1"), true);
        observe(conversation);
        ASSERT_TRUE(settled());
        ASSERT_EQ(pager->lastSequence(), 5);

        conversation["archive_total"] = 3;
        conversation["history_mutable"] = true;
        // The result is checked without waiting, because the messages are dropped while the record
        // is being observed and not by a later page.
        observe(conversation);
        // When 4 and 5 are both pending they go and the total becomes 3. When 5 is confirmed
        // nothing is dropped, not even the pending 4, and the total stays 5.
        EXPECT_EQ(pager->knownTotal(), confirmedBeyond ? 5 : 3);
        EXPECT_EQ(pager->lastSequence(), confirmedBeyond ? 5 : 3);
    }
}

TEST_F(ScrollbackTest, LiveTailKeepsWithinItsCostAndAlwaysItsNewestMessage)
{
    Json live = Json::array();
    // Each message is one letter repeated, from a to e, so its first character tells which one it
    // is. Three cost 7.2 million, under the limit of 8,388,608, and a fourth would make 9.6
    // million.
    for (int i = 0; i < 5; ++i)
        live.push_back(liveMessage(i % 2 ? "assistant" : "user", std::string(1200000, char('a' + i))));
    observe(record(QStringLiteral("conv-1"), false, live));
    // 2.4 MB of cost each: three fit in 8 MiB.
    EXPECT_EQ(pager->messages().size(), 3u);
    EXPECT_EQ(pager->messages().back()["text"].get<std::string>()[0], 'e');

    // This message alone costs 10 million, more than the whole limit, and is still kept, so the
    // newest message does not vanish for being long.
    Json huge = Json::array({liveMessage("user", std::string(5000000, 'z'))});
    observe(record(QStringLiteral("conv-1"), false, huge));
    EXPECT_EQ(pager->messages().size(), 1u);
}

// The console's list takes each poll's messages from the history: while an answer streams,
// only the part of it that grew is redrawn, and the question above it is left alone.
TEST_F(ScrollbackTest, AGrowingAnswerRedrawsOnlyTheListRowItGrewIn)
{
    // The answer is long enough for the list to split it over several rows; in a single row the
    // test could not tell a partial redraw from a full one.
    std::string answer;
    for (int line = 0; line < 200; ++line)
        answer += "Строка длинного ответа номер " + std::to_string(line) + "\n";
    const Json question = liveMessage("user", "Расскажи подробно", nullptr, "u-1");
    Json growing = liveMessage("assistant", answer, nullptr, "a-1");
    growing["streaming"] = true;
    PhoneMessageList list;
    observe(record(QStringLiteral("conv-1"), false, Json::array({question, growing})));
    list.update(pager->messageList());
    const int rows = list.rowCount();
    // Two messages in more than three rows prove that the split took place.
    ASSERT_GT(rows, 3);

    std::vector<std::pair<int, int>> changed;
    int rowChanges = 0;
    // Connected after the first update, so filling the list is not counted, only what the second
    // update does.
    QObject::connect(&list, &QAbstractItemModel::dataChanged, &list,
                     [&](const QModelIndex &first, const QModelIndex &last) { changed.emplace_back(first.row(), last.row()); });
    // These two signals take the same arguments and can share a loop; modelReset takes none and is
    // connected by itself.
    for (const auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
        QObject::connect(&list, signal, &list, [&] { ++rowChanges; });
    QObject::connect(&list, &QAbstractItemModel::modelReset, &list, [&] { ++rowChanges; });
    growing["text"] = answer + "и ещё";
    observe(record(QStringLiteral("conv-1"), false, Json::array({question, growing})));
    list.update(pager->messageList());

    // Row 0 is the bottom of the conversation, where the answer grows. One change from row 0 to
    // row 0 means the rest of the answer and the question were left alone.
    EXPECT_EQ(changed, (std::vector<std::pair<int, int>>{{0, 0}}));
    EXPECT_EQ(rowChanges, 0);
    ASSERT_EQ(list.rowCount(), rows);
    QString shown;
    // The rows are numbered from the newest upwards, so the text is put together from the last row
    // down to 0. It must equal the question and the answer joined, with no character lost or
    // doubled where the rows were split.
    for (int row = rows - 1; row >= 0; --row)
        shown += list.data(list.index(row), PhoneMessageList::TextRole).toString();
    EXPECT_EQ(shown, QStringLiteral("Расскажи подробно") + fromStd(answer) + QStringLiteral("и ещё"));
    EXPECT_EQ(list.data(list.index(0), PhoneMessageList::StreamingRole), true);
}
