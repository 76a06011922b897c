// The conversation pieces as a person meets them: the gallery shows each piece with
// fixture data on a private display; the tests find its controls by role and name in the
// accessibility tree, click and type as a person does, read back what the screen says and
// photograph it into the build folder's "tests/studio/screens".
#include "accessiblescreen.h"

#include <QColor>
#include <QImage>
#include <QThread>
#include <gtest/gtest.h>

#include <cstdlib>

using tessary::test::AccessibleScreen;
using tessary::test::ScreenNode;
using tessary::test::ScreenQuery;

namespace {

const QString kGallery = QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/studio/gallery/studio-gallery");
const QString kScreens = QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/studio/screens/");
constexpr int kLookMs = 8000;

ScreenQuery button(const QString &name)
{
    return ScreenQuery::of("push button", name);
}

ScreenQuery slider(const QString &name)
{
    return ScreenQuery::of("slider", name);
}

ScreenQuery card(const QString &label)
{
    return ScreenQuery::of("panel", label);
}

bool near(QRgb a, QRgb b, int tolerance = 10)
{
    return std::abs(qRed(a) - qRed(b)) <= tolerance && std::abs(qGreen(a) - qGreen(b)) <= tolerance
           && std::abs(qBlue(a) - qBlue(b)) <= tolerance;
}

QString hex(QRgb colour)
{
    return QColor(colour).name();
}

// One scene of the gallery on its own display and bus.
class Gallery
{
public:
    Gallery(const QString &scene, int width, int height, const QString &palette = {}, QStringList more = {})
        : screen({2100, 1300})
        , _palette(palette.isEmpty() ? QStringLiteral("default") : palette)
    {
        QStringList arguments = {"--scene", scene, "--width", QString::number(width), "--height",
                                 QString::number(height)};
        if (!palette.isEmpty())
            arguments << "--palette" << palette;
        arguments << more;
        if (screen.start(kGallery, arguments, "studio-gallery"))
            frame = screen.find(ScreenQuery::of("frame", "Галерея · " + scene));
    }

    // The window's picture, kept under `name` with the palette's name.
    QImage photograph(const QString &name)
    {
        return screen.photograph(frame.rect, kScreens + name + "-" + _palette + ".png");
    }

    // The width the node shows at, as the slider says.
    double value(const ScreenQuery &query) { return screen.find(query).value.value_or(-1); }

    bool valueBecomes(const ScreenQuery &query, double expected)
    {
        return bool(screen.waitFor(query, [expected](const ScreenNode &node) { return node.value == expected; }));
    }

