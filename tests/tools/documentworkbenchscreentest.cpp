// The document workbench as a person meets it in its own window ("tessary --documents"):
// the real program on a private display over the stand-in document tool, the file dialogs
// answered by the stand-in "zenity", read through the accessibility tree, clicked and typed
// into, and photographed into the build folder's "tests/tools/screens" at both forms.

#include "document-tool-standin/documenttoolinstall.h"

#include "accessiblescreen.h"
#include "runsync.h"
#include "tempdir.h"

#include <QDir>
#include <QThread>
#include <cstdlib>
#include <gtest/gtest.h>

using namespace tessary;
using namespace tessary::test;

namespace {

const QString kProgram = QStringLiteral(TESSARY_TEST_BINARY_DIR "/src/tessary");
const QString kStandins = QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/support/desktop-standins");
const QString kScreens = QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/tools/screens/");
const QString kTitle = QStringLiteral("Тессари");

ScreenQuery button(const QString &name)
{
    return ScreenQuery::of(QStringLiteral("push button"), name);
}

ScreenQuery label(const QString &name)
{
    return ScreenQuery::of(QStringLiteral("label"), name);
}

ScreenQuery field(const QString &name)
{
    return ScreenQuery::of(QStringLiteral("text"), name);
}

// The block of the shown document that stands at this place.
ScreenQuery block(const QString &where)
{
    return ScreenQuery::ofRole(QStringLiteral("panel")).named(where);
}

const QByteArray kPrices = "Товар,Цена,Количество\n"
                           "Бумага А4,1250.50,2\n"
                           "Тонер,3400,1\n"
                           "Итого,,\n";

// The workbench window over a data folder with the stand-in tool installed (unless told
// otherwise); each file dialog answers what `answer` last named.
class DocumentsScreen
{
public:
    explicit DocumentsScreen(bool installed = true)
    {
        if (installed)
            DocumentToolInstall::install(dir.file(QStringLiteral("data")));
        QDir().mkpath(dir.file(QStringLiteral("files")));
        environment = QProcessEnvironment::systemEnvironment();
        environment.insert("TESSARY_DATA_DIR", dir.file("data"));
        environment.insert("HOME", dir.path());
        environment.insert("XDG_CONFIG_HOME", dir.file("config"));
        environment.insert("PATH", kStandins + ":" + environment.value("PATH"));
        environment.insert("DESKTOP_STANDIN_OUTPUT_FILE", dir.file("dialog-answer"));
        environment.insert("DESKTOP_STANDIN_LOG", dir.file("dialog.log"));
    }

    bool open()
    {
        if (!screen.start(kProgram, {QStringLiteral("--documents")}, QStringLiteral("tessary"), environment))
            return false;
        const std::optional<QString> found = screen.display().waitForWindow(QStringLiteral("documentWorkbench"), 30000);
        if (!found) {
            ADD_FAILURE() << "no workbench window; " << screen.tree().toStdString();
            return false;
        }
        window = *found;
        return bool(screen.find(ScreenQuery::of(QStringLiteral("frame"), kTitle), 20000));
    }

    void answer(const QString &path) { dir.write(QStringLiteral("dialog-answer"), path.toUtf8()); }
    QString file(const QString &name) const { return dir.file(QStringLiteral("files/") + name); }

    bool resize(int width, int height = 760)
    {
        if (!screen.display().resize(window, QSize(width, height)))
            return false;
        return bool(screen.waitFor(ScreenQuery::of(QStringLiteral("frame"), kTitle),
                                   [&](const ScreenNode &frame) { return frame.rect.width() == width; }));
    }

    // Turns the wheel over the side panel (the right 360 pixels of the wide form).
    bool scrollSide(int clicks)
    {
        const ScreenNode frame = screen.find(ScreenQuery::of(QStringLiteral("frame"), kTitle));
        return screen.wheel(QPoint(frame.rect.right() - 180, frame.rect.center().y()), clicks);
    }

    void photograph(const QString &name)
    {
        const ScreenNode frame = screen.find(ScreenQuery::of(QStringLiteral("frame"), kTitle));
        QThread::msleep(400);
        EXPECT_FALSE(screen.photograph(frame.rect, kScreens + name + QStringLiteral(".png")).isNull()) << name.toStdString();
    }

