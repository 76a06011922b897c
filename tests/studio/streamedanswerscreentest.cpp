// A long answer streamed into the studio as a person meets it: the real program on a
// private display with the scripted fake agent, which answers a task with a few hundred
// numbered pieces of 30 characters, as fast as it can. The window shows the answer whole
// and in order (read back through the accessibility tree while the person drags the list's
// scroll bar from the answer's first piece to its last), and the joins between the parts a
// long answer is drawn in are photographed where they show.
#include "hubscreen.h"
#include "scrolledpieces.h"

using namespace tessary;
using namespace tessary::test;

namespace {

// The thread, turn and item the fake agent's numbered flood names.
const char *const kThread = "019b2c3e-5d1a-7e40-9c11-3f2a6b8d0e71";
const char *const kTurn = "019b2c3e-6a02-7b13-8e5f-1c9d4a7b2e60";
constexpr long kPieces = 900;

QString piece(long n)
{
    return QStringLiteral("#%1 ").arg(n, 6, 10, QLatin1Char('0'))
           + (n % 10 == 9 ? QStringLiteral("слово за словом ответ\n") : QStringLiteral("слово за словом ответ "));
}

Json notice(const char *method, Json params)
{
    Json message = Json::object();
    message["method"] = method;
    message["params"] = std::move(params);
    return writeAction(message);
}

// The signed-in agent on the flood's thread, answering a task with the numbered pieces.
Json streamingRules()
{
    const Json thread = Json{{"thread", Json{{"id", kThread}, {"turns", Json::array()}}}};
    Json rules = Json::array({rule("thread/start", Json::array({answerWith(thread)})),
                              rule("thread/resume", Json::array({answerWith(thread)}))});
    for (const Json &each : signedInHubRules())
        rules.push_back(each);
    const Json started = Json{{"id", kTurn}, {"status", "inProgress"}};
    const Json completed = Json{{"id", kTurn}, {"status", "completed"}};
    Json flood = Json{{"flood", kPieces}, {"numbered", true}, {"method", "item/agentMessage/delta"}};
    rules.push_back(rule("turn/start",
                         Json::array({answerWith(Json{{"turn", started}}),
                                      notice("turn/started", Json{{"threadId", kThread}, {"turn", started}}), flood,
                                      notice("turn/completed", Json{{"threadId", kThread}, {"turn", completed}})}),
                         false));
    return rules;
}

} // namespace

TEST(StreamedAnswerScreen, ALongAnswerShowsWholeAndInOrderAndCanBeScrolledThrough)
{
    HubScreen hub;
    hub.fakeAgent(streamingRules());
    ASSERT_TRUE(hub.open());
    AccessibleScreen &screen = hub.screen;
    ASSERT_TRUE(screen.find(label(QStringLiteral("Codex на связи"))));
    ASSERT_TRUE(hub.typeTask(QStringLiteral("Напиши длинный ответ")));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Сделать"))));

    // The newest piece shows at the bottom as soon as it came, the turn then ends.
    const ScreenQuery answer = ScreenQuery::ofRole(QStringLiteral("text")).containing(QStringLiteral("слово за словом"));
    ASSERT_TRUE(screen.find(ScreenQuery::ofRole(QStringLiteral("text")).containing(piece(kPieces - 1)), 60000));
    ASSERT_TRUE(screen.find(ScreenQuery::ofRole(QStringLiteral("label")).containing(QStringLiteral("Codex закончил"))));
    hub.photograph(QStringLiteral("streamed-answer-newest"));

    QString sent;
    for (long n = 0; n < kPieces; ++n)
        sent += piece(n);
    const ScrolledReading reading =
        readScrolledPieces(screen, answer, ScreenQuery::ofRole(QStringLiteral("text")).containing(piece(0)), piece(kPieces - 1));
    EXPECT_TRUE(reading.problem.isEmpty()) << reading.problem.toStdString();
    EXPECT_EQ(reading.text(), sent) << "read " << reading.text().size() << " of " << sent.size() << " characters";
    EXPECT_GT(reading.pieces.size(), 10) << "a long answer is drawn in parts, each laid out on its own";
    EXPECT_GT(reading.stops, 1) << "the answer is taller than the window: read while scrolling";

    // Back up a little, so that a join of two parts stands in the middle of the view.
    const QList<ScreenNode> shown = showingPieces(screen, answer);
    ASSERT_FALSE(shown.isEmpty());
    ASSERT_TRUE(screen.wheel(shown.last().rect.center(), -3));
    QThread::msleep(600);
    hub.photograph(QStringLiteral("streamed-answer-scrolled"));
    EXPECT_FALSE(screen.look(ScreenQuery::ofRole(QStringLiteral("text")).containing(piece(kPieces - 1)), 0) &&
                 screen.look(ScreenQuery::ofRole(QStringLiteral("text")).containing(piece(0)), 0))
        << "the whole answer cannot show at once";
}
