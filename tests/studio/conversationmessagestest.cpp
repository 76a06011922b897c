// The conversation's message list as the screen reads it: newest at row 0, a long message
// as several parts, and following the controller with row updates and inserts rather than
// a rebuild, so a long conversation stays cheap while an answer streams in.

#include "agent/codexbridge.h"
#include "agent/tessarycontroller.h"
#include "studio/conversationmessages.h"

#include "tempdir.h"

#include <QAbstractItemModelTester>
#include <QElapsedTimer>
#include <QTest>
#include <gtest/gtest.h>

using namespace tessary;
using tessary::test::TempDir;

namespace {

Json message(const char *role, const char *text, const char *phase = nullptr, const char *itemId = nullptr)
{
    Json entry = Json::object();
    entry["role"] = role;
    entry["text"] = text;
    if (phase)
        entry["phase"] = phase;
    if (itemId)
        entry["itemId"] = itemId;
    return entry;
}

struct Signals
{
    int resets = 0;
    std::vector<std::pair<int, int>> inserted;
    std::vector<std::pair<int, int>> changed;
    std::vector<QList<int>> changedRoles;
};

class ConversationMessagesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (const char *id : {"project-a", "project-b"}) {
            auto project = std::make_shared<TessaryProject>();
            project->id = QString::fromUtf8(id);
            project->name = project->id;
            controller.projects.append(project);
        }
        controller.selectedId = QStringLiteral("project-a");
        controller.project()->messages = Json::array({message("user", "Сделай сайт", nullptr, "u1"),
                                                      message("assistant", "Смотрю файлы", "commentary", "m1")});
        model = std::make_unique<ConversationMessages>(&controller);
        tester = std::make_unique<QAbstractItemModelTester>(model.get(), QAbstractItemModelTester::FailureReportingMode::Fatal);
        QObject::connect(model.get(), &QAbstractItemModel::modelReset, [this] { ++seen.resets; });
        QObject::connect(model.get(), &QAbstractItemModel::rowsInserted,
                         [this](const QModelIndex &, int first, int last) { seen.inserted.emplace_back(first, last); });
        QObject::connect(model.get(), &QAbstractItemModel::dataChanged,
                         [this](const QModelIndex &from, const QModelIndex &to, const QList<int> &roles) {
                             seen.changed.emplace_back(from.row(), to.row());
                             seen.changedRoles.push_back(roles);
                         });
    }

    QVariant at(int row, const char *role) const
    {
        return model->data(model->index(row), model->roleNames().key(role));
    }

    TempDir dir;
    TessaryController controller{dir.path()};
    std::unique_ptr<ConversationMessages> model;
    std::unique_ptr<QAbstractItemModelTester> tester;
    Signals seen;
};

} // namespace

TEST_F(ConversationMessagesTest, TheNewestMessageIsTheFirstRow)
{
    ASSERT_EQ(model->rowCount(), 2);
    EXPECT_EQ(at(0, "text"), QVariant(QStringLiteral("Смотрю файлы")));
    EXPECT_EQ(at(0, "isUser"), QVariant(false));
    EXPECT_EQ(at(0, "phase"), QVariant(QStringLiteral("commentary")));
    EXPECT_EQ(at(0, "isWork"), QVariant(true));
    EXPECT_EQ(at(0, "position"), QVariant(1));
    EXPECT_EQ(at(1, "isUser"), QVariant(true));
    EXPECT_FALSE(at(1, "phase").isValid());
    EXPECT_EQ(at(1, "messageKey"), QVariant(QStringLiteral("u1")));
    EXPECT_TRUE(model->hasWork());
}

TEST_F(ConversationMessagesTest, AStreamedDeltaRedrawsOneRowAndANewMessageInsertsOne)
{
    Json &messages = controller.project()->messages;
    Json streaming = message("assistant", "Гото");
    streaming["streaming"] = true;
    messages.push_back(streaming);
    controller.notifyListeners();
    EXPECT_EQ(seen.inserted, (std::vector<std::pair<int, int>>{{0, 0}}));
    EXPECT_EQ(at(0, "streaming"), QVariant(true));
    // Without an item id the key is the position from the oldest message.
    EXPECT_EQ(at(0, "messageKey"), QVariant(QStringLiteral("2")));

    messages[2]["text"] = "Готово";
    messages[2]["streaming"] = false;
    controller.notifyListeners();
    EXPECT_EQ(seen.changed, (std::vector<std::pair<int, int>>{{0, 0}}));
    EXPECT_EQ(at(0, "text"), QVariant(QStringLiteral("Готово")));

    // The commentary turns into a final answer: the list no longer holds work.
    messages[1]["phase"] = "final_answer";
    controller.notifyListeners();
    EXPECT_EQ(seen.changed.back(), (std::pair<int, int>{1, 1}));
    EXPECT_FALSE(model->hasWork());
    EXPECT_EQ(seen.resets, 0);
}