    AccessibleScreen screen;
    ScreenNode frame;

private:
    QString _palette;
};

// What a card of one kind must look like in one palette.
struct CardLook
{
    const char *name;
    ScreenQuery query;
    QRgb fill;
    QRgb border;
    int borderWidth;
    QRgb header;
};

// The card's own pixels: its fill inside the top right corner, its top edge, and its
// header label drawn in the header colour.
void expectLook(Gallery &gallery, const CardLook &look, const QString &palette)
{
    const ScreenNode node = gallery.screen.find(look.query);
    ASSERT_TRUE(node) << look.name;
    const ScreenNode label = gallery.screen.find(ScreenQuery::ofRole("label").named(node.name).in(look.query));
    const QString path = kScreens + "card-" + look.name + "-" + palette + ".png";
    QImage picture;
    QRgb fill = 0;
    bool edged = false;
    int headerPixels = 0;
    // A palette applies a moment after the window opens; look again until it has.
    for (int attempt = 0; attempt < 20; ++attempt) {
        picture = gallery.screen.photograph(node.rect.adjusted(-2, -2, 2, 2), path).convertToFormat(QImage::Format_RGB32);
        ASSERT_FALSE(picture.isNull()) << look.name;
        const QPoint origin = node.rect.topLeft() - QPoint(2, 2);
        fill = picture.pixel(node.rect.right() - 10 - origin.x(), node.rect.top() + 14 - origin.y());
        edged = true;
        for (int row = 0; row < look.borderWidth; ++row) {
            const QRgb edge = picture.pixel(node.rect.center().x() - origin.x(), node.rect.top() + row - origin.y());
            edged = edged && near(edge, look.border, 14);
        }
        headerPixels = 0;
        const QRect header = label.rect.translated(-origin);
        for (int y = header.top(); y <= header.bottom(); ++y)
            for (int x = header.left(); x <= header.right(); ++x)
                headerPixels += picture.valid(x, y) && near(picture.pixel(x, y), look.header, 24) ? 1 : 0;
        if (near(fill, look.fill, 3) && edged && headerPixels > 10)
            break;
        QThread::msleep(150);
    }
    EXPECT_TRUE(near(fill, look.fill, 3)) << look.name << " fill " << hex(fill).toStdString() << ", expected "
                                          << hex(look.fill).toStdString() << "; see " << path.toStdString();
    EXPECT_TRUE(edged) << look.name << " border of " << look.borderWidth << " in " << hex(look.border).toStdString()
                       << "; see " << path.toStdString();
    EXPECT_GT(headerPixels, 10) << look.name << " header in " << hex(look.header).toStdString() << "; see "
                                << path.toStdString();
}

std::vector<CardLook> looks(bool night)
{
    // Fixed design colours without a palette; the palette's roles under "night".
    const QRgb outline = night ? 0x3A4A61 : 0xD3DCD5;
    const QRgb ink = night ? 0xE0E7F1 : 0x183D3B;
    const QRgb accent = night ? 0xA9C3E5 : 0xE77C43;
    const QRgb surface = night ? 0x263243 : 0xFFFFFF;
    return {
        {"user", card("ВЫ"), night ? 0x344A68u : 0x183D3Bu, outline, 1, night ? ink : 0xFFFFFFu},
        {"progress", card("Ход работы"), night ? 0x17202Cu : 0xECEFE8u, outline, 1, ink},
        {"partial", card("Промежуточный ответ"), night ? 0x1E2937u : 0xF5F7F3u, outline, 1, ink},
        {"final", card("Итоговый ответ"), surface, accent, 2, accent},
        {"assistant", card("Помощник"), surface, outline, 1, ink},
        {"unknown-phase", card("Помощник").described("Проверяю оформление страницы перед отправкой."), surface,
         outline, 1, ink},
    };
}

} // namespace

TEST(ConversationPiecesScreen, EachCardKindShowsItsLabelColoursAndBorderInBothPalettes)
{
    for (const bool night : {false, true}) {
        Gallery gallery("cards", 900, 1150, night ? "night" : "");
        ASSERT_TRUE(gallery.frame);
        for (const CardLook &look : looks(night))
            expectLook(gallery, look, night ? "night" : "default");
        gallery.photograph("cards");

        // The person's own words stand at the right, at 86 % of a card's width.
        const ScreenNode user = gallery.screen.find(card("ВЫ"));
        const ScreenNode final = gallery.screen.find(card("Итоговый ответ"));
        EXPECT_NEAR(user.rect.right(), final.rect.right(), 1);
        EXPECT_NEAR(user.rect.width(), final.rect.width() * 0.86, 1.5);
        EXPECT_GT(user.rect.left(), final.rect.left() + 100);
    }
}

