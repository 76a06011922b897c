// The hub's result panel against the scripted fake agent and real files: the status box
// and the web-page rule, opening the project through its preview server and the desktop's
// opener, the quick requests as the agent receives them, a learning project's next step,
// the file viewer's checks, and the rows of what the agent did.

#include "hubfixture.h"

#include "failureof.h"
#include "scopedenv.h"

#include "studio/resultpanel.h"

#include <QFile>
#include <QUrl>

#include <sys/stat.h>

using namespace tessary;
using namespace tessary::test;

namespace {

// The opener test puts this folder at the front of PATH, so a desktop program looked up by its
// bare name is found here before the system's own.
const QString kStandins = QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/support/desktop-standins");

// Both helpers work on the selected project's folder: writeProjectFile puts bytes there, and view
// asks the panel to open them and hands back the message that resulted. A test therefore adds its
// project before using either.
class ResultPanelTest : public HubFixture
{
protected:
    // Dereferences the hub, so startHub() has to run before the first call; each test here keeps
    // that order.
    ResultPanel &panel() { return *hub->resultPanel(); }

    // The snack bar the viewer's failure became, or the dialog it showed.
    QString view(const QString &relative)
    {
        // Both lists are emptied first so that the returned message belongs to this call.
        // Otherwise a snack bar left by an earlier refusal would be returned for a file that
        // opened well.
        snacks.clear();
        dialogs.clear();
        runSync(hub->guard(panel().doViewFile(relative)), 10000);
        // A snack bar wins over a dialog. If neither appeared the result is an empty string, which
        // matches none of the expected texts, so a silent viewer fails the test.
        if (!snacks.isEmpty())
            return snacks.first();
        return dialogs.isEmpty() ? QString() : dialogs.first();
    }

    // Missing parent folders are created, so a nested name such as site/привет.txt works directly.
    // A failed ASSERT leaves only this helper: the failure is recorded, but the calling test goes
    // on.
    void writeProjectFile(const QString &relative, const QByteArray &bytes)
    {
        const QString path = controller->projectDirectory() + QLatin1Char('/') + relative;
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // The file is closed when `file` goes out of scope, so the contents are complete on disk
        // once the helper returns.
        file.write(bytes);
    }
};

} // namespace

TEST_F(ResultPanelTest, OnlyATopLevelIndexMakesAWebPage)
{
    addProject(QStringLiteral("project-1"));
    CoachHome &home = startHub();
    home.setTried(false);
    struct Case
    {
        const char *name;
        QStringList files;
        bool web;
    };
    // The whole relative path has to equal index.html. A page inside a folder does not count, nor
    // does a name that merely contains it, such as index.html.bak or my-index.html.
    const std::vector<Case> cases = {
        {"top level", {"css/site.css", "index.html"}, true},
        {"only in a folder", {"site/index.html", "site/app.js"}, false},
        {"a longer name", {"index.html.bak", "my-index.html"}, false},
        {"no files", {}, false},
    };
    for (const Case &c : cases) {
        // The list is set directly on the controller with nothing on disk. The panel's answers
        // must follow it at once, without a refresh.
        controller->files = c.files;
        EXPECT_EQ(panel().hasWebPage(), c.web) << c.name;
        EXPECT_EQ(panel().statusText(), c.web ? QStringLiteral("Есть что открыть")
                                             : QStringLiteral("Пока нет веб-приложения"))
            << c.name;
        EXPECT_EQ(panel().statusIcon(), c.web ? QStringLiteral("web") : QStringLiteral("construction")) << c.name;
        EXPECT_EQ(panel().triedEnabled(), c.web) << c.name;
        // Called even when the button is disabled, so the check covers the method's own guard and
        // not just the enabled state shown to the person.
        panel().markTried();
        EXPECT_EQ(home.tried(), c.web) << "\"Я открыл и попробовал\" works only with a web page: " << c.name;
        // The first case leaves the flag true; without this reset the following cases, which
        // expect false, would fail because of it.
        home.setTried(false);
    }
    controller->files = QStringList{QStringLiteral("a.txt"), QStringLiteral("b/c.txt")};
    EXPECT_EQ(panel().filesTitle(), QStringLiteral("Файлы · 2"));
    EXPECT_EQ(panel().files(), controller->files);
}