TEST_F(ConversationMessagesTest, AnotherProjectOrAShorterHistoryStartsAfresh)
{
    controller.selectedId = QStringLiteral("project-b");
    controller.notifyListeners();
    EXPECT_EQ(seen.resets, 1);
    EXPECT_EQ(model->rowCount(), 0);
    EXPECT_FALSE(model->hasWork());

    controller.selectedId = QStringLiteral("project-a");
    controller.notifyListeners();
    EXPECT_EQ(model->rowCount(), 2);
    controller.project()->messages.erase(0);
    controller.notifyListeners();
    EXPECT_EQ(seen.resets, 3);
    EXPECT_EQ(model->rowCount(), 1);

    controller.selectedId.reset();
    controller.notifyListeners();
    EXPECT_EQ(model->rowCount(), 0);
}

namespace {

// The agent's piece of the answer, as the bridge hands it to the controller.
Json deltaEvent(const std::string &text)
{
    Json params = Json::object();
    params["threadId"] = "th-1";
    params["turnId"] = "turn-1";
    params["itemId"] = "m2";
    params["delta"] = text;
    Json event = Json::object();
    event["method"] = "item/agentMessage/delta";
    event["params"] = params;
    return event;
}

// Every row's text, oldest part first.
QString shownText(const ConversationMessages &model, std::size_t position)
{
    QString text;
    for (int row = model.rowCount() - 1; row >= 0; --row) {
        const QModelIndex index = model.index(row);
        if (model.data(index, ConversationMessages::PositionRole).toInt() == int(position))
            text += model.data(index, ConversationMessages::TextRole).toString();
    }
    return text;
}

} // namespace

// A long answer streams in: each notice brings the text it gained, which redraws the
// answer's last part and inserts the parts it adds below it; nothing else is touched, and
// the parts read top to bottom are the answer as sent.
TEST_F(ConversationMessagesTest, AStreamedAnswerGrowsItsLastPartAndAddsPartsBelowIt)
{
    controller.project()->threadId = QStringLiteral("th-1");
    controller.turnId = QStringLiteral("turn-1");
    std::string sent;
    int notices = 0;
    QObject::connect(&controller, &TessaryController::changed, [&] { ++notices; });
    for (int piece = 0; piece < 3000; ++piece) {
        const std::string text = "#" + std::to_string(piece) + (piece % 10 == 9 ? " слово за словом\n" : " слово за словом ");
        sent += text;
        Q_EMIT controller.bridge->event(deltaEvent(text));
        // Now and then the window's loop runs, as it does between the agent's reads.
        if (piece % 100 == 99)
            QTest::qWait(int(TessaryController::streamNoticeInterval.count()) * 2);
    }
    QTest::qWait(int(TessaryController::streamNoticeInterval.count() + ConversationMessages::textInterval.count()) * 2);
    EXPECT_LE(notices, 40) << "the pieces are told together, not one by one";
    ASSERT_EQ(controller.project()->messages.size(), 3u);
    EXPECT_EQ(shownText(*model, 2), QString::fromStdString(sent));
    EXPECT_EQ(seen.resets, 0);
    EXPECT_GT(model->rowCount(), 30) << "the long answer is drawn as parts";
    for (const auto &[first, last] : seen.inserted)
        EXPECT_EQ(first, 0) << "parts come in at the bottom";
    for (const auto &[first, last] : seen.changed)
        EXPECT_LE(last - first, 0) << "one row redrawn per notice";
    // A delegate reads again only what a piece changes, not the message's other roles.
    const QList<int> textRoles{ConversationMessages::TextRole, ConversationMessages::LastPartRole};
    for (const QList<int> &roles : seen.changedRoles)
        EXPECT_EQ(roles, textRoles);
    // The last part and only it says it is the last; the first opens the message.
    EXPECT_EQ(at(0, "lastPart"), QVariant(true));
    EXPECT_EQ(at(1, "lastPart"), QVariant(false));
    EXPECT_EQ(at(model->rowCount() - 3, "part"), QVariant(0));
    EXPECT_EQ(at(model->rowCount() - 1, "position"), QVariant(0)) << "the older messages keep their rows above";
    EXPECT_EQ(model->count(), 3);
}