    std::vector<Json> requests(const std::string &operation) const
    {
        std::vector<Json> found;
        for (const Json &call : DocumentToolInstall::calls(dir.file(QStringLiteral("data")))) {
            if (call["request"]["operation"] == operation)
                found.push_back(call["request"]["args"]);
        }
        return found;
    }

    TempDir dir;
    QProcessEnvironment environment;
    AccessibleScreen screen;
    QString window;
};

// `count` results of some 155 bytes each, as a tool that made many of them lists them.
Json manyArtifacts(int count)
{
    Json artifacts = Json::array();
    const std::string padding(72, 'x');
    for (int n = 0; n < count; ++n)
        artifacts.push_back(Json::object({{"id", "artifact-" + std::to_string(n)},
                                          {"name", "Результат " + std::to_string(n) + ".txt"},
                                          {"size", 1000 + n},
                                          {"note", padding}}));
    return artifacts;
}

} // namespace

TEST(DocumentWorkbenchScreen, APersonReadsSearchesCalculatesComposesAndSaves)
{
    DocumentsScreen documents;
    documents.dir.write(QStringLiteral("files/prices.csv"), kPrices);
    ASSERT_TRUE(documents.open());
    AccessibleScreen &screen = documents.screen;
    ASSERT_TRUE(documents.resize(1200, 800));
    EXPECT_TRUE(screen.find(label(QStringLiteral("Откройте документ для просмотра, поиска и расчётов."))));
    EXPECT_TRUE(screen.find(ScreenQuery::of(QStringLiteral("check box"), QStringLiteral("Распознавать сканы при открытии"))));
    EXPECT_TRUE(screen.find(label(QStringLiteral("Русский и английский. Распознанный текст нужно проверить."))));
    EXPECT_TRUE(screen.gone(ScreenQuery::of(QStringLiteral("page tab"), QStringLiteral("Просмотр")), 0));
    documents.photograph("documents-1-empty-wide");

    // The file opens block by block, each with where it stands.
    documents.answer(documents.file(QStringLiteral("prices.csv")));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Открыть"))));
    ASSERT_TRUE(screen.find(ScreenQuery::of(QStringLiteral("label"), QStringLiteral("prices.csv")), 20000));
    EXPECT_TRUE(screen.find(block(QStringLiteral("Строка 2, колонка 2"))));
    EXPECT_TRUE(screen.find(label(QStringLiteral("Текстовый предпросмотр. Рисунки и оформление смотрите в исходном приложении."))));
    // Without the assistant, its prompts are there but do nothing (Qt 6.4 tells screen
    // readers of no disabled state; the photograph shows them faded).
    for (const char *prompt : {"Сделай краткое содержание", "Найди ключевые сведения", "Переведи документ на русский",
                               "Подготовь отредактированную копию"})
        ASSERT_TRUE(screen.find(button(QString::fromUtf8(prompt))));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Сделай краткое содержание"))));
    QThread::msleep(300);
    EXPECT_TRUE(screen.find(ScreenQuery::of(QStringLiteral("label"), QStringLiteral("prices.csv"))));
    EXPECT_TRUE(screen.gone(ScreenQuery::ofRole(QStringLiteral("progress bar")), 0));

    // The search keeps the blocks that hold the text.
    ASSERT_TRUE(screen.typeInto(field(QStringLiteral("Найти в документе")), QStringLiteral("тонер")));
    EXPECT_TRUE(screen.find(block(QStringLiteral("Строка 3, колонка 1"))));
    EXPECT_TRUE(screen.gone(block(QStringLiteral("Строка 2, колонка 2"))));
    documents.photograph("documents-2-search");
    ASSERT_TRUE(screen.click(field(QStringLiteral("Найти в документе"))));
    ASSERT_TRUE(screen.key(QStringLiteral("ctrl+a BackSpace")));
    ASSERT_TRUE(screen.find(block(QStringLiteral("Строка 2, колонка 2"))));

    // Three calculator presses, an expression, the checked result.
    const ScreenQuery add = button(QStringLiteral("Добавить значение в расчёт"));
    ASSERT_TRUE(screen.click(add.in(block(QStringLiteral("Строка 2, колонка 2")))));
    ASSERT_TRUE(screen.click(add.in(block(QStringLiteral("Строка 2, колонка 3")))));
    // The third row lies below the fold: the person scrolls the blocks.
    const ScreenNode blocks = screen.find(ScreenQuery::of(QStringLiteral("list"), QStringLiteral("Блоки документа")));
    ASSERT_TRUE(screen.wheel(blocks.centre(), 5));
    ASSERT_TRUE(screen.click(add.in(block(QStringLiteral("Строка 3, колонка 2")))));
    EXPECT_TRUE(screen.find(label(QStringLiteral("x3: Строка 3, колонка 2"))));
    EXPECT_EQ(screen.find(field(QStringLiteral("Выражение"))).text, QStringLiteral("x1 + x2 + x3"));
    ASSERT_TRUE(screen.typeInto(field(QStringLiteral("Выражение")), QStringLiteral("ROUND(x1 * x2 + x3, 2)")));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Вычислить"))));
    ASSERT_TRUE(screen.find(field(QStringLiteral("Результат: 5901\nОкругление: к ближайшему чётному.")), 20000));
    const QString resultText = screen.find(field(QStringLiteral("Текст результата"))).text;
    // The field's text gives its line break to screen readers as a paragraph separator.
    EXPECT_EQ(resultText, QStringLiteral("Результат: 5901\u2029Расчёт: ROUND(1250.50 * 2 + 3400, 2) = 5901"));
    documents.photograph("documents-3-calculation");

    // The new copy, traced to the three values.
    ASSERT_TRUE(documents.scrollSide(10));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Создать результат"))));
    ASSERT_TRUE(screen.find(ScreenQuery::ofRole(QStringLiteral("list item")).named(QStringLiteral("Результат.txt")), 20000));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Источники результата"))));
    ASSERT_TRUE(documents.scrollSide(10));
    EXPECT_TRUE(screen.find(ScreenQuery::ofRole(QStringLiteral("list item")).named(QStringLiteral("prices.csv · Строка 3, колонка 2"))));
    ASSERT_EQ(documents.requests("compose").size(), 1u);
    EXPECT_EQ(documents.requests("compose")[0]["sources"].size(), 3u);

    // A copy to a new file.
    const QString copy = documents.file(QStringLiteral("Итог.txt"));
    documents.answer(copy);
    ASSERT_TRUE(screen.click(button(QStringLiteral("Сохранить в выбранное место"))));
    const ScreenQuery copyDialog = ScreenQuery::of(QStringLiteral("dialog"), QStringLiteral("Сохранить копию?"));
    ASSERT_TRUE(screen.find(copyDialog, 20000));
    EXPECT_TRUE(screen.find(label(QStringLiteral("Существующие файлы не будут перезаписаны."))));
    documents.photograph("documents-4-save-copy");
    ASSERT_TRUE(screen.click(button(QStringLiteral("Сохранить")).in(copyDialog)));
    EXPECT_TRUE(screen.find(label(QStringLiteral("Файл сохранён и проверен.")), 20000));
    EXPECT_TRUE(documents.dir.read(QStringLiteral("files/Итог.txt")).startsWith("Результат: 5901"));

    // Over an existing file: a replacement, and "Отмена" sends nothing.
    const QString original = documents.file(QStringLiteral("notes.txt"));
    documents.dir.write(QStringLiteral("files/notes.txt"), "Старые заметки\n");
    documents.answer(original);
    ASSERT_TRUE(screen.click(button(QStringLiteral("Сохранить в выбранное место"))));
    const ScreenQuery replaceDialog = ScreenQuery::of(QStringLiteral("dialog"), QStringLiteral("Заменить исходный файл?"));
    ASSERT_TRUE(screen.find(replaceDialog, 20000));
    EXPECT_TRUE(screen.find(label(QStringLiteral("Сохраняется новый результат. Оформление исходного документа автоматически не переносится."))));
    EXPECT_TRUE(screen.find(label(QStringLiteral("Исходный текст"))));
    documents.photograph("documents-5-replace");
    ASSERT_TRUE(screen.click(button(QStringLiteral("Отмена")).in(replaceDialog)));
    ASSERT_TRUE(screen.gone(replaceDialog));
    QThread::msleep(500);
    EXPECT_EQ(documents.requests("owner_apply_save").size(), 1u);
    EXPECT_EQ(documents.dir.read(QStringLiteral("files/notes.txt")), QByteArray("Старые заметки\n"));

    ASSERT_TRUE(screen.click(button(QStringLiteral("Сохранить в выбранное место"))));
    ASSERT_TRUE(screen.find(replaceDialog, 20000));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Подтверждаю замену")).in(replaceDialog)));
    const QString backup = documents.file(QStringLiteral("notes.backup-1.txt"));
    EXPECT_TRUE(screen.find(label(QStringLiteral("Файл сохранён и проверен.\nРезервная копия: ") + backup), 20000));
    EXPECT_EQ(documents.dir.read(QStringLiteral("files/notes.backup-1.txt")), QByteArray("Старые заметки\n"));
    documents.photograph("documents-6-saved");

    // Narrower than 1000 pixels the two panes become two tabs.
    ASSERT_TRUE(documents.resize(999));
    ASSERT_TRUE(screen.find(ScreenQuery::of(QStringLiteral("page tab"), QStringLiteral("Просмотр"))));
    EXPECT_TRUE(screen.find(block(QStringLiteral("Строка 2, колонка 2"))));
    EXPECT_TRUE(screen.gone(button(QStringLiteral("Вычислить")), 0));
    documents.photograph("documents-7-narrow-viewer");
    ASSERT_TRUE(screen.click(ScreenQuery::of(QStringLiteral("page tab"), QStringLiteral("Расчёты и результат"))));
    ASSERT_TRUE(screen.find(button(QStringLiteral("Вычислить"))));
    EXPECT_TRUE(screen.gone(block(QStringLiteral("Строка 2, колонка 2")), 0));
    documents.photograph("documents-8-narrow-side");
    ASSERT_TRUE(documents.resize(1000));
    EXPECT_TRUE(screen.gone(ScreenQuery::of(QStringLiteral("page tab"), QStringLiteral("Просмотр"))));
    EXPECT_TRUE(screen.find(button(QStringLiteral("Вычислить"))));
    EXPECT_TRUE(screen.find(block(QStringLiteral("Строка 2, колонка 2"))));

    // No operable control is without a name.
    for (const char *role : {"push button", "check box", "list item", "combo box", "text", "page tab"}) {
        for (const ScreenNode &node : screen.all(ScreenQuery::ofRole(QString::fromUtf8(role))))
            EXPECT_FALSE(node.name.isEmpty()) << role << " without a name at " << node.rect.x() << "," << node.rect.y();
    }
}