TEST_F(ResultPanelTest, TheViewerShowsAProjectFileUpToItsLimit)
{
    addProject(QStringLiteral("project-1"));
    startHub();
    // The two sizes sit on either side of the limit: exactly largestFile bytes are still shown,
    // and one byte more is refused. Each 'a' is one byte, so characters and bytes agree.
    writeProjectFile(QStringLiteral("exact.txt"), QByteArray(ResultPanel::largestFile, 'a'));
    writeProjectFile(QStringLiteral("over.txt"), QByteArray(ResultPanel::largestFile + 1, 'a'));
    writeProjectFile(QStringLiteral("site/привет.txt"), QByteArray("Привет, мир"));
    // The length is given because the data holds a zero byte: three leading bytes plus the nine of
    // " not text" make 12. Without it the array would end before the zero, after two bytes. 0xff
    // never occurs in valid UTF-8.
    writeProjectFile(QStringLiteral("binary.bin"), QByteArray("\xff\xfe\x00 not text", 12));

    // A recorded dialog reads as its title, " | " and its body, so this comparison also proves
    // that the text was not cut short.
    EXPECT_EQ(view(QStringLiteral("exact.txt")), QStringLiteral("exact.txt | ") + QString(ResultPanel::largestFile, 'a'));
    EXPECT_EQ(view(QStringLiteral("over.txt")), QStringLiteral("Файл слишком большой для просмотра здесь"));
    EXPECT_EQ(view(QStringLiteral("site/привет.txt")), QStringLiteral("site/привет.txt | Привет, мир"));
    EXPECT_EQ(view(QStringLiteral("binary.bin")), QStringLiteral("Файл не является текстом в UTF-8"));
    // Listed once, gone before it was opened.
    EXPECT_EQ(view(QStringLiteral("deleted.txt")), QStringLiteral("Файл не найден"));
}

TEST_F(ResultPanelTest, TheViewerKeepsToRegularFilesInsideTheProject)
{
    addProject(QStringLiteral("project-1"));
    startHub();
    const QString folder = controller->projectDirectory();
    // A sibling whose name starts with the project folder's name is still outside it.
    dir.write(QStringLiteral("studio/projects/project-1-secrets/key.txt"), "secret");
    dir.write(QStringLiteral("outside.txt"), "secret");
    writeProjectFile(QStringLiteral("inside.txt"), "inside");
    // QFile::link takes the target first and the new link's name second. This link lies inside the
    // project but leads out of it.
    ASSERT_TRUE(QFile::link(dir.file(QStringLiteral("outside.txt")), folder + QStringLiteral("/out.txt")));
    // Here the link is to a folder, so near/key.txt leaves the project halfway along its path. The
    // resolved path still begins with the characters of the project's path, so comparing bare
    // prefixes without a separator would let it through.
    ASSERT_TRUE(QFile::link(folder + QStringLiteral("-secrets"), folder + QStringLiteral("/near")));
    // A link whose target stays inside the project must still open: what counts is where a link
    // leads, not that it is one.
    ASSERT_TRUE(QFile::link(folder + QStringLiteral("/inside.txt"), folder + QStringLiteral("/alias.txt")));
    QDir().mkpath(folder + QStringLiteral("/site"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(folder + QStringLiteral("/pipe")).constData(), 0600), 0);

    EXPECT_EQ(view(QStringLiteral("out.txt")), QStringLiteral("Файл вне проекта"));
    EXPECT_EQ(view(QStringLiteral("near/key.txt")), QStringLiteral("Файл вне проекта"));
    // Three steps up from studio/projects/project-1 is the folder where outside.txt was written.
    // The file exists, so the refusal is about its place, not about a missing file.
    EXPECT_EQ(view(QStringLiteral("../../../outside.txt")), QStringLiteral("Файл вне проекта"));
    EXPECT_EQ(view(QStringLiteral("alias.txt")), QStringLiteral("alias.txt | inside"));
    // Nothing writes into the pipe: the viewer must refuse it, not wait for it.
    EXPECT_EQ(view(QStringLiteral("pipe")), QStringLiteral("Просмотреть можно только обычный файл"));
    EXPECT_EQ(view(QStringLiteral("site")), QStringLiteral("Просмотреть можно только обычный файл")) << "a folder";
}