TEST(ConversationPiecesScreen, CardsTellStreamingAndFoldTheirProgress)
{
    Gallery gallery("cards", 900, 1150);
    ASSERT_TRUE(gallery.frame);
    AccessibleScreen &screen = gallery.screen;
    // A reply still being written says so; the person's own message never does.
    const ScreenQuery streaming = card("Промежуточный ответ").described("Добавляю раздел «Торты»");
    EXPECT_TRUE(screen.find(ScreenQuery::of("label", "Печатает…").in(streaming)));
    EXPECT_FALSE(screen.look(ScreenQuery::of("label", "Печатает…").in(card("ВЫ").described("И ещё раздел с кофе."))));
    // An empty progress message has its header and button and no text.
    const ScreenQuery empty = card("Ход работы").described("");
    EXPECT_TRUE(screen.find(button("Свернуть").in(empty)));
    EXPECT_FALSE(screen.look(ScreenQuery::ofRole("text").in(empty)));

    const QString progressText = "Читаю файлы проекта и смотрю, где лежат фотографии.";
    const ScreenQuery progress = card("Ход работы").described(progressText);
    ASSERT_TRUE(screen.find(ScreenQuery::of("text", progressText).in(progress)));
    ASSERT_TRUE(screen.click(button("Свернуть").in(progress)));
    EXPECT_TRUE(screen.find(button("Развернуть").in(progress)));
    EXPECT_TRUE(screen.gone(ScreenQuery::of("text", progressText)));
    gallery.photograph("cards-progress-folded");

    // Folding the whole course of work hides progress and intermediate answers only.
    ASSERT_TRUE(screen.click(button("Свернуть весь ход работы")));
    ASSERT_TRUE(screen.find(button("Развернуть весь ход работы")));
    EXPECT_TRUE(screen.gone(card("Ход работы")));
    EXPECT_TRUE(screen.gone(card("Промежуточный ответ")));
    EXPECT_EQ(screen.all(card("ВЫ")).size(), 2);
    EXPECT_TRUE(screen.find(card("Итоговый ответ")));
    EXPECT_EQ(screen.all(card("Помощник")).size(), 2);
    gallery.photograph("cards-work-collapsed");

    // Unfolding it starts every progress card unfolded again.
    ASSERT_TRUE(screen.click(button("Развернуть весь ход работы")));
    EXPECT_TRUE(screen.find(button("Свернуть").in(progress)));
    EXPECT_TRUE(screen.find(ScreenQuery::of("text", progressText).in(progress)));
}

TEST(ConversationPiecesScreen, AFoldedCardStaysFoldedAfterScrollingAwayAndBack)
{
    Gallery gallery("history", 900, 900);
    ASSERT_TRUE(gallery.frame);
    AccessibleScreen &screen = gallery.screen;
    const QString second = "Сообщение 2: читаю файлы и проверяю страницу.";
    const ScreenQuery folded = card("Ход работы").described(second);
    const ScreenQuery neighbour = card("Ход работы").described("Сообщение 6: читаю файлы и проверяю страницу.");
    ASSERT_TRUE(screen.click(button("Свернуть").in(folded)));
    ASSERT_TRUE(screen.find(button("Развернуть").in(folded)));

    // To the end of the 200 messages by the scroll bar's handle, as a person drags it.
    const ScreenNode bar = screen.find(ScreenQuery::of("scroll bar", "Прокрутка переписки"));
    ASSERT_TRUE(bar);
    const int x = bar.rect.center().x();
    ASSERT_TRUE(screen.drag({x, bar.rect.top() + 6}, {x, bar.rect.bottom() + 40}));
    EXPECT_TRUE(screen.find(card("Итоговый ответ").described("Сообщение 200: правки готовы, страница обновлена.")));
    EXPECT_TRUE(screen.gone(folded));
    gallery.photograph("history-end");

    ASSERT_TRUE(screen.drag({x, bar.rect.bottom() - 6}, {x, bar.rect.top() - 40}));
    EXPECT_TRUE(screen.find(button("Развернуть").in(folded)));
    EXPECT_FALSE(screen.look(ScreenQuery::of("text", second)));
    // The fold belongs to that card alone.
    EXPECT_TRUE(screen.find(button("Свернуть").in(neighbour)));
    gallery.photograph("history-back-at-the-top");
}

TEST(ConversationPiecesScreen, PaneButtonsFocusAndDividersChangeThePanes)
{
    for (const QString &palette : {QString(), QStringLiteral("night")}) {
        Gallery gallery("workspace", 1200, 760, palette);
        ASSERT_TRUE(gallery.frame);
        AccessibleScreen &screen = gallery.screen;
        const ScreenQuery chats = slider("Ширина списка чатов");
        const ScreenQuery project = slider("Ширина сведений о проекте");

        // A fresh layout: the chat list at 240 and no project pane.
        EXPECT_EQ(gallery.value(chats), 240);
        EXPECT_EQ(screen.find(chats).rect.left(), 240);
        EXPECT_FALSE(screen.look(project));
        ASSERT_TRUE(screen.click(button("Развернуть сведения о проекте")));
        ASSERT_TRUE(gallery.valueBecomes(project, 260));
        EXPECT_EQ(screen.find(project).rect.left(), 1200 - 260 - 14);
        EXPECT_TRUE(screen.find(ScreenQuery::of("label", "Сведения о проекте")));
        EXPECT_TRUE(screen.find(button("Свернуть сведения о проекте")));
        gallery.photograph("workspace-1200");
        if (!palette.isEmpty())
            continue;

        // Focus mode leaves only the dialog; the project button brings the pane back.
        ASSERT_TRUE(screen.click(button("Развернуть диалог")));
        EXPECT_TRUE(screen.gone(chats));
        EXPECT_TRUE(screen.gone(project));
        EXPECT_TRUE(screen.gone(ScreenQuery::of("label", "Чаты")));
        gallery.photograph("workspace-focus");
        ASSERT_TRUE(screen.click(button("Развернуть сведения о проекте")));
        EXPECT_TRUE(screen.find(project));
        EXPECT_TRUE(screen.find(chats));
        EXPECT_TRUE(screen.find(button("Развернуть диалог")));

        ASSERT_TRUE(screen.click(button("Свернуть список чатов")));
        EXPECT_TRUE(screen.gone(chats));
        EXPECT_TRUE(screen.find(button("Развернуть список чатов")));
        ASSERT_TRUE(screen.click(button("Свернуть сведения о проекте")));
        EXPECT_TRUE(screen.gone(project));
        ASSERT_TRUE(screen.click(button("Развернуть список чатов")));
        EXPECT_TRUE(screen.find(chats));
    }
}

