// The VS Code chat list and the history reader as a person meets them: the console gallery
// hosts the section the way its pages do, over real data (the stand-in relay's archive and
// console families, or the controller with the fake agent); the tests find controls by role
// and name in the accessibility tree, click, scroll and type as a person does, read back
// what the screen says and what reached the relay or the controller, and photograph each
// state into the build folder's "tests/console/screens".
#include "accessiblescreen.h"

#include <QDir>
#include <QRegularExpression>

#include <set>
#include <gtest/gtest.h>

using tessary::test::AccessibleScreen;
using tessary::test::ScreenNode;
using tessary::test::ScreenQuery;

namespace {

const QString kGallery = QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/console/gallery/console-gallery");
const QString kScreens = QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/console/screens/");

class Gallery
{
public:
    Gallery(const QString &scene, int width = 900, int height = 760, const QString &palette = {})
        : screen({1400, 1000})
        , _palette(palette.isEmpty() ? QStringLiteral("default") : palette)
    {
        QDir().mkpath(kScreens);
        QStringList arguments = {"--scene", scene, "--width", QString::number(width), "--height",
                                 QString::number(height)};
        if (!palette.isEmpty())
            arguments << "--palette" << palette;
        if (screen.start(kGallery, arguments, "console-gallery"))
            frame = screen.find(ScreenQuery::of("frame", "Чаты VS Code · " + scene));
    }

    QImage photograph(const QString &name)
    {
        return screen.photograph(frame.rect, kScreens + name + "-" + _palette + ".png");
    }