TEST_F(ResultPanelTest, OpenResultServesTheProjectAndHandsItsAddressToTheOpener)
{
    // The old PATH stays behind the new folder so that other programs can still be found.
    ScopedEnv path("PATH", QFile::encodeName(kStandins) + ":" + qgetenv("PATH"));
    ScopedEnv log("DESKTOP_STANDIN_LOG", QFile::encodeName(dir.file(QStringLiteral("opener.log"))));
    CoachHome &home = startHub();
    EXPECT_FALSE(panel().openEnabled());
    EXPECT_FALSE(panel().hasProjectFolder()) << "\"Показать папку проекта\" is absent without a project";

    addProject(QStringLiteral("project-1"));
    writeProjectFile(QStringLiteral("index.html"), "<h1>Калькулятор</h1>");
    // index.html was written straight to disk, so the controller has to read the folder again
    // before its file list includes it.
    runSync(controller->refreshFiles(), 10000);
    EXPECT_TRUE(panel().openEnabled());
    runSync(home.guard(panel().doShowResult()), 15000);
    EXPECT_TRUE(snacks.isEmpty()) << snacks.join(QLatin1Char('\n')).toStdString();
    // Entries in the log are separated by zero bytes, which keeps an argument with spaces or line
    // breaks whole. Skipping empty parts drops the piece after a closing separator.
    const QStringList opened
        = QString::fromUtf8(dir.read(QStringLiteral("opener.log"))).split(QChar(0), Qt::SkipEmptyParts);
    ASSERT_EQ(opened.size(), 2);
    const QUrl address(opened[1]);
    EXPECT_EQ(address.scheme(), QStringLiteral("http"));
    EXPECT_EQ(address.host(), QStringLiteral("127.0.0.1"));
    // The address must be the one the controller reports for its preview. If it reports none,
    // value_or gives an empty string and the comparison fails instead of throwing.
    EXPECT_EQ(opened[1], controller->previewUrl().value_or(QString()));

    panel().showProjectFolder();
    EXPECT_EQ(dialogs.last(), QStringLiteral("Где находится проект | ") + controller->projectDirectory());

    // A project without a page: the preview's own refusal becomes the snack bar.
    QFile::remove(controller->projectDirectory() + QStringLiteral("/index.html"));
    runSync(home.guard(panel().doShowResult()), 15000);
    // The first opening left no snack bar, as checked above, so the single one here comes from the
    // second attempt.
    ASSERT_EQ(snacks.size(), 1);
    EXPECT_FALSE(snacks.first().isEmpty());
}