TEST(ConversationPiecesScreen, DividersAnswerTheKeyboardAndStopAtTheirLimits)
{
    Gallery gallery("workspace", 1200, 760);
    ASSERT_TRUE(gallery.frame);
    AccessibleScreen &screen = gallery.screen;
    const ScreenQuery chats = slider("Ширина списка чатов");
    const ScreenQuery project = slider("Ширина сведений о проекте");
    ASSERT_TRUE(screen.click(button("Развернуть сведения о проекте")));
    ASSERT_TRUE(screen.find(project));

    // A tap gives the divider the keyboard; Left moves it left, Home puts it back.
    ASSERT_TRUE(screen.click(chats));
    ASSERT_TRUE(screen.waitFor(chats, [](const ScreenNode &node) { return node.has("focused"); }));
    ASSERT_TRUE(screen.key("Left"));
    EXPECT_TRUE(gallery.valueBecomes(chats, 216));
    EXPECT_EQ(screen.find(chats).rect.left(), 216);
    ASSERT_TRUE(screen.key("Right Right"));
    EXPECT_TRUE(gallery.valueBecomes(chats, 264));
    ASSERT_TRUE(screen.key("Home"));
    EXPECT_TRUE(gallery.valueBecomes(chats, 240));
    // The project divider sits left of its pane: Left widens the pane.
    ASSERT_TRUE(screen.click(project));
    ASSERT_TRUE(screen.key("Left"));
    EXPECT_TRUE(gallery.valueBecomes(project, 284));
    EXPECT_EQ(screen.find(project).rect.left(), 1200 - 284 - 14);
    ASSERT_TRUE(screen.key("Home"));
    EXPECT_TRUE(gallery.valueBecomes(project, 260));
    // A screen reader's increase always widens the pane.
    ASSERT_TRUE(screen.act(project, "Increase"));
    EXPECT_TRUE(gallery.valueBecomes(project, 284));

    // Dragging stops at the limit and never goes below 200; a double click resets.
    ScreenNode divider = screen.find(chats);
    ASSERT_TRUE(screen.drag(divider.centre(), divider.centre() + QPoint(400, 0)));
    EXPECT_TRUE(gallery.valueBecomes(chats, 380));
    divider = screen.find(chats);
    ASSERT_TRUE(screen.drag(divider.centre(), divider.centre() - QPoint(300, 0)));
    EXPECT_TRUE(gallery.valueBecomes(chats, 200));
    EXPECT_EQ(screen.find(chats).rect.left(), 200);
    ASSERT_TRUE(screen.click(chats, 1, 2));
    EXPECT_TRUE(gallery.valueBecomes(chats, 240));
}