    AccessibleScreen screen;
    ScreenNode frame;

private:
    QString _palette;
};

ScreenQuery button(const QString &name)
{
    return ScreenQuery::of("push button", name);
}

ScreenQuery chat(const QString &name)
{
    return ScreenQuery::of("list item", name);
}

ScreenQuery label(const QString &text)
{
    return ScreenQuery::of("label", text);
}

// A message card of the reader, by its text.
ScreenQuery message(const QString &text)
{
    return ScreenQuery::ofRole("panel").described(text);
}

const QString kSearch = QStringLiteral("Поиск чатов");
const QString kContinue = QStringLiteral("Продолжить в Тессари");
const QString kCafeHistory = QStringLiteral("Полная сохранённая переписка · 130 сообщений");

QStringList shownChats(AccessibleScreen &screen)
{
    QStringList names;
    for (const ScreenNode &node : screen.all(ScreenQuery::ofRole("list item")))
        names << node.name;
    return names;
}

// The numbers of the reader's messages on screen ("Сообщение N: …").
std::set<int> shownMessages(AccessibleScreen &screen)
{
    static const QRegularExpression number(QStringLiteral("^Сообщение (\\d+):"));
    std::set<int> numbers;
    for (const ScreenNode &node : screen.all(ScreenQuery::ofRole("panel"))) {
        const QRegularExpressionMatch match = number.match(node.description);
        if (match.hasMatch())
            numbers.insert(match.captured(1).toInt());
    }
    return numbers;
}

// The console's section for a host: the host's published chats merged with the relay's
// archive, searched by name and by the text of their messages.
TEST(VscodeChatsScreen, TheHostsChatsMergeWithTheArchiveAndTheSearchFindsNamesAndMessages)
{
    Gallery gallery(QStringLiteral("host"));
    ASSERT_TRUE(gallery.frame) << gallery.screen.problem().toStdString();
    AccessibleScreen &screen = gallery.screen;
    ASSERT_TRUE(screen.find(chat(QStringLiteral("Годовой отчёт"))));
    // The host's three first, the archive's newer name for the one both know, then the one
    // only the archive knows.
    EXPECT_EQ(shownChats(screen), (QStringList{"Сайт кафе · меню и цены", "Черновик письма", "Старый эксперимент",
                                                "Годовой отчёт"}));
    EXPECT_TRUE(screen.find(label(QStringLiteral("Архивный чат")).in(chat(QStringLiteral("Старый эксперимент")))));
    EXPECT_TRUE(screen.find(label(QStringLiteral("Последний записанный ход: был в работе"))
                                .in(chat(QStringLiteral("Черновик письма")))));
    EXPECT_TRUE(screen.find(label(QStringLiteral("Последний записанный ход: нет данных"))
                                .in(chat(QStringLiteral("Годовой отчёт")))));
    EXPECT_TRUE(screen.find(label(QStringLiteral("Данные проверены: 14.11.2023 · 22:13"))));
    gallery.photograph(QStringLiteral("chat-list"));

    // Spaces around, capitals: the word of a listed message finds its chat.
    ASSERT_TRUE(screen.typeInto(ScreenQuery::of("text", kSearch), QStringLiteral("  МУКИ ")));
    ASSERT_TRUE(screen.gone(chat(QStringLiteral("Сайт кафе · меню и цены"))));
    EXPECT_EQ(shownChats(screen), QStringList{"Черновик письма"});
    gallery.photograph(QStringLiteral("chat-list-search"));
    // And a word of a name.
    ASSERT_TRUE(screen.typeInto(ScreenQuery::of("text", kSearch), QStringLiteral("Отчёт")));
    ASSERT_TRUE(screen.find(chat(QStringLiteral("Годовой отчёт"))));
    EXPECT_EQ(shownChats(screen), QStringList{"Годовой отчёт"});
    ASSERT_TRUE(screen.typeInto(ScreenQuery::of("text", kSearch), QStringLiteral("нет такого чата")));
    EXPECT_TRUE(screen.find(label(QStringLiteral("По этому запросу чатов нет."))));
    EXPECT_TRUE(shownChats(screen).isEmpty());
    gallery.photograph(QStringLiteral("chat-list-no-match"));

    ASSERT_TRUE(screen.click(button(QStringLiteral("Очистить поиск"))));
    ASSERT_TRUE(screen.find(chat(QStringLiteral("Годовой отчёт"))));
    EXPECT_EQ(shownChats(screen).size(), 4);
    EXPECT_TRUE(screen.gone(button(QStringLiteral("Очистить поиск"))));
}

// A chat of 130 messages: the newest page first, older pages as the person scrolls up, to
// its first message; back to the newest with the arrow; Escape goes back to the list.
TEST(VscodeChatsScreen, TheReaderPagesBackThroughALongChatToItsBeginning)
{
    Gallery gallery(QStringLiteral("host"));
    ASSERT_TRUE(gallery.frame) << gallery.screen.problem().toStdString();
    AccessibleScreen &screen = gallery.screen;
    ASSERT_TRUE(screen.click(chat(QStringLiteral("Сайт кафе · меню и цены"))));
    ASSERT_TRUE(screen.find(label(kCafeHistory)));
    ASSERT_TRUE(screen.find(message(QStringLiteral("Сообщение 130: Фото добавлены в раздел «Витрина»."))));
    EXPECT_TRUE(screen.find(button(kContinue)));
    EXPECT_TRUE(screen.find(button(QStringLiteral("Обновить историю"))));
    EXPECT_FALSE(screen.look(label(QStringLiteral("Начало разговора"))));
    gallery.photograph(QStringLiteral("history-newest"));

    const ScreenNode list = screen.find(ScreenQuery::ofRole("list").named(QStringLiteral("Переписка")));
    ASSERT_TRUE(list);
    EXPECT_EQ(*shownMessages(screen).rbegin(), 130);
    // The wheel turned towards the oldest end, as a person reads back: every page of 40 comes
    // in turn (91–130 first, then 51–90, 11–50, 1–10) until the conversation's start.
    std::set<int> seen;
    bool photographed = false;
    for (int round = 0; round < 120 && !screen.look(label(QStringLiteral("Начало разговора"))); ++round) {
        const std::set<int> now = shownMessages(screen);
        seen.insert(now.begin(), now.end());
        if (!photographed && !now.empty() && *now.begin() < 91) {
            gallery.photograph(QStringLiteral("history-paging"));
            photographed = true;
        }
        screen.wheel(list.centre(), -5);
    }
    ASSERT_TRUE(screen.find(label(QStringLiteral("Начало разговора"))));
    const std::set<int> last = shownMessages(screen);
    seen.insert(last.begin(), last.end());
    for (const auto &[from, to] : std::vector<std::pair<int, int>>{{91, 130}, {51, 90}, {11, 50}, {1, 10}})
        EXPECT_NE(seen.lower_bound(from), seen.upper_bound(to)) << "nothing of " << from << "–" << to << " came";
    EXPECT_TRUE(last.count(1));
    EXPECT_TRUE(screen.find(message(QStringLiteral("Сообщение 1: поправь шапку сайта"))));
    gallery.photograph(QStringLiteral("history-start"));

    ASSERT_TRUE(screen.click(button(QStringLiteral("К последним сообщениям"))));
    // The list glides to its newest end; the copy button under the newest message is clicked
    // where it comes to rest. The rows the list keeps ready beyond its edges are in the tree
    // too, clipped from sight: a button is taken only inside the list's own rectangle.
    const ScreenNode newest = screen.steady(message(QStringLiteral("Сообщение 130: Фото добавлены в раздел «Витрина».")));
    ASSERT_TRUE(newest);
    ScreenNode copy;
    for (const ScreenNode &node : screen.all(button(QStringLiteral("Копировать сообщение")))) {
        if (list.rect.contains(node.rect) && node.rect.top() >= newest.rect.bottom() - 2
            && (!copy || node.rect.top() < copy.rect.top()))
            copy = node;
    }
    ASSERT_TRUE(copy) << screen.tree().toStdString();
    ASSERT_TRUE(screen.click(copy));
    EXPECT_TRUE(screen.find(label(QStringLiteral("Сообщение скопировано"))));

    ASSERT_TRUE(screen.key("Escape"));
    ASSERT_TRUE(screen.gone(label(kCafeHistory)));
    EXPECT_TRUE(screen.find(chat(QStringLiteral("Сайт кафе · меню и цены"))));
}

// "Продолжить в Тессари" on the console: the command to open the chat's folder reaches the
// relay, the host carries it out, the page closes and the conversation is shown.
TEST(VscodeChatsScreen, ContinuingAHostsChatOpensItsFolderOnTheHost)
{
    Gallery gallery(QStringLiteral("host"));
    ASSERT_TRUE(gallery.frame) << gallery.screen.problem().toStdString();
    AccessibleScreen &screen = gallery.screen;
    ASSERT_TRUE(screen.click(chat(QStringLiteral("Сайт кафе · меню и цены"))));
    ASSERT_TRUE(screen.find(message(QStringLiteral("Сообщение 130: Фото добавлены в раздел «Витрина»."))));
    ASSERT_TRUE(screen.click(button(kContinue)));
    ASSERT_TRUE(screen.find(label(QStringLiteral("Команда компьютеру: открыть папку cafe · Разговор открыт: папка cafe")),
                            20000));
    EXPECT_TRUE(screen.gone(label(kCafeHistory)));
    EXPECT_TRUE(screen.find(chat(QStringLiteral("Сайт кафе · меню и цены"))));
    gallery.photograph(QStringLiteral("continued-on-host"));
}

// This computer's chats: the studio's own conversation is not among them; a chat is read
// here through the offline worker and continued after the person confirms its folder.
TEST(VscodeChatsScreen, ThisComputersChatIsReadHereAndContinuedAfterTheQuestion)
{
    Gallery gallery(QStringLiteral("own"));
    ASSERT_TRUE(gallery.frame) << gallery.screen.problem().toStdString();
    AccessibleScreen &screen = gallery.screen;
    ASSERT_TRUE(screen.find(chat(QStringLiteral("Письмо поставщику")), 20000));
    EXPECT_EQ(shownChats(screen), (QStringList{"Сайт кафе", "Письмо поставщику"}));
    EXPECT_TRUE(screen.find(label(QStringLiteral("Сообщение 120: Форма заказа готова и отправляет письмо."))
                                .in(chat(QStringLiteral("Сайт кафе")))));
    gallery.photograph(QStringLiteral("own-chat-list"));

    ASSERT_TRUE(screen.click(chat(QStringLiteral("Сайт кафе"))));
    ASSERT_TRUE(screen.find(label(QStringLiteral("Полная сохранённая переписка · 120 сообщений")), 20000));
    ASSERT_TRUE(screen.find(message(QStringLiteral("Сообщение 120: Форма заказа готова и отправляет письмо."))));
    ASSERT_TRUE(screen.click(button(kContinue)));
    ASSERT_TRUE(screen.find(label(QStringLiteral("Продолжить исходный чат?"))));
    EXPECT_TRUE(screen.find(button(QStringLiteral("Открываем исходный чат…"))));
    gallery.photograph(QStringLiteral("continue-question"));

    // "Отмена": nothing changes, the page stays.
    ASSERT_TRUE(screen.click(button(QStringLiteral("Отмена"))));
    ASSERT_TRUE(screen.find(button(kContinue)));
    EXPECT_FALSE(screen.look(label(QStringLiteral("Продолжить исходный чат?"))));
    EXPECT_TRUE(screen.find(label(QStringLiteral("Пока ничего не отправлено"))));

    // Again, answered from the keyboard: the focus starts on "Открыть чат".
    ASSERT_TRUE(screen.click(button(kContinue)));
    ASSERT_TRUE(screen.waitFor(button(QStringLiteral("Открыть чат")),
                               [](const ScreenNode &node) { return node.has("focused"); }));
    ASSERT_TRUE(screen.key("Return"));
    ASSERT_TRUE(screen.find(label(QStringLiteral("Открыт проект «Сайт кафе» · Чат VS Code открыт. Можно продолжать")),
                            20000));
    EXPECT_TRUE(screen.gone(label(QStringLiteral("Полная сохранённая переписка · 120 сообщений"))));
    EXPECT_TRUE(screen.find(chat(QStringLiteral("Сайт кафе"))));
    gallery.photograph(QStringLiteral("own-continued"));
}

// A narrow window and the keyboard alone: Tab reaches the search and the cards, Enter opens
// a chat, Escape closes it; nothing of the page leaves the window.
TEST(VscodeChatsScreen, ANarrowWindowWorksFromTheKeyboard)
{
    Gallery gallery(QStringLiteral("host"), 420, 720, QStringLiteral("night"));
    ASSERT_TRUE(gallery.frame) << gallery.screen.problem().toStdString();
    AccessibleScreen &screen = gallery.screen;
    const ScreenNode first = screen.find(chat(QStringLiteral("Сайт кафе · меню и цены")));
    ASSERT_TRUE(first);
    EXPECT_TRUE(gallery.frame.rect.contains(first.rect)) << first.rect.width();
    gallery.photograph(QStringLiteral("chat-list-narrow"));

    ASSERT_TRUE(screen.click(ScreenQuery::of("text", kSearch)));
    ASSERT_TRUE(screen.type(QStringLiteral("кафе")));
    ASSERT_TRUE(screen.gone(chat(QStringLiteral("Черновик письма"))));
    ASSERT_TRUE(screen.key("Tab"));
    ASSERT_TRUE(screen.waitFor(chat(QStringLiteral("Сайт кафе · меню и цены")),
                               [](const ScreenNode &node) { return node.has("focused"); }));
    ASSERT_TRUE(screen.key("Return"));
    ASSERT_TRUE(screen.find(label(kCafeHistory)));
    const ScreenNode proceed = screen.find(button(kContinue));
    ASSERT_TRUE(proceed);
    EXPECT_TRUE(gallery.frame.rect.contains(proceed.rect));
    gallery.photograph(QStringLiteral("history-narrow"));
    ASSERT_TRUE(screen.key("Escape"));
    ASSERT_TRUE(screen.gone(label(kCafeHistory)));
    EXPECT_TRUE(screen.find(chat(QStringLiteral("Сайт кафе · меню и цены"))));
}

} // namespace