// A tool that lists tens of thousands of results (here 25,129, about 3.9 MB of answer): the
// window keeps answering while the answer is read, the list shows its first rows, makes rows
// only for those in view, and a row opens the result it names.
TEST(DocumentWorkbenchScreen, TensOfThousandsOfResultsKeepTheWindowAnswering)
{
    DocumentsScreen documents;
    constexpr int kResults = 25129;
    const Json artifacts = manyArtifacts(kResults);
    const Json listing = Json::object(
        {{"ok", true}, {"result", Json::object({{"artifacts", artifacts}, {"capabilities", Json::object({{"ocr_available", true}})}})}});
    ASSERT_GT(listing.dump().size(), 3900000u);
    DocumentToolInstall::script(documents.dir.file(QStringLiteral("data")),
                                Json::object({{"answers", Json::object({{"list", listing}})}}));
    ASSERT_TRUE(documents.open());
    AccessibleScreen &screen = documents.screen;
    ASSERT_TRUE(documents.resize(1200, 800));

    const ScreenQuery first = ScreenQuery::ofRole(QStringLiteral("list item")).named(QStringLiteral("Результат 0.txt"));
    ASSERT_TRUE(screen.find(first, 60000)) << "the list never showed its rows";
    // Whatever else the window shows still answers a screen reader.
    EXPECT_TRUE(screen.find(button(QStringLiteral("Открыть"))));
    EXPECT_TRUE(screen.find(button(QStringLiteral("Вычислить"))));
    const ScreenNode list = screen.find(ScreenQuery::of(QStringLiteral("list"), QStringLiteral("Результаты")));
    ASSERT_TRUE(list);
    const QList<ScreenNode> rows = screen.all(ScreenQuery::ofRole(QStringLiteral("list item")).in(
        ScreenQuery::of(QStringLiteral("list"), QStringLiteral("Результаты"))));
    EXPECT_GT(rows.size(), 1);
    EXPECT_LT(rows.size(), 200) << "a row was made for every result";
    EXPECT_EQ(screen.find(first).description, QStringLiteral("1000 байт"));

    // The list scrolls within itself, and a row further down opens the result it names.
    ASSERT_TRUE(documents.scrollSide(10));
    const ScreenNode frame = screen.find(ScreenQuery::of(QStringLiteral("frame"), kTitle));
    const QRect seen = screen.find(ScreenQuery::of(QStringLiteral("list"), QStringLiteral("Результаты"))).rect.intersected(frame.rect);
    ASSERT_FALSE(seen.isEmpty()) << "the list is out of sight";
    const auto inView = [&] {
        QList<ScreenNode> found;
        for (const ScreenNode &row : screen.all(ScreenQuery::ofRole(QStringLiteral("list item")).containing(QStringLiteral("Результат ")))) {
            if (seen.contains(row.rect.center()))
                found << row;
        }
        return found;
    };
    const auto numberOf = [](const ScreenNode &row) { return row.name.mid(QStringLiteral("Результат ").size()).chopped(4).toInt(); };
    QList<ScreenNode> before;
    ASSERT_TRUE(spinUntil([&] {
        before = inView();
        return !before.isEmpty();
    }, 20000)) << "no row of the list is in view";
    ASSERT_TRUE(screen.wheel(seen.center(), 20));
    QList<ScreenNode> after;
    ASSERT_TRUE(spinUntil([&] {
        after = inView();
        return !after.isEmpty() && numberOf(after.first()) > numberOf(before.last());
    }, 20000)) << "the list did not scroll";
    // The wheel's glide may still carry the list on: the row is chosen once the rows in
    // view stand where they stood a moment before.
    ASSERT_TRUE(spinUntil([&] {
        spinUntil([] { return false; }, 150);   // a moment for the glide to go on, if it does
        const QList<ScreenNode> now = inView();
        // A look taken mid-glide may find no row in view: the next one is compared afresh.
        const bool still = !now.isEmpty() && !after.isEmpty() && now.first().name == after.first().name
            && now.first().rect == after.first().rect;
        after = now;
        return still;
    }, 20000)) << "the list never came to rest";
    documents.photograph("documents-10-many-results");
    const ScreenNode chosen = after.last();
    ASSERT_TRUE(screen.click(chosen));
    ASSERT_TRUE(spinUntil([&] { return !documents.requests("owner_preview_artifact").empty(); }, 20000));
    EXPECT_EQ(documents.requests("owner_preview_artifact")[0]["artifact_id"], "artifact-" + std::to_string(numberOf(chosen)));
}