// Pieces of an answer told to the list one by one: its text is redrawn at most once an
// interval (each redraw repaints the whole conversation), and the text the last notice
// told of is drawn when its interval ends, whole.
TEST_F(ConversationMessagesTest, StreamedTextIsRedrawnAtMostOnceAnInterval)
{
    controller.project()->threadId = QStringLiteral("th-1");
    controller.turnId = QStringLiteral("turn-1");
    std::string sent = "Начало ";
    Q_EMIT controller.bridge->event(deltaEvent(sent));
    QTest::qWait(int(TessaryController::streamNoticeInterval.count()) * 2);
    ASSERT_EQ(shownText(*model, 2), QString::fromStdString(sent));
    seen.changed.clear();
    seen.changedRoles.clear();
    QElapsedTimer streaming;
    streaming.start();
    const int pieces = 40;
    for (int piece = 0; piece < pieces; ++piece) {
        const std::string text = "#" + std::to_string(piece) + " слово ";
        sent += text;
        Q_EMIT controller.bridge->event(deltaEvent(text));
        // Told at once, as the controller tells a piece that only lengthened the text.
        ASSERT_TRUE(controller.streamedText());
        Q_EMIT controller.changed();
        QTest::qWait(5);
    }
    const qint64 elapsed = streaming.elapsed();
    EXPECT_LE(seen.changed.size(), std::size_t(elapsed / ConversationMessages::textInterval.count() + 2))
        << pieces << " notices in " << elapsed << " ms";
    QTest::qWait(int(ConversationMessages::textInterval.count()) * 2);
    EXPECT_EQ(shownText(*model, 2), QString::fromStdString(sent));
    EXPECT_FALSE(seen.changed.empty());
    for (const QList<int> &roles : seen.changedRoles)
        EXPECT_EQ(roles, (QList<int>{ConversationMessages::TextRole, ConversationMessages::LastPartRole}));
}

// The list keeps no copy of a message's text beside its parts: a text changed anywhere but
// at its end, kept as long, made longer or shorter, is still drawn whole and right, and so
// is one that turns out to be no string.
TEST_F(ConversationMessagesTest, AMessageChangedInsideItsTextIsDrawnAsChanged)
{
    std::string longText;
    for (int line = 0; line < 400; ++line)
        longText += "строка " + std::to_string(line) + " ответа\n";
    Json &messages = controller.project()->messages;
    messages.push_back(message("assistant", longText.c_str(), "final_answer", "m2"));
    controller.notifyListeners();
    ASSERT_EQ(shownText(*model, 2), QString::fromStdString(longText));
    std::string middle = longText;
    middle.replace(middle.find("строка 200"), 12, "СТРОКА 200");
    std::string early = longText;
    early.replace(0, 12, "Строка");
    const std::vector<std::pair<const char *, std::string>> cases{
        {"changed in the middle, as long", middle},
        {"changed at the start, as long", early},
        {"the middle changed and more text after it", middle + "и дальше"},
        {"lengthened after the change", middle + "и дальше ещё"},
        {"shortened to its start", longText.substr(0, 100)},
        {"back to the whole", longText},
    };
    for (const auto &[name, text] : cases) {
        messages[2]["text"] = text;
        controller.notifyListeners();
        EXPECT_EQ(shownText(*model, 2), QString::fromStdString(text)) << name;
        EXPECT_EQ(shownText(*model, 1), QStringLiteral("Смотрю файлы")) << name;
    }
    messages[2]["text"] = Json::array({"не строка"});
    controller.notifyListeners();
    EXPECT_EQ(shownText(*model, 2), QStringLiteral("[\"не строка\"]"));
    messages[2]["text"] = longText;
    controller.notifyListeners();
    EXPECT_EQ(shownText(*model, 2), QString::fromStdString(longText));
    EXPECT_EQ(seen.resets, 0);
}