TEST(ConversationPiecesScreen, NarrowScreensHaveNoSidePanesAndOpenTheChatListApart)
{
    // 900 is wide: both panes and a dialog of 420.
    {
        Gallery gallery("workspace", 900, 700);
        ASSERT_TRUE(gallery.frame);
        ASSERT_TRUE(gallery.screen.click(button("Развернуть сведения о проекте")));
        ASSERT_TRUE(gallery.valueBecomes(slider("Ширина сведений о проекте"), 212));
        EXPECT_EQ(gallery.value(slider("Ширина списка чатов")), 240);
        const int dialog = gallery.screen.find(slider("Ширина сведений о проекте")).rect.left()
                           - gallery.screen.find(slider("Ширина списка чатов")).rect.right() - 1;
        EXPECT_EQ(dialog, 420);
        gallery.photograph("workspace-900");
    }
    Gallery gallery("workspace", 899, 700);
    ASSERT_TRUE(gallery.frame);
    AccessibleScreen &screen = gallery.screen;
    ASSERT_TRUE(screen.find(button("Список чатов")));
    EXPECT_FALSE(screen.look(ScreenQuery::ofRole("slider")));
    EXPECT_FALSE(screen.look(ScreenQuery::of("label", "Чаты")));
    // The project button still offers the project, in the screen's own sheet.
    ASSERT_TRUE(screen.click(button("Развернуть сведения о проекте")));
    EXPECT_TRUE(screen.find(ScreenQuery::of("label", "Сведения о проекте")));
    EXPECT_FALSE(screen.look(ScreenQuery::ofRole("slider")));
    // A press beside the sheet closes it.
    ASSERT_TRUE(screen.drag({60, 650}, {60, 650}));
    EXPECT_TRUE(screen.gone(ScreenQuery::of("label", "Сведения о проекте")));
    gallery.photograph("workspace-899");

    ASSERT_TRUE(screen.click(button("Список чатов")));
    EXPECT_TRUE(screen.find(ScreenQuery::of("label", "Чаты")));
    EXPECT_TRUE(screen.find(ScreenQuery::of("list item", "Сайт пекарни")));
    EXPECT_FALSE(screen.look(ScreenQuery::ofRole("slider")));
    gallery.photograph("workspace-899-chat-list");
}

TEST(ConversationPiecesScreen, SidebarSearchMatchesFoldersAndLabelsAsTyped)
{
    Gallery gallery("sidebar", 800, 600);
    ASSERT_TRUE(gallery.frame);
    AccessibleScreen &screen = gallery.screen;
    const ScreenQuery search = ScreenQuery::of("text", "Найти чат или папку");
    const auto shown = [&screen]() {
        QStringList names;
        for (const ScreenNode &row : screen.all(ScreenQuery::ofRole("list item")))
            names << row.name;
        return names;
    };
    EXPECT_EQ(shown(), (QStringList{"Сайт пекарни", "Разговор", "Годовой отчёт", "Черновик письма", "Чат VS Code"}));
    // The open chat reads as the selected one.
    EXPECT_TRUE(screen.find(ScreenQuery::of("list item", "Сайт пекарни")).has("selected"));

    ASSERT_TRUE(screen.typeInto(search, " PROJ "));
    ASSERT_TRUE(screen.gone(ScreenQuery::of("list item", "Разговор")));
    // Neither label holds "proj": both folders do.
    EXPECT_EQ(shown(), (QStringList{"Сайт пекарни", "Годовой отчёт"}));
    gallery.photograph("sidebar-search-proj");

    ASSERT_TRUE(screen.typeInto(search, "ЗАМЕТКИ"));
    ASSERT_TRUE(screen.gone(ScreenQuery::of("list item", "Сайт пекарни")));
    EXPECT_EQ(shown(), (QStringList{"Разговор"}));

    ASSERT_TRUE(screen.typeInto(search, "нет такого чата"));
    EXPECT_TRUE(screen.find(ScreenQuery::of("label", "Чаты не найдены")));
    EXPECT_TRUE(shown().isEmpty());
}