TEST(DocumentWorkbenchScreen, ComparesWithAnotherFile)
{
    DocumentsScreen documents;
    documents.dir.write(QStringLiteral("files/prices.csv"), kPrices);
    documents.dir.write(QStringLiteral("files/prices-new.csv"), QByteArray(kPrices).replace("3400", "3550"));
    ASSERT_TRUE(documents.open());
    AccessibleScreen &screen = documents.screen;
    documents.answer(documents.file(QStringLiteral("prices.csv")));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Открыть"))));
    ASSERT_TRUE(screen.find(ScreenQuery::of(QStringLiteral("label"), QStringLiteral("prices.csv")), 20000));
    documents.answer(documents.file(QStringLiteral("prices-new.csv")));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Сравнить с другим файлом"))));
    const ScreenQuery differences = ScreenQuery::of(QStringLiteral("dialog"), QStringLiteral("Отличия: prices.csv и prices-new.csv"));
    ASSERT_TRUE(screen.find(differences, 20000));
    EXPECT_TRUE(screen.find(field(QStringLiteral("Строка 3, колонка 2: 3400")).in(differences)));
    EXPECT_TRUE(screen.find(field(QStringLiteral("Строка 3, колонка 2: 3550")).in(differences)));
    documents.photograph("documents-9-differences");
    ASSERT_TRUE(screen.click(button(QStringLiteral("Закрыть")).in(differences)));
    EXPECT_TRUE(screen.gone(differences));
    EXPECT_TRUE(screen.find(button(QStringLiteral("Открыть"))));
}

