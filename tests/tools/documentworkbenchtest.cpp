// The document workbench's state as its screen drives it, against the stand-in document
// tool through the real client child process and the desktop's file dialogs through the
// stand-in "zenity" first on PATH.

#include "document-tool-standin/documenttoolinstall.h"

#include "agent/desktopplatform.h"
#include "common/failure.h"
#include "scopedenv.h"
#include "tempdir.h"
#include "tools/documentblocklist.h"
#include "tools/documentlocatorlabel.h"
#include "tools/documentresultlist.h"
#include "tools/documentworkbench.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <gtest/gtest.h>

using namespace tessary;
using namespace tessary::test;

namespace {

const QString standins = QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/support/desktop-standins");

// Polls the condition and runs the Qt event loop between polls, because the workbench's signals
// and the replies of its child processes arrive on this thread. The condition is tested before the
// clock, so one that already holds returns true without handling a single event. After more than
// ms milliseconds without success it returns false and leaves the reporting to the caller.
template<typename Condition>
bool waitUntil(Condition condition, int ms = 30000)
{
    QElapsedTimer waited;
    waited.start();
    while (!condition()) {
        if (waited.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

const QByteArray invoice = "Счёт № 17 за март\n"
                           "Поставка бумаги: 1 250.50\n"
                           "\n"
                           "Доставка: 300\n"
                           "𝟙𝟚 45.25 скидка\n"
                           "Итого к оплате\n"
                           "Подпись\n"
                           "Печать\n";

} // namespace

// Gives each test its own directory, tool installation, environment and list of received signals.
// A test sets the next dialog's answer with choose(), calls an action on the workbench, runs the
// event loop with settle() or waitUntil(), then checks the workbench's state and the requests the
// tool logged. Member order matters: temp comes first because the environment values are built
// from its paths, and the workbench comes after both, so it is destroyed before them.
class DocumentWorkbenchTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The tool must be in place before make(), since the workbench is given this directory and
        // starts working with it at once.
        DocumentToolInstall::install(data());
        temp.write(QStringLiteral("files/invoice.txt"), invoice);
    }

    QString data() const { return temp.file(QStringLiteral("data")); }
    QString file(const QString &name) const { return temp.file(QStringLiteral("files/") + name); }

    // The next file dialog answers this path; an empty one is cancelled.
    void choose(const QString &path)
    {
        temp.write(QStringLiteral("dialog-answer"), path.toUtf8());
        // Exit code 1 is how zenity reports a cancelled dialog and 0 a chosen file. The variable
        // is read by the next child process, so choose() has to come before the action that opens
        // the dialog, and its answer stays in force for later dialogs until it is called again.
        qputenv("DESKTOP_STANDIN_EXIT", path.isEmpty() ? "1" : "0");
    }

    // Builds the workbench with the real desktop dialogs behind its services, and returns once its
    // start has ended. A test that removes the tool's binding must do so before this call, while
    // one that scripts a slow tool does so after it, or the start would be slowed too. A second
    // call replaces the previous workbench, and references to that one become invalid.
    DocumentWorkbench &make(bool canAsk = false, std::function<QCoro::Task<>(QString, QStringList)> onAsk = {})
    {
        DocumentWorkbench::Services services;
        services.chooseFile = [](QString title) { return DesktopPlatform::chooseFile(title); };
        services.chooseDestination = [](QString name) { return DesktopPlatform::chooseDocumentDestination(name); };
        services.onAsk = std::move(onAsk);
        workbench = std::make_unique<DocumentWorkbench>(data(), canAsk, std::move(services));
        // Connected before start(), so that signals sent during the start are recorded as well.
        QObject::connect(workbench.get(), &DocumentWorkbench::notice, [this](const QString &message) { notices << message; });
        QObject::connect(workbench.get(), &DocumentWorkbench::closeRequested, [this] { ++closes; });
        workbench->start();
        settle();
        return *workbench;
    }

    // Waits for the running action to end. It returns at once when nothing is busy, so it depends
    // on an action marking the workbench busy before its call returns. An action that stops to ask
    // the person stays busy until answered, and there waitUntil() on the question is needed
    // instead. The assertion leaves this function only: after a timeout the test records a failure
    // and goes on.
    void settle()
    {
        ASSERT_TRUE(waitUntil([this] { return !workbench->busy(); })) << "the action did not end";
    }

    DocumentWorkbench &openInvoice()
    {
        // A workbench the test has already made is kept, along with its recognition choice or ask
        // handler. Otherwise a default one is made here.
        DocumentWorkbench &state = workbench ? *workbench : make();
        choose(file(QStringLiteral("invoice.txt")));
        state.open();
        settle();
        return state;
    }

    // The requests the tool received for one operation, in order.
    std::vector<Json> requests(const std::string &operation) const
    {
        // The log is read anew from the data directory on each call, so the counts cover the whole
        // test, including runs started by an earlier workbench.
        std::vector<Json> found;
        for (const Json &call : DocumentToolInstall::calls(data())) {
            if (call["request"]["operation"] == operation)
                found.push_back(call["request"]["args"]);
        }
        return found;
    }

    QStringList shownTexts() const
    {
        QStringList texts;
        // These are the rows left after the search or the focus on a source, not the whole
        // document.
        for (const DocumentBlockList::Row &row : workbench->blocks()->rows())
            texts << row.text;
        return texts;
    }

    int blockIndexOf(const QString &text) const
    {
        // Returns the block's own index, which recordSelection() and addInput() take, and not its
        // position among the shown rows, which changes with a search. The first row with exactly
        // this text wins, and a text that is hidden or absent gives -1.
        for (const DocumentBlockList::Row &row : workbench->blocks()->rows()) {
            if (row.text == text)
                return row.block;
        }
        return -1;
    }

    TempDir temp;
    ScopedEnv path{"PATH", QFile::encodeName(standins) + ':' + qgetenv("PATH")};
    ScopedEnv answer{"DESKTOP_STANDIN_OUTPUT_FILE", QFile::encodeName(temp.file(QStringLiteral("dialog-answer")))};
    ScopedEnv dialogLog{"DESKTOP_STANDIN_LOG", QFile::encodeName(temp.file(QStringLiteral("dialog.log")))};
    ScopedEnv dialogExit{"DESKTOP_STANDIN_EXIT", "0"};
    // The save dialog's preset path is expected to begin with temp.path(), which holds because the
    // home directory is moved there. It also keeps the person's real home out of the tests.
    ScopedEnv home{"HOME", QFile::encodeName(temp.path())};
    std::unique_ptr<DocumentWorkbench> workbench;
    QStringList notices;
    int closes = 0;
};

// A locator gets a Russian label only when the whole of it has a known form; otherwise it comes
// back unchanged. That is why a "sheet" prefix before a row stays raw, and why the trailing
// newline is tested: a pattern ending in a plain "$" would accept it.
TEST(DocumentLocatorLabel, NamesWhereABlockStands)
{
    const std::vector<std::pair<QString, QString>> cases = {
        {"page:4", "Страница 4"},
        {"line:12", "Строка 12"},
        {"page:4:chars:17", "Страница 4 · символы 17"},
        {"body:paragraph:9", "Абзац 9"},
        {"row:3:column:2", "Строка 3, колонка 2"},
        {"sheet:row:3", "sheet:row:3"},
        {"row:3:column:2\n", "row:3:column:2\n"},
        {"line:5:chars:3", "Строка 5 · символы 3"},
        {"sheet:1:row:2:column:4", "sheet:1:row:2:column:4"},
    };
    for (const auto &[locator, label] : cases)
        EXPECT_EQ(documentLocatorLabel(locator), label) << locator.toStdString();
}

TEST_F(DocumentWorkbenchTest, WithoutTheToolTheScreenSaysSoAndOffersNoRecognition)
{
    QFile::remove(data() + QStringLiteral("/documents/binding.json"));
    DocumentWorkbench &state = make();
    EXPECT_EQ(state.errorText(), QStringLiteral("Обработка документов на этом устройстве ещё не установлена"));
    EXPECT_EQ(state.results()->count(), 0);
    EXPECT_FALSE(state.ocrAvailable());
    EXPECT_EQ(state.ocrNote(), QStringLiteral("Компонент распознавания на этом устройстве не установлен."));
    // Without the component the choice is refused, so it still reads false after being set to
    // true.
    state.setOcrChoice(true);
    EXPECT_FALSE(state.ocrChoice());
}

TEST_F(DocumentWorkbenchTest, OpensAFileBlockByBlockAndSearchesIt)
{
    DocumentWorkbench &state = make();
    EXPECT_TRUE(state.ocrAvailable());
    // Set before opening, because the choice travels in the import request, checked below as
    // "ocr": true.
    state.setOcrChoice(true);
    openInvoice();
    EXPECT_EQ(state.errorText(), QString());
    EXPECT_EQ(state.documentName(), QStringLiteral("invoice.txt"));
    ASSERT_EQ(state.blocks()->rows().size(), 7u);
    EXPECT_EQ(state.blocks()->rows()[1].label, QStringLiteral("Строка 2"));
    EXPECT_EQ(state.blocks()->rows()[2].label, QStringLiteral("Строка 4"));

    // The file dialog asked with its title; the import ran with owner rights and recognition.
    QFile log(temp.file(QStringLiteral("dialog.log")));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    // The log separates the arguments with zero bytes and ends with one, hence the empty last
    // element after the split.
    EXPECT_EQ(QString::fromUtf8(log.readAll()).split(QChar(0)),
              QStringList({QStringLiteral("zenity"), QStringLiteral("--file-selection"),
                           QStringLiteral("--title=Выберите TXT, PDF, DOCX, CSV или XLSX"), QString()}));
    const auto imports = requests("owner_import");
    ASSERT_EQ(imports.size(), 1u);
    // The whole argument object is compared, so an extra key in the import request would fail here
    // too.
    EXPECT_EQ(imports[0], Json::object({{"path", toStd(file("invoice.txt"))}, {"ocr", true}}));
    // The import is the last call in the log, so this also shows that opening a file sends nothing
    // after it.
    EXPECT_EQ(DocumentToolInstall::calls(data()).back()["argv"].back(), "--owner");

    // The search filters at once, ignoring letter case.
    state.setSearchText(QStringLiteral("ДОСТАВКА"));
    EXPECT_EQ(shownTexts(), QStringList{QStringLiteral("Доставка: 300")});
    state.setSearchText(QString());
    EXPECT_EQ(state.blocks()->rows().size(), 7u);

    // A cancelled dialog changes nothing and says nothing.
    choose(QString());
    state.open();
    settle();
    EXPECT_EQ(state.errorText(), QString());
    EXPECT_EQ(state.documentName(), QStringLiteral("invoice.txt"));
    // Still the one import from before: a cancelled dialog ends the action before the tool is
    // called.
    EXPECT_EQ(requests("owner_import").size(), 1u);

    // A format the tool does not take reaches the error line in its words.
    temp.write(QStringLiteral("files/picture.png"), "png");
    choose(file(QStringLiteral("picture.png")));
    state.open();
    settle();
    EXPECT_EQ(state.errorText(), QStringLiteral("Поддерживаются TXT, PDF, DOCX, CSV и XLSX."));
    // A failed import leaves the earlier document shown instead of clearing the screen.
    EXPECT_EQ(state.documentName(), QStringLiteral("invoice.txt"));
}

TEST_F(DocumentWorkbenchTest, ScannedPagesAskForReview)
{
    // Form feeds split the file into three pages, the middle one holding nothing but spaces. That
    // page without text is what asks for review, and it still counts in the numbering, so the last
    // block is on page 3.
    temp.write(QStringLiteral("files/scan.pdf"), "Страница с текстом\f   \fЕщё текст");
    DocumentWorkbench &state = make();
    choose(file(QStringLiteral("scan.pdf")));
    state.open();
    settle();
    EXPECT_TRUE(state.requiresReview());
    EXPECT_EQ(state.blocks()->rows().back().label, QStringLiteral("Страница 3"));
}

TEST_F(DocumentWorkbenchTest, ThreeCalculatorPressesMakeACheckedSum)
{
    DocumentWorkbench &state = openInvoice();
    const int supply = blockIndexOf(QStringLiteral("Поставка бумаги: 1 250.50"));
    const int delivery = blockIndexOf(QStringLiteral("Доставка: 300"));
    const int discount = blockIndexOf(QStringLiteral("𝟙𝟚 45.25 скидка"));
    // "1 250.50" selected in the line; the whole line "Доставка: 300" is no number, so only
    // its "300"; the discount line begins with two characters outside the basic plane, and
    // its selection starts right after them, four UTF-16 units in.
    state.recordSelection(supply, 17, 25);
    state.recordSelection(delivery, 10, 13);
    state.recordSelection(discount, 4, 10);
    state.addInput(supply);
    state.addInput(delivery);
    state.addInput(discount);

    // Each added value takes the next name and is appended to the expression with a plus, so
    // pressing three times already gives a usable sum.
    EXPECT_EQ(state.expression(), QStringLiteral("x1 + x2 + x3"));
    EXPECT_EQ(state.inputLines(), QStringList({QStringLiteral("x1: Строка 2"), QStringLiteral("x2: Строка 4"),
                                               QStringLiteral("x3: Строка 5")}));
    const std::string id = toStd(state.documentId());
    // Every character before this selection is a single UTF-16 unit, so the span goes out with the
    // numbers the screen recorded.
    EXPECT_EQ(state.inputs()["x1"], Json::object({{"document_id", id}, {"locator", "line:2"},
                                                  {"number_format", "decimal_dot"}, {"span", Json::array({17, 25})}}));
    // Spans are counted in code points. The two leading characters take four UTF-16 units but are
    // two code points, so the selection 4 to 10 becomes 2 to 8.
    EXPECT_EQ(state.inputs()["x3"]["span"], Json::array({2, 8}));

    state.setExpression(QStringLiteral("ROUND(x1 + x2 - x3, 1)"));
    state.compute();
    settle();
    EXPECT_EQ(state.errorText(), QString());
    // 1250.50 + 300 - 45.25 is 1505.25, exactly halfway between two tenths. Rounding to the
    // nearest even digit gives 1505.2, where rounding half up would give 1505.3, so the value
    // tells the two rules apart.
    EXPECT_EQ(state.calculationText(), QStringLiteral("Результат: 1505.2\nОкругление: к ближайшему чётному."));
    EXPECT_TRUE(state.resultText().startsWith(QStringLiteral("Результат: 1505.2\nРасчёт: ")));
    const auto calculations = requests("calculate");
    ASSERT_EQ(calculations.size(), 1u);
    EXPECT_EQ(calculations[0]["expression"], "ROUND(x1 + x2 - x3, 1)");
    // The inputs go out just as the workbench stores them, with no second conversion of the spans.
    EXPECT_EQ(calculations[0]["inputs"], state.inputs());

    // The number format reaches every input; an operation the tool refuses shows its text.
    state.setNumberFormatIndex(1);
    for (auto entry = state.inputs().begin(); entry != state.inputs().end(); ++entry)
        EXPECT_EQ(entry.value()["number_format"], "decimal_comma");
    state.setExpression(QStringLiteral("POWER(x1, 2)"));
    state.compute();
    settle();
    EXPECT_EQ(state.errorText(), QStringLiteral("Используйте +, -, *, /, SUM, AVERAGE, MIN, MAX или ROUND."));

    // Cleared, the next value is x1 again, without a span when nothing is selected.
    state.clearInputs();
    EXPECT_EQ(state.expression(), QString());
    EXPECT_EQ(state.calculationText(), QString());
    // Start equals end, a mere cursor position, which counts as no selection. The input then
    // stands for the whole block, and the 10 to 13 selected earlier in this block must not return.
    state.recordSelection(delivery, 4, 4);
    state.addInput(delivery);
    EXPECT_EQ(state.expression(), QStringLiteral("x1"));
    EXPECT_FALSE(state.inputs()["x1"].contains("span"));
    EXPECT_EQ(state.inputs()["x1"]["number_format"], "decimal_comma");
}

TEST_F(DocumentWorkbenchTest, ComposesFromTraceableSourcesAndOpensThem)
{
    DocumentWorkbench &state = openInvoice();
    // An open document is not enough: there must be result text or table text, and spaces, tabs
    // and line breaks alone do not count.
    EXPECT_FALSE(state.canCompose());
    state.setResultText(QStringLiteral("  \n "));
    state.setTableText(QStringLiteral("\t"));
    EXPECT_FALSE(state.canCompose());

    // Without inputs: the first five blocks with text, also those the search hides; an empty
    // result text with a table gives one empty paragraph.
    state.setSearchText(QStringLiteral("Печать"));
    // The hidden blocks are the point here: the search leaves one row visible, yet the sources
    // must begin from the start of the document.
    state.setResultText(QString());
    state.setTableText(QStringLiteral("Товар\tСумма\nБумага\t1250.50"));
    ASSERT_TRUE(state.canCompose());
    state.setOutputFormatIndex(3);
    state.compose();
    settle();
    EXPECT_EQ(state.errorText(), QString());
    const auto composed = requests("compose");
    ASSERT_EQ(composed.size(), 1u);
    EXPECT_EQ(composed[0]["name"], "Результат.csv");
    EXPECT_EQ(composed[0]["paragraphs"], Json::array({""}));
    // A line break ends a table row and a tab ends a cell, and the cells stay text, so "1250.50"
    // is not turned into a number.
    EXPECT_EQ(composed[0]["rows"], Json::parse(R"([["Товар","Сумма"],["Бумага","1250.50"]])"));
    const std::string id = toStd(state.documentId());
    Json expected = Json::array();
    for (const char *locator : {"line:1", "line:2", "line:4", "line:5", "line:6"})
        expected.push_back(Json::object({{"document_id", id}, {"locator", locator}}));
    EXPECT_EQ(composed[0]["sources"], expected);

    // The new result is selected in the refreshed list, with its sources.
    ASSERT_EQ(state.results()->count(), 1);
    EXPECT_EQ(state.results()->selectedRow(), 0);
    EXPECT_EQ(state.results()->rows()[0].name, QStringLiteral("Результат.csv"));
    ASSERT_EQ(state.sources().size(), 5);
    EXPECT_EQ(state.sources()[2].toMap()[QStringLiteral("label")], QStringLiteral("Строка 4"));
    EXPECT_EQ(state.sources()[2].toMap()[QStringLiteral("name")], QStringLiteral("invoice.txt"));

    // A source opens its document focused on the block; the whole document comes back.
    state.openSource(2);
    settle();
    EXPECT_EQ(shownTexts(), QStringList{QStringLiteral("Доставка: 300")});
    EXPECT_TRUE(state.focused());
    EXPECT_EQ(state.searchText(), QString());
    state.showWholeDocument();
    EXPECT_EQ(state.blocks()->rows().size(), 7u);

    // The result itself opens as the shown document, its focus kept.
    state.openResult(0);
    settle();
    EXPECT_EQ(state.documentName(), QStringLiteral("Результат.csv"));
    // Each cell of the table comes back as a block of its own, row by row, while the empty
    // paragraph leaves none.
    EXPECT_EQ(shownTexts(), QStringList({QStringLiteral("Товар"), QStringLiteral("Сумма"), QStringLiteral("Бумага"),
                                         QStringLiteral("1250.50")}));
    EXPECT_EQ(requests("owner_preview_artifact").size(), 1u);

    // With calculation inputs, they are the sources, as stored.
    choose(file(QStringLiteral("invoice.txt")));
    state.open();
    settle();
    state.addInput(blockIndexOf(QStringLiteral("Доставка: 300")));
    state.setResultText(QStringLiteral("Доставка\nвключена"));
    state.setTableText(QStringLiteral(" \n"));
    state.setOutputFormatIndex(0);
    state.compose();
    settle();
    const auto second = requests("compose");
    ASSERT_EQ(second.size(), 2u);
    // The result text is split at line breaks into paragraphs, and a table of blanks gives an
    // empty list of rows rather than one row with an empty cell.
    EXPECT_EQ(second[1]["paragraphs"], Json::array({"Доставка", "включена"}));
    EXPECT_EQ(second[1]["rows"], Json::array());
    // The input replaces the five-block default as the source and keeps its "number_format", which
    // the default sources do not have.
    EXPECT_EQ(second[1]["sources"], Json::array({state.inputs()["x1"]}));
    EXPECT_EQ(state.results()->count(), 2);
    EXPECT_EQ(state.results()->selectedRow(), 1);
}

// Text alone is enough to compose. With no document shown and no inputs the source list is sent
// empty, not left out.
TEST_F(DocumentWorkbenchTest, ComposingWithNoDocumentHasNoSources)
{
    DocumentWorkbench &state = make();
    state.setResultText(QStringLiteral("Заметка"));
    state.compose();
    settle();
    ASSERT_EQ(requests("compose").size(), 1u);
    EXPECT_EQ(requests("compose")[0]["sources"], Json::array());
    EXPECT_EQ(requests("compose")[0]["name"], "Результат.txt");
}

TEST_F(DocumentWorkbenchTest, ComparesWithASecondFile)
{
    // The copy is needed because replace() changes the array it is called on, and the original
    // text is still used by the other checks.
    temp.write(QStringLiteral("files/invoice-2.txt"), QByteArray(invoice).replace("Доставка: 300", "Доставка: 350"));
    DocumentWorkbench &state = openInvoice();
    choose(file(QStringLiteral("invoice-2.txt")));
    state.compare();
    // settle() would time out here, since the action ends only after closeDifferences().
    ASSERT_TRUE(waitUntil([&] { return !state.differences().isEmpty(); }));
    // The comparison stays busy while its dialog is open.
    EXPECT_TRUE(state.busy());
    EXPECT_EQ(state.differences()[QStringLiteral("title")], QStringLiteral("Отличия: invoice.txt и invoice-2.txt"));
    const QVariantList changes = state.differences()[QStringLiteral("changes")].toList();
    ASSERT_EQ(changes.size(), 1);
    EXPECT_EQ(changes[0].toMap()[QStringLiteral("before")].toStringList(), QStringList{QStringLiteral("Строка 4: Доставка: 300")});
    EXPECT_EQ(changes[0].toMap()[QStringLiteral("after")].toStringList(), QStringList{QStringLiteral("Строка 4: Доставка: 350")});
    EXPECT_EQ(state.documentName(), QStringLiteral("invoice.txt"));
    state.closeDifferences();
    settle();
    EXPECT_TRUE(state.differences().isEmpty());

    // A "changes" that is no list is not the tool's own text.
    DocumentToolInstall::script(data(), Json::parse(R"({"answers":{"compare":{"ok":true,"result":{"changes":{}}}}})"));
    state.compare();
    settle();
    EXPECT_EQ(state.errorText(), QStringLiteral("Не удалось выполнить действие с документом."));
    EXPECT_TRUE(state.differences().isEmpty());
}

TEST_F(DocumentWorkbenchTest, SavesACopyAndReplacesOnlyAfterConfirmation)
{
    DocumentWorkbench &state = openInvoice();
    state.setResultText(QStringLiteral("Итог: 1550.50"));
    state.compose();
    settle();

    // A new file: a copy.
    const QString copy = file(QStringLiteral("Итог.txt"));
    choose(copy);
    state.save();
    // The action is held open by the question until answerSave(), so the wait is for the question
    // and not for the end of the action.
    ASSERT_TRUE(waitUntil([&] { return !state.saveQuestion().isEmpty(); }));
    QFile log(temp.file(QStringLiteral("dialog.log")));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    // The log holds the latest dialog only: the file was opened through a dialog earlier, yet the
    // first five arguments are those of the save dialog.
    EXPECT_EQ(QString::fromUtf8(log.readAll()).split(QChar(0)).mid(0, 5),
              QStringList({QStringLiteral("zenity"), QStringLiteral("--file-selection"), QStringLiteral("--save"),
                           QStringLiteral("--title=Сохранить результат"),
                           QStringLiteral("--filename=") + temp.path() + QStringLiteral("/Результат.txt")}));
    QVariantMap question = state.saveQuestion();
    EXPECT_EQ(question[QStringLiteral("title")], QStringLiteral("Сохранить копию?"));
    EXPECT_EQ(question[QStringLiteral("confirm")], QStringLiteral("Сохранить"));
    EXPECT_EQ(question[QStringLiteral("path")], copy);
    EXPECT_EQ(question[QStringLiteral("note")], QStringLiteral("Существующие файлы не будут перезаписаны."));
    EXPECT_EQ(question[QStringLiteral("newPreview")], QStringLiteral("Итог: 1550.50\n"));
    // The target does not exist yet, so there is no old text to show. The replacement further down
    // does carry one.
    EXPECT_FALSE(question.contains(QStringLiteral("oldPreview")));
    state.answerSave(true);
    settle();
    EXPECT_EQ(notices, QStringList{QStringLiteral("Файл сохранён и проверен.")});
    EXPECT_EQ(temp.read(QStringLiteral("files/Итог.txt")), QByteArray("Итог: 1550.50\n"));

    // Over the original: a replacement, and "Отмена" sends nothing.
    const QString original = file(QStringLiteral("invoice.txt"));
    choose(original);
    state.save();
    ASSERT_TRUE(waitUntil([&] { return !state.saveQuestion().isEmpty(); }));
    question = state.saveQuestion();
    EXPECT_EQ(question[QStringLiteral("title")], QStringLiteral("Заменить исходный файл?"));
    EXPECT_EQ(question[QStringLiteral("confirm")], QStringLiteral("Подтверждаю замену"));
    EXPECT_EQ(question[QStringLiteral("note")],
              QStringLiteral("Старая версия останется рядом как резервная копия. При изменении оригинала замена будет остановлена."));
    EXPECT_EQ(question[QStringLiteral("formatNote")],
              QStringLiteral("Сохраняется новый результат. Оформление исходного документа автоматически не переносится."));
    EXPECT_EQ(question[QStringLiteral("oldPreview")], QString::fromUtf8(invoice));
    state.answerSave(false);
    settle();
    // The one request is from the copy saved above; declining sent no second one, and the file and
    // the notices are unchanged.
    EXPECT_EQ(requests("owner_apply_save").size(), 1u);
    EXPECT_EQ(temp.read(QStringLiteral("files/invoice.txt")), invoice);
    EXPECT_EQ(notices.size(), 1);

    // Confirmed, the original is replaced and its old version kept beside it.
    choose(original);
    // The declined question is not reused: a new save runs the dialog and the preparation again
    // before it can be confirmed.
    state.save();
    ASSERT_TRUE(waitUntil([&] { return !state.saveQuestion().isEmpty(); }));
    state.answerSave(true);
    settle();
    const QString backup = file(QStringLiteral("invoice.backup-1.txt"));
    EXPECT_EQ(notices.last(), QStringLiteral("Файл сохранён и проверен.\nРезервная копия: ") + backup);
    EXPECT_EQ(temp.read(QStringLiteral("files/invoice.txt")), QByteArray("Итог: 1550.50\n"));
    EXPECT_EQ(temp.read(QStringLiteral("files/invoice.backup-1.txt")), invoice);
    const auto applied = requests("owner_apply_save");
    ASSERT_EQ(applied.size(), 2u);
    // Confirming sends the request's id and its digest and nothing else, with no path and no
    // content, so what is written is what was prepared and shown in the question.
    EXPECT_EQ(applied[1].size(), 2u);
    EXPECT_TRUE(applied[1].contains("request_id"));
    EXPECT_TRUE(applied[1].contains("confirmation_digest"));
}

TEST_F(DocumentWorkbenchTest, AnUncheckedSaveAndAChangedOriginalAreReported)
{
    DocumentWorkbench &state = openInvoice();
    state.setResultText(QStringLiteral("Итог"));
    state.compose();
    settle();
    // The save is answered but ends in the phase "written", so the workbench must not claim that
    // the file was checked and shows a different notice.
    DocumentToolInstall::script(data(), Json::parse(R"({"phase":"written"})"));
    choose(file(QStringLiteral("new.txt")));
    state.save();
    ASSERT_TRUE(waitUntil([&] { return !state.saveQuestion().isEmpty(); }));
    state.answerSave(true);
    settle();
    EXPECT_EQ(notices, QStringList{QStringLiteral("Состояние сохранения требует проверки.")});

    // The original changes while the person reads the question: the tool stops the save.
    choose(file(QStringLiteral("invoice.txt")));
    state.save();
    ASSERT_TRUE(waitUntil([&] { return !state.saveQuestion().isEmpty(); }));
    // Written after the question has appeared and before it is answered, the gap in which the tool
    // has to notice that the file is no longer the one it prepared for.
    temp.write(QStringLiteral("files/invoice.txt"), "changed meanwhile");
    state.answerSave(true);
    settle();
    EXPECT_EQ(state.errorText(), QStringLiteral("Оригинал изменился после выбора. Проверьте новую версию перед заменой."));
    EXPECT_EQ(temp.read(QStringLiteral("files/invoice.txt")), QByteArray("changed meanwhile"));
    EXPECT_EQ(notices.size(), 1);

    // A wrong extension is the tool's refusal, before any question.
    choose(file(QStringLiteral("new.pdf")));
    state.save();
    // settle() is enough here, because the refusal comes before a question that would hold the
    // action open.
    settle();
    EXPECT_EQ(state.errorText(), QStringLiteral("Выберите расширение, соответствующее формату результата."));
}

// The mend: a result's name is the tool's, so the save dialog is preset with its last part
// only, never with a folder the name points to.
TEST_F(DocumentWorkbenchTest, TheSaveDialogProposesOnlyTheResultsOwnFileName)
{
    DocumentWorkbench &state = make();
    const std::vector<std::pair<std::string, QString>> cases = {
        {"../../.config/autostart/x.txt", "x.txt"}, {"/etc/cron.d/job.txt", "job.txt"}, {"..", "Результат"},
        {"Отчёт.txt", "Отчёт.txt"}};
    // Each round scripts the compose answer with another name and then cancels the dialog, since
    // the name offered in its arguments is all that matters. For "../../.config/autostart/x.txt"
    // the dialog must be offered "x.txt" in the home directory. ".." leaves no usable last part,
    // so the default name without an extension is used.
    for (const auto &[name, proposed] : cases) {
        DocumentToolInstall::script(data(), Json::object({{"answers", Json::object({{"compose", Json::object({
            {"ok", true}, {"result", Json::object({{"id", "art-9"}, {"name", name}, {"sources", Json::array()}})}})}})}}));
        state.setResultText(QStringLiteral("Итог"));
        state.compose();
        settle();
        choose(QString());
        state.save();
        settle();
        QFile log(temp.file(QStringLiteral("dialog.log")));
        ASSERT_TRUE(log.open(QIODevice::ReadOnly));
        // The fifth argument is the preset path. value() gives an empty string when there are
        // fewer arguments, so a missing one fails the comparison instead of reading past the end.
        EXPECT_EQ(QString::fromUtf8(log.readAll()).split(QChar(0)).value(4),
                  QStringLiteral("--filename=") + temp.path() + QLatin1Char('/') + proposed) << name;
    }
    // Every dialog was cancelled, so no save was even prepared.
    EXPECT_TRUE(requests("owner_prepare_save").empty());
}

TEST_F(DocumentWorkbenchTest, ADialogThatFailsIsNoTextForThePerson)
{
    DocumentWorkbench &state = make();
    // Set directly because choose() knows only success and cancelling. Any such other code is a
    // failure of the dialog, which must show the general message, unlike a cancel, which stays
    // silent.
    qputenv("DESKTOP_STANDIN_EXIT", "5");
    state.open();
    settle();
    EXPECT_EQ(state.errorText(), QStringLiteral("Не удалось выполнить действие с документом."));
    EXPECT_FALSE(state.hasDocument());
}

TEST_F(DocumentWorkbenchTest, OneActionAtATime)
{
    DocumentWorkbench &state = make();
    // Scripted after make(), so the delay falls on the refresh below and leaves it running while
    // the other two actions are tried.
    DocumentToolInstall::script(data(), Json::parse(R"({"sleep_ms":1500})"));
    state.refreshResults();
    // Checked before any event is handled: the workbench is busy as soon as the call returns,
    // which settle() relies on.
    EXPECT_TRUE(state.busy());
    state.refreshResults();
    choose(file(QStringLiteral("invoice.txt")));
    state.open();
    settle();
    // One list request comes from the start in make() and one from the first refresh. The second
    // refresh and the open are dropped while the first runs, not queued for later, so no import
    // follows either.
    EXPECT_EQ(requests("list").size(), 2u);
    EXPECT_TRUE(requests("owner_import").empty());
}

TEST_F(DocumentWorkbenchTest, AskingHandsTheShownDocumentToTheAssistantAndLeads)
{
    std::vector<std::pair<QString, QStringList>> asked;
    QString refusal;
    // An ordinary function that returns a task, not a coroutine itself, so a refusal is thrown
    // during the call, before there is a task to await. The call is recorded first, which is why
    // the refused question counts among the two in "asked" at the end.
    auto onAsk = [&](QString prompt, QStringList ids) -> QCoro::Task<> {
        asked.emplace_back(prompt, ids);
        if (!refusal.isEmpty())
            throw Failure(refusal);
        // The inner lambda captures nothing, so the task does not depend on the temporary lambda
        // object, which is gone after this statement.
        return []() -> QCoro::Task<> { co_return; }();
    };
    DocumentWorkbench &state = make(true, [&](QString prompt, QStringList ids) { return onAsk(prompt, ids); });
    // Nothing shown: nothing to ask about.
    state.ask(QStringLiteral("Сделай краткое содержание"));
    settle();
    EXPECT_TRUE(asked.empty());

    openInvoice();
    refusal = QStringLiteral("Сначала подключите свободного помощника");
    state.ask(QStringLiteral("Найди ключевые сведения"));
    settle();
    EXPECT_EQ(state.errorText(), refusal);
    // A refused question keeps the screen open, so the person can read the error; only the
    // accepted one below asks to close it.
    EXPECT_EQ(closes, 0);

    refusal.clear();
    state.ask(QStringLiteral("Сделай краткое содержание"));
    settle();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1].first, QStringLiteral("Сделай краткое содержание"));
    EXPECT_EQ(asked[1].second, QStringList{state.documentId()});
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(DocumentWorkbench::prompts().size(), 4);
}

TEST_F(DocumentWorkbenchTest, AScreenThatGoesAwayMidActionIsLeftAlone)
{
    DocumentWorkbench &state = openInvoice();
    state.setResultText(QStringLiteral("Итог"));
    state.compose();
    settle();
    choose(file(QStringLiteral("gone.txt")));
    state.save();
    ASSERT_TRUE(waitUntil([&] { return !state.saveQuestion().isEmpty(); }));
    // Destroyed while the save still waits for its answer. The reference "state" must not be used
    // from here on.
    workbench.reset();
    QCoreApplication::processEvents();
    EXPECT_TRUE(requests("owner_apply_save").empty());

    DocumentWorkbench &again = make();
    DocumentToolInstall::script(data(), Json::parse(R"({"sleep_ms":800})"));
    again.refreshResults();
    workbench.reset();
    // The run ends and its answer finds no screen.
    ASSERT_TRUE(waitUntil([&] { return requests("list").size() == 3u; }));
    QElapsedTimer waited;
    waited.start();
    // There is no condition to wait for, since nothing should happen. The loop outlasts the
    // scripted 800 ms, giving a late answer time to arrive, and a handler still touching the
    // destroyed workbench would show up here.
    while (waited.elapsed() < 1500)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
}