TEST(ConversationPiecesScreen, SidebarActionsReachTheScreenAndExplainARefusal)
{
    Gallery gallery("sidebar", 800, 600);
    ASSERT_TRUE(gallery.frame);
    AccessibleScreen &screen = gallery.screen;
    const auto record = [&screen](const QString &text) {
        return bool(screen.find(ScreenQuery::of("label", text)));
    };

    ASSERT_TRUE(screen.click(ScreenQuery::of("list item", "Годовой отчёт")));
    EXPECT_TRUE(record("Открыт чат: Годовой отчёт · готово"));
    EXPECT_TRUE(screen.waitFor(ScreenQuery::of("list item", "Годовой отчёт"),
                               [](const ScreenNode &node) { return node.has("selected"); }));
    EXPECT_FALSE(screen.find(ScreenQuery::of("list item", "Сайт пекарни")).has("selected"));

    // Another window writes to the letter's chat: the refusal says so, and the chat can
    // still be read.
    ASSERT_TRUE(screen.click(ScreenQuery::of("list item", "Черновик письма")));
    const ScreenNode refusal = screen.find(ScreenQuery::ofRole("label").containing("уже открыт в другом окне"));
    EXPECT_TRUE(refusal);
    ASSERT_TRUE(screen.find(button("Открыть переписку")));
    gallery.photograph("sidebar-writer-conflict");
    ASSERT_TRUE(screen.click(button("Открыть переписку")));
    EXPECT_TRUE(record("Вся переписка: Черновик письма · готово"));
    EXPECT_TRUE(screen.gone(button("Открыть переписку")));

    ASSERT_TRUE(screen.click(button("Вся переписка").in(ScreenQuery::of("list item", "Чат VS Code"))));
    EXPECT_TRUE(record("Вся переписка: Чат VS Code · готово"));

    ASSERT_TRUE(screen.click(button("Обновить список чатов")));
    EXPECT_TRUE(screen.find(ScreenQuery::of("label", "Список чатов VS Code недоступен: помощник не подключён")));
    gallery.photograph("sidebar-refresh-failed");
}

TEST(ConversationPiecesScreen, WithSwitchingOffOnlyTheHistoryCanBeRead)
{
    Gallery gallery("sidebar", 800, 600, {}, {"--switching", "off"});
    ASSERT_TRUE(gallery.frame);
    AccessibleScreen &screen = gallery.screen;
    EXPECT_TRUE(screen.find(
        ScreenQuery::of("label", "Переключение станет доступно после завершения задачи или подключения.")));
    gallery.photograph("sidebar-switching-off");
    // Refresh is off (Qt 6.4 does not tell the accessibility bus that a control is
    // disabled, so the test presses it as a person would, and nothing happens).
    ASSERT_TRUE(screen.click(button("Обновить список чатов")));
    EXPECT_FALSE(screen.look(ScreenQuery::ofRole("label").containing("недоступен"), 1000));

    ASSERT_TRUE(screen.click(ScreenQuery::of("list item", "Годовой отчёт")));
    ASSERT_TRUE(screen.click(button("Вся переписка").in(ScreenQuery::of("list item", "Сайт пекарни"))));
    EXPECT_TRUE(screen.find(ScreenQuery::of("label", "Вся переписка: Сайт пекарни · готово")));
    EXPECT_FALSE(screen.look(ScreenQuery::ofRole("label").containing("Открыт чат")));
    EXPECT_TRUE(screen.find(ScreenQuery::of("list item", "Сайт пекарни")).has("selected"));
}

TEST(ConversationPiecesScreen, MessageTextIsSelectedAndCopiedFromItsMenu)
{
    Gallery gallery("workspace", 1200, 760);
    ASSERT_TRUE(gallery.frame);
    AccessibleScreen &screen = gallery.screen;
    const QString answer = "Готово: страница menu.html.";
    const ScreenQuery text = ScreenQuery::of("text", answer);
    ASSERT_TRUE(screen.click(text, 3));
    ASSERT_TRUE(screen.click(ScreenQuery::of("menu item", "Выделить всё")));
    EXPECT_TRUE(screen.waitFor(text, [&answer](const ScreenNode &node) {
        return node.selection == std::make_pair(0, int(answer.size()));
    }));
    ASSERT_TRUE(screen.click(text, 3));
    ASSERT_TRUE(screen.click(ScreenQuery::of("menu item", "Копировать")));

    // Pasted into the chat search, the copy is the message's text.
    const ScreenQuery search = ScreenQuery::of("text", "Найти чат или папку");
    ASSERT_TRUE(screen.click(search));
    ASSERT_TRUE(screen.key("ctrl+v"));
    EXPECT_TRUE(screen.waitFor(search, [&answer](const ScreenNode &node) { return node.text == answer; }));
    EXPECT_TRUE(screen.find(ScreenQuery::of("label", "Чаты не найдены")));
}