TEST(DocumentWorkbenchScreen, WithoutTheToolItSaysSoAndRecognitionIsOff)
{
    DocumentsScreen documents(false);
    ASSERT_TRUE(documents.open());
    ASSERT_TRUE(documents.resize(1200, 800));
    AccessibleScreen &screen = documents.screen;
    EXPECT_TRUE(screen.find(field(QStringLiteral("Обработка документов на этом устройстве ещё не установлена")), 20000));
    // Beside it: what installing the tool takes, and where its installer puts it.
    const ScreenNode hint =
        screen.find(ScreenQuery::ofRole(QStringLiteral("text")).containing(QStringLiteral("Обработка документов — отдельная программа")));
    ASSERT_TRUE(hint);
    const QString data = documents.dir.file(QStringLiteral("data"));
    EXPECT_TRUE(hint.name.contains(QStringLiteral("«%1/documents»").arg(data))) << hint.name.toStdString();
    EXPECT_TRUE(hint.name.contains(QStringLiteral("«%1/runtime/document-tools»").arg(data)));
    EXPECT_TRUE(hint.name.contains(QStringLiteral("binding.json")));
    // The hint is all the person needs: it sends them to no document.
    EXPECT_FALSE(hint.name.contains(QStringLiteral("README")));
    EXPECT_TRUE(screen.find(label(QStringLiteral("Компонент распознавания на этом устройстве не установлен."))));
    // Qt 6.4 tells screen readers of no disabled state: a click shows that it cannot change.
    const ScreenQuery ocr = ScreenQuery::of(QStringLiteral("check box"), QStringLiteral("Распознавать сканы при открытии"));
    ASSERT_TRUE(screen.click(ocr));
    QThread::msleep(300);
    EXPECT_FALSE(screen.find(ocr).has(QStringLiteral("checked")));
    documents.photograph("documents-0-not-installed");
    // The narrow form says the same.
    ASSERT_TRUE(documents.resize(720));
    EXPECT_TRUE(screen.find(ScreenQuery::ofRole(QStringLiteral("text")).containing(QStringLiteral("Обработка документов — отдельная программа"))));
    documents.photograph("documents-0-not-installed-narrow");
}