TEST_F(ResultPanelTest, QuickRequestsReachTheAgentWithTheirReviewFlags)
{
    addProject(QStringLiteral("project-1"), std::nullopt, QStringLiteral("th-1"));
    controller->activeThreadId = QStringLiteral("th-1");
    // The turn's id is written with the same marker here and in the turn/start answer below, so
    // the completion refers to the turn just started.
    const Json ended = notification("turn/completed", Json::parse(R"({"threadId":"th-1","turn":{"id":"$idText","status":"completed"}})"));
    // The turn/start rule carries the completion as a follow-up action. Without it the turn would
    // not end and the wait for `busy` to clear in the loop would time out.
    startAgent(Json::array({answerRule("thread/resume", threadResult("th-1")),
                            answerRule("turn/start", Json::parse(R"({"turn":{"id":"$idText"}})"), Json::array({writeAction(ended)}))}));
    startHub();
    const QVariantList requests = ResultPanel::quickRequests();
    ASSERT_EQ(requests.size(), 3);
    EXPECT_EQ(requests[0].toMap()[QStringLiteral("label")], QStringLiteral("Объясни по-простому"));
    EXPECT_EQ(requests[1].toMap()[QStringLiteral("label")], QStringLiteral("Проверь результат"));
    EXPECT_EQ(requests[2].toMap()[QStringLiteral("label")], QStringLiteral("Сохранить версию"));
    for (int index = 0; index < 3; ++index) {
        ASSERT_TRUE(panel().quickRequestsEnabled());
        runSync(hub->guard(panel().doSendQuickRequest(index)), 15000);
        // Quick requests are disabled while a task runs, so each turn has to finish before the
        // next index is tried. This also keeps the logged turns in the order of the requests.
        ASSERT_TRUE(spinUntil([&] { return !controller->busy; }, 10000));
    }
    EXPECT_TRUE(snacks.isEmpty()) << snacks.join(QLatin1Char('\n')).toStdString();
    const auto turns = requestsOf("turn/start");
    ASSERT_EQ(turns.size(), 3u);
    for (int index = 0; index < 3; ++index) {
        const QVariantMap request = requests[index].toMap();
        const Json &params = turns[size_t(index)]["params"];
        EXPECT_EQ(params["input"][0]["text"], toStd(request[QStringLiteral("prompt")].toString())) << index;
        // Both sides are booleans, so the check works in both directions: a review request must be
        // read-only, and any other must not be. Index 2, with review false, would fail if it were
        // sent as readOnly.
        EXPECT_EQ(params["sandboxPolicy"]["type"] == "readOnly", request[QStringLiteral("review")].toBool()) << index;
    }
    // The loop only proves that flag and sandbox agree; these fixed values catch a change that
    // alters both together.
    EXPECT_TRUE(requests[0].toMap()[QStringLiteral("review")].toBool());
    EXPECT_TRUE(requests[1].toMap()[QStringLiteral("review")].toBool());
    EXPECT_FALSE(requests[2].toMap()[QStringLiteral("review")].toBool());
}

TEST_F(ResultPanelTest, QuickRequestsWaitForAFreeSignedInAgentButOpeningDoesNot)
{
    addProject(QStringLiteral("project-1"));
    startHub();
    EXPECT_FALSE(panel().quickRequestsEnabled()) << "not connected";
    // Setting the flags by hand takes the place of a signed-in agent, so no agent process is
    // needed here.
    controller->connected = true;
    controller->authenticated = true;
    EXPECT_TRUE(panel().quickRequestsEnabled());
    controller->busy = true;
    EXPECT_FALSE(panel().quickRequestsEnabled()) << "a task runs";
    EXPECT_TRUE(panel().openEnabled());
    controller->busy = false;
    // The connection flags stay true and `busy` is false again, which leaves the absent project as
    // the only reason for the refusal.
    controller->selectedId.reset();
    EXPECT_FALSE(panel().quickRequestsEnabled()) << "no project";
    EXPECT_FALSE(panel().openEnabled());
}

TEST_F(ResultPanelTest, ALearningProjectShowsItsNextStepAndChecks)
{
    auto project = addProject(QStringLiteral("project-1"));
    CoachHome &home = startHub();
    EXPECT_FALSE(panel().showLesson());
    // The panel reads the project's current exampleName on each call, so changing it here takes
    // effect without restarting the hub.
    project->exampleName = QStringLiteral("Таймер работы");
    ASSERT_TRUE(panel().showLesson());
    EXPECT_EQ(panel().lessonChecks(), QStringList({QStringLiteral("Пауза сохраняет оставшееся время"),
                                                   QStringLiteral("После работы начинается отдых"),
                                                   QStringLiteral("Сброс возвращает начало")}));
    EXPECT_EQ(panel().nextStepTitle(), QStringLiteral("Следующий шаг: попробуйте результат"));
    EXPECT_EQ(panel().nextStepText(), QStringLiteral("Откройте программу, нажмите её кнопки и сравните с ожиданием. "
                                                     "Если что-то не так — опишите это Codex своими словами."));
    home.setTried(true);
    EXPECT_EQ(panel().nextStepTitle(), QStringLiteral("Следующий шаг: измените под себя"));
    EXPECT_EQ(panel().nextStepText(), QStringLiteral("Напишите, что неудобно или чего не хватает. Скажите, как это "
                                                     "должно работать. После изменения повторите прежние действия."));
    // A name that is set but matches no known example gives no lesson and an empty list of checks.
    project->exampleName = QStringLiteral("Не пример");
    EXPECT_FALSE(panel().showLesson());
    EXPECT_TRUE(panel().lessonChecks().isEmpty());
}

TEST_F(ResultPanelTest, WorkItemsBecomeRowsAndTheirDetails)
{
    addProject(QStringLiteral("project-1"));
    startHub();
    struct Case
    {
        const char *item;
        const char *row;
        const char *icon;
        const char *details;
    };
    // A command's row ends with its exit code, else its status, else "в работе". Its details are
    // the command, a blank line, then the output or, lacking that, the status: "npm test", exit
    // code 0 and output "ok" give "Команда · 0" and "npm test\n\nok". With all fields absent only
    // the two line breaks remain. A file change lists one "kind path" line per file before its
    // status.
    const std::vector<Case> cases = {
        {R"({"type":"commandExecution","command":"npm test","exitCode":0,"status":"completed","aggregatedOutput":"ok"})",
         "Команда · 0", "terminal", "npm test\n\nok"},
        {R"({"type":"commandExecution","command":"ls","exitCode":null,"status":"inProgress"})", "Команда · inProgress",
         "terminal", "ls\n\ninProgress"},
        {R"({"type":"commandExecution"})", "Команда · в работе", "terminal", "\n\n"},
        {R"({"type":"fileChange","changes":[{"path":"index.html","kind":"add"},{"path":"app.js","kind":"update"}],"status":"completed"})",
         "Изменение файлов", "edit-document", "add index.html\nupdate app.js\n\ncompleted"},
        {R"({"type":"mcpToolCall","tool":"document_preview","status":"completed"})", "Вызов инструмента", "terminal",
         "document_preview\n\ncompleted"},
    };
    controller->workItems = Json::array();
    for (const Case &c : cases)
        controller->workItems.push_back(Json::parse(c.item));
    const QVariantList rows = panel().workItems();
    ASSERT_EQ(rows.size(), int(cases.size()));
    // The 5 is the number of cases above and has to change when one is added or removed.
    EXPECT_EQ(panel().workTitle(), QStringLiteral("Что делал Codex · 5"));
    for (size_t index = 0; index < cases.size(); ++index) {
        const QVariantMap row = rows[int(index)].toMap();
        EXPECT_EQ(row[QStringLiteral("text")].toString(), QString::fromUtf8(cases[index].row)) << index;
        EXPECT_EQ(row[QStringLiteral("icon")].toString(), QString::fromUtf8(cases[index].icon)) << index;
        dialogs.clear();
        // The row's index selects the work item, so rows must keep the order of the controller's
        // list.
        panel().showWorkItem(int(index));
        ASSERT_EQ(dialogs.size(), 1);
        EXPECT_EQ(dialogs.first(), QStringLiteral("Фактическое действие Codex | ") + QString::fromUtf8(cases[index].details))
            << index;
    }
}