namespace {

// What the program holds in memory now, in kilobytes; -1 when it cannot be read.
qint64 residentKilobytes(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

} // namespace

// "Обновить результаты" over a tool that lists tens of thousands of results, again and
// again: each refresh gives back what the one before it held, so the window's memory
// settles instead of growing with every press.
TEST(DocumentWorkbenchScreen, RefreshingManyResultsGivesTheirMemoryBack)
{
    DocumentsScreen documents;
    constexpr int kResults = 25000;
    const Json artifacts = manyArtifacts(kResults);
    DocumentToolInstall::script(documents.dir.file(QStringLiteral("data")),
                                Json::object({{"answers", Json::object({{"list", Json::object({{"ok", true},
                                    {"result", Json::object({{"artifacts", artifacts}})}})}})}}));
    ASSERT_TRUE(documents.open());
    AccessibleScreen &screen = documents.screen;
    const qint64 pid = screen.program().processId();
    ASSERT_TRUE(screen.find(ScreenQuery::ofRole(QStringLiteral("list item")).named(QStringLiteral("Результат 0.txt")), 60000));

    // One press, until the tool has answered and the window has taken the answer in.
    const auto refresh = [&] {
        const std::size_t before = documents.requests("list").size();
        if (!screen.click(button(QStringLiteral("Обновить результаты"))))
            return false;
        if (!spinUntil([&] { return documents.requests("list").size() > before; }, 30000))
            return false;
        // Its answer read and its rows laid out: the memory stands still for a moment.
        qint64 last = -1;
        return spinUntil([&] {
            spinUntil([] { return false; }, 400);
            const qint64 now = residentKilobytes(pid);
            const bool still = last > 0 && std::llabs(now - last) < 256;
            last = now;
            return still;
        }, 30000);
    };
    constexpr int kWarmUp = 4;
    constexpr int kMore = 16;
    for (int n = 0; n < kWarmUp; ++n)
        ASSERT_TRUE(refresh()) << "refresh " << n;
    const qint64 settled = residentKilobytes(pid);
    QStringList figures;
    for (int n = 0; n < kMore; ++n) {
        ASSERT_TRUE(refresh()) << "refresh " << kWarmUp + n;
        figures << QString::number(residentKilobytes(pid) / 1024);
    }
    // The list's parsed answer alone takes some 14 MiB: a refresh that kept one would pass this.
    const qint64 grown = residentKilobytes(pid) - settled;
    EXPECT_LT(grown, 8 * 1024) << "after " << kMore << " more refreshes the window holds " << grown / 1024
                               << " MiB more than its " << settled / 1024 << " MiB; MiB after each: "
                               << figures.join(QStringLiteral(", ")).toStdString();
}
