/*
 * Checks how a TessaryController loads, saves and derives its state, with no agent process
 * involved. Most tests write an environment.json into a temporary folder or fill the controller's
 * fields directly, run load or save to the end, and compare fields and files with exact expected
 * values. Much of the weight lies on what survives trouble: a refused file, a failed write, or a
 * controller that ends while its saves are still running. The last tests cover the properties
 * offered to observers, the conditions under which an automation may run, and the state after
 * dispose.
 */
#include "agent/tessarycontroller.h"
#include "common/failure.h"
#include "common/json.h"
#include "failureof.h"
#include "runsync.h"
#include "scopedenv.h"
#include "tempdir.h"
#include "tools/automationengine.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaProperty>
#include <gtest/gtest.h>

using namespace tessary;
using tessary::test::failureOf;
using tessary::test::ScopedEnv;
using tessary::test::TempDir;
using tessary::test::runSync;

namespace {

// One text serves for each refused load, whatever the cause. Tests compare it in full, and also
// use it to tell an unreadable state file from other problems shown in detail.
const QString kLoadText = QStringLiteral("Не удалось прочитать историю среды. Исходный файл оставлен; доступна копия environment.backup.json.");

// Builds the smallest project entry, an id and a name. The extra text goes in just before the
// closing brace, so it must begin with a comma: id "p" with ,"messages":[1] gives an object with
// three keys.
QByteArray projectEntry(const QByteArray &id, const QByteArray &extra = {})
{
    return "{\"id\":\"" + id + "\",\"name\":\"Имя " + id + "\"" + extra + "}";
}

} // namespace

TEST(TessaryController, LoadTable)
{
    // One row is a file and the state expected after loading it. An empty file member means that
    // no file is written at all, and refused says whether the load text must show up in detail.
    struct Case {
        const char *name;
        std::optional<QByteArray> file;
        QStringList ids;
        std::optional<QString> selected;
        std::optional<QString> model;
        QStringList roots;
        bool refused;
    };
    const QByteArray a = projectEntry("project-1");
    // The port is text here and not a number, and the row that uses this entry still expects a
    // clean load.
    const QByteArray b = projectEntry("folder-2f", ",\"threadId\":\"th\",\"previewPort\":\"8080\",\"messages\":[{\"role\":\"user\"}]");
    // A refused load keeps what was read before the fault. With the bad entry in the middle, the
    // roots and project-1 stay, while project-3 behind it and the model are lost, so the selection
    // falls to project-1. Schema 3 is turned down before anything is taken. A selection that is
    // null, or that names a project not in the list, falls back to the first project and does not
    // count as a fault.
    const std::vector<Case> cases = {
        {"missing file", std::nullopt, {}, std::nullopt, std::nullopt, {}, false},
        {"good file", "{\"schema\":2,\"projectRoots\":[\"/r\"],\"selectedId\":\"folder-2f\",\"model\":\"gpt-5\",\"projects\":[" + a + "," + b + "]}",
         {"project-1", "folder-2f"}, QStringLiteral("folder-2f"), QStringLiteral("gpt-5"), {"/r"}, false},
        {"schema 1 without roots", "{\"schema\":1,\"selectedId\":null,\"model\":null,\"projects\":[" + a + "]}",
         {"project-1"}, QStringLiteral("project-1"), std::nullopt, {}, false},
        {"schema 3", "{\"schema\":3,\"projectRoots\":[\"/r\"],\"selectedId\":\"project-1\",\"model\":\"m\",\"projects\":[" + a + "]}",
         {}, std::nullopt, std::nullopt, {}, true},
        {"bad entry in the middle", "{\"schema\":2,\"projectRoots\":[\"/r\"],\"selectedId\":\"project-3\",\"model\":\"m\",\"projects\":[" + a + "," + projectEntry("Bad Id") + "," + projectEntry("project-3") + "]}",
         {"project-1"}, QStringLiteral("project-1"), std::nullopt, {"/r"}, true},
        {"message that is not an object", "{\"schema\":2,\"projects\":[" + projectEntry("p", ",\"messages\":[1]") + "]}",
         {}, std::nullopt, std::nullopt, {}, true},
        {"model of the wrong type", "{\"schema\":2,\"selectedId\":\"project-1\",\"model\":5,\"projects\":[" + a + "]}",
         {"project-1"}, QStringLiteral("project-1"), std::nullopt, {}, true},
        {"selection of a missing project", "{\"schema\":2,\"selectedId\":\"gone\",\"model\":null,\"projects\":[" + a + "]}",
         {"project-1"}, QStringLiteral("project-1"), std::nullopt, {}, false},
        {"not JSON", QByteArray("{\"schema\":2,"), {}, std::nullopt, std::nullopt, {}, true},
    };
    for (const Case &item : cases) {
        TempDir dir;
        if (item.file)
            dir.write("studio/environment.json", *item.file);
        // The controller works in a subfolder, which does not exist in the row without a file;
        // loading must cope with that too.
        TessaryController controller(dir.file("studio"));
        // The first flag leaves out the folder scan and the second the automation timer, so just
        // the reading of the file is tested.
        runSync(controller.load(false, false));
        QStringList ids;
        for (const auto &project : controller.projects)
            ids << project->id;
        EXPECT_EQ(ids, item.ids) << item.name;
        EXPECT_EQ(controller.selectedId, item.selected) << item.name;
        EXPECT_EQ(controller.model, item.model) << item.name;
        EXPECT_EQ(controller.projectRoots, item.roots) << item.name;
        EXPECT_EQ(controller.detail, item.refused ? std::optional<QString>(kLoadText) : std::nullopt) << item.name;
        // Loading never writes.
        EXPECT_EQ(dir.read("studio/environment.json"), item.file.value_or(QByteArray())) << item.name;
        EXPECT_FALSE(dir.exists("studio/environment.backup.json")) << item.name;
    }
}

TEST(TessaryController, ProjectFieldsAreReadAsStored)
{
    TempDir dir;
    // Unlike in the table, the port is a number here, and the entry carries most of the optional
    // fields. The title is left out on purpose.
    dir.write("environment.json",
              "{\"schema\":2,\"projects\":[" + projectEntry("folder-2f", ",\"threadId\":\"th\",\"directory\":\"/x\",\"previewPort\":8080,"
                                                         "\"effort\":\"high\",\"messages\":[{\"role\":\"user\",\"text\":\"hi\"}]") + "]}");
    TessaryController controller(dir.path());
    runSync(controller.load(false, false));
    ASSERT_EQ(controller.projects.size(), 1);
    const TessaryProject &project = *controller.projects.first();
    EXPECT_EQ(project.threadId, QStringLiteral("th"));
    EXPECT_EQ(project.directory, QStringLiteral("/x"));
    EXPECT_EQ(project.previewPort, 8080);
    EXPECT_EQ(project.effort, QStringLiteral("high"));
    // A key that is absent stays unset and does not turn into an empty text.
    EXPECT_FALSE(project.title.has_value());
    EXPECT_EQ(project.messages.size(), 1u);
    // The stored directory decides the project's folder. The hex in the id spells "/" alone, so
    // the path is not worked out from the id.
    EXPECT_EQ(controller.projectDirectory(), "/x");
}

TEST(TessaryController, ProjectRootsFromTheEnvironment)
{
    TempDir dir;
    QDir().mkpath(dir.file("roots/one/app"));
    QDir().mkpath(dir.file("roots/two"));
    // The controller stores resolved paths, so the expected ones are resolved as well.
    const QString one = QDir(dir.file("roots/one")).canonicalPath();
    const QString two = QDir(dir.file("roots/two")).canonicalPath();
    {
        // Splitting at the colons gives five pieces: the first root with spaces round it, an empty
        // one, two spaces, the second root with a tab and a space, and another empty one. After
        // trimming, only the two roots are left, in their order.
        ScopedEnv env("TESSARY_PROJECT_ROOTS", (" " + one + " ::  :\t" + two + " :").toUtf8());
        TessaryController controller(dir.file("studio"));
        runSync(controller.load(true, false));
        EXPECT_EQ(controller.projectRoots, QStringList({one, two}));
        EXPECT_FALSE(controller.detail.has_value());
        QStringList found;
        for (const Json &folder : controller.folderProjects)
            found << jsonString(folder, "directory");
        // The scan offers the folders inside a root, so "app" below the first root is found.
        EXPECT_TRUE(found.contains(one + "/app")) << found.join(",").toStdString();
        // The roots were saved by the load.
        const Json saved = parseJson(dir.read("studio/environment.json"));
        // Roots taken from the environment are written to the file, so they are part of the saved
        // state afterwards.
        EXPECT_EQ(saved["projectRoots"], Json::array({toStd(one), toStd(two)}));
    }
    {
        // One missing folder makes the whole load fail, although the other root is good; it is not
        // skipped.
        ScopedEnv env("TESSARY_PROJECT_ROOTS", (one + ":" + dir.file("roots/missing")).toUtf8());
        TessaryController controller(dir.file("other"));
        EXPECT_EQ(failureOf(controller.load(true, false)), QStringLiteral("Укажите существующую папку"));
    }
    {
        // Without the scan flag the variable is not looked at.
        ScopedEnv env("TESSARY_PROJECT_ROOTS", dir.file("roots/missing").toUtf8());
        TessaryController controller(dir.file("third"));
        // An empty text from failureOf means that the call did not fail.
        EXPECT_EQ(failureOf(controller.load(false, false)), QString());
    }
}

TEST(TessaryController, LoadListsTheSelectedProjectsFiles)
{
    TempDir dir;
    dir.write("studio/projects/project-1/index.html", "<p>");
    dir.write("studio/projects/project-1/src/app.js", "1");
    // The file names no selection, so the first project is selected, and it is that project's
    // files that are listed.
    dir.write("studio/environment.json", "{\"schema\":2,\"projects\":[" + projectEntry("project-1") + "]}");
    TessaryController controller(dir.file("studio"));
    runSync(controller.load(true, false));
    // Paths are relative to the project's folder and reach into subfolders.
    EXPECT_EQ(controller.files, QStringList({"index.html", "src/app.js"}));

    // A project whose own folder is gone only reports it.
    TempDir other;
    // The state file itself is good and only the directory it names is missing. The load finishes,
    // and detail must hold some other text than the one for a refused file.
    other.write("environment.json", "{\"schema\":2,\"projects\":[" + projectEntry("folder-1", ",\"directory\":\"/nonexistent/tessary\"") + "]}");
    TessaryController broken(other.path());
    runSync(broken.load(true, false));
    EXPECT_TRUE(broken.detail.has_value());
    EXPECT_NE(broken.detail, kLoadText);
}

TEST(TessaryController, SaveWritesTheLastHundredMessagesInExactKeyOrder)
{
    TempDir dir;
    TessaryController controller(dir.path());
    runSync(controller.load(false, false));
    // Builds 150 messages and, beside them, the exact text expected for the saved part: indexes 50
    // to 149, which makes 100.
    Json messages = Json::array();
    QByteArray expectedMessages;
    for (int i = 0; i < 150; ++i) {
        // Role is set before text because the file is compared byte by byte and the keys keep the
        // order in which they were added.
        Json message = Json::object();
        message["role"] = i % 2 ? "assistant" : "user";
        message["text"] = toStd(QStringLiteral("сообщение %1").arg(i));
        messages.push_back(message);
        // The first 50 messages are left out of the expected text. The comma goes in front of each
        // entry but the first, so none trails at the end.
        if (i >= 50) {
            if (!expectedMessages.isEmpty())
                expectedMessages += ',';
            expectedMessages += "{\"role\":\"" + QByteArray(i % 2 ? "assistant" : "user") + "\",\"text\":\""
                + QStringLiteral("сообщение %1").arg(i).toUtf8() + "\"}";
        }
    }
    // Between them the two projects set and leave out the optional fields, so each key is seen
    // with a value or as null.
    controller.projects.append(std::make_shared<TessaryProject>(TessaryProject{
        .id = "project-1", .name = "Проект", .directory = std::nullopt, .threadId = "th-1", .previewPort = 4100, .messages = messages}));
    controller.projects.append(std::make_shared<TessaryProject>(TessaryProject{
        .id = "folder-ab", .name = "ab", .directory = "/home/u/ab", .model = "gpt-5", .effort = "low", .title = "Заголовок", .exampleName = "пример"}));
    controller.projectRoots = {"/home/u"};
    controller.selectedId = "project-1";
    runSync(controller.save());

    // The comparison fixes the key order, the lack of spaces and the writing of unset values as
    // null. A change to the saved layout has to be made here as well.
    const QByteArray expected = "{\"schema\":2,\"projectRoots\":[\"/home/u\"],\"selectedId\":\"project-1\",\"model\":null,\"projects\":["
        "{\"id\":\"project-1\",\"name\":\"Проект\",\"threadId\":\"th-1\",\"title\":null,\"model\":null,\"effort\":null,"
        "\"directory\":null,\"previewPort\":4100,\"exampleName\":null,\"messages\":[" + expectedMessages + "]},"
        "{\"id\":\"folder-ab\",\"name\":\"ab\",\"threadId\":null,\"title\":\"Заголовок\",\"model\":\"gpt-5\",\"effort\":\"low\","
        "\"directory\":\"/home/u/ab\",\"previewPort\":null,\"exampleName\":\"пример\",\"messages\":[]}]}";
    EXPECT_EQ(dir.read("environment.json"), expected);
    // No temporary file may be left beside the finished one.
    EXPECT_FALSE(dir.exists("environment.json.tmp"));
    EXPECT_FALSE(dir.exists("environment.backup.json")); // there was nothing to keep
    // The limit applies to the file alone; saving must not shorten the list in memory.
    EXPECT_EQ(controller.projects.first()->messages.size(), 150u); // memory keeps everything

    // And it reads back as it was written.
    TessaryController again(dir.path());
    runSync(again.load(false, false));
    EXPECT_FALSE(again.detail.has_value());
    // After a restart only the 100 saved messages are there.
    EXPECT_EQ(again.projects.first()->messages.size(), 100u);
    EXPECT_EQ(again.projects.last()->exampleName, QStringLiteral("пример"));
}

TEST(TessaryController, RefusedFileSurvivesThreeSaves)
{
    TempDir dir;
    // A file with a newer schema and unknown content. What matters is that these exact bytes can
    // still be found after the controller has written its own state.
    const QByteArray original = "{\"schema\":3,\"projects\":[{\"id\":\"future\",\"name\":\"Из будущей версии\"}],\"extra\":true}";
    dir.write("environment.json", original);
    TessaryController controller(dir.path());
    runSync(controller.load(false, false));
    ASSERT_EQ(controller.detail, kLoadText);

    // Each save moves the previous file into the backup, so the backup holds in turn the original,
    // the first save and the second save. By then the original would be gone, which is why a
    // separate refused copy is needed.
    QList<QByteArray> written;
    for (int i = 0; i < 3; ++i) {
        controller.model = QStringLiteral("model-%1").arg(i);
        runSync(controller.save());
        written << dir.read("environment.json");
    }
    EXPECT_EQ(dir.read("environment.refused.json"), original);
    EXPECT_TRUE(written[2].contains("model-2"));
    // After the third save the backup is the second one's output, the usual one step back.
    EXPECT_EQ(dir.read("environment.backup.json"), written[1]);

    // A second refusal in a later run keeps the first one's copy too; JSON that is not
    // even an object counts as refused, not as damaged.
    dir.write("environment.json", "[\"schema\",9]");
    TessaryController later(dir.path());
    runSync(later.load(false, false));
    EXPECT_EQ(later.detail, kLoadText);
    // The saves go on past the point where the rotating backup would have lost the refused file.
    for (int i = 0; i < 3; ++i)
        runSync(later.save());
    EXPECT_EQ(dir.read("environment.refused.json"), original);
    // The name is already taken, so the second copy gets a number and the first stays untouched.
    EXPECT_EQ(dir.read("environment.refused-2.json"), "[\"schema\",9]");

    // A good file is never set aside.
    TessaryController good(dir.path());
    runSync(good.load(false, false));
    EXPECT_FALSE(good.detail.has_value());
    runSync(good.save());
    EXPECT_FALSE(dir.exists("environment.refused-3.json"));
}

TEST(TessaryController, FirstSaveAfterARefusedLoadBacksUpTheOriginal)
{
    // The name of the copy depends on the kind of fault: readable JSON with a wrong schema goes to
    // the usual backup, and text that does not parse goes to the damaged file.
    struct Case {
        QByteArray text;
        const char *copy;
    };
    for (const Case &item : {Case{"{\"schema\":3}", "environment.backup.json"}, Case{"not json", "environment.damaged.json"}}) {
        TempDir dir;
        dir.write("environment.json", item.text);
        TessaryController controller(dir.path());
        runSync(controller.load(false, false));
        // This first save replaces the refused text, so the copy must be in place when it has
        // finished.
        runSync(controller.save());
        EXPECT_EQ(dir.read(item.copy), item.text);
        EXPECT_TRUE(dir.read("environment.json").startsWith("{\"schema\":2,"));
    }
}

TEST(TessaryController, ProjectsFileOverItsLimitIsRefusedUnreadAndSetAsideWhole)
{
    TempDir dir;
    // Sparse: a file of 64 MiB and one byte that costs the disk nothing.
    dir.write("environment.json", "{");
    // The size is 67108865 bytes, one more than the limit, so an off-by-one in the comparison
    // would show.
    ASSERT_TRUE(QFile::resize(dir.file("environment.json"), 64 * 1024 * 1024 + 1));
    TessaryController controller(dir.path());
    runSync(controller.load(false, false));
    EXPECT_EQ(controller.detail, kLoadText);
    // Detail holds the general text, while this field names the file and the exact reason.
    EXPECT_EQ(controller.environmentProblem,
              QStringLiteral("Не удалось прочитать файл %1: он больше допустимых 64 МБ").arg(dir.file("environment.json")));
    EXPECT_TRUE(controller.projects.isEmpty());

    runSync(controller.save());
    EXPECT_TRUE(dir.read("environment.json").startsWith("{\"schema\":2,"));
    // The equal size shows that the file was set aside without being cut at the limit.
    EXPECT_EQ(QFileInfo(dir.file("environment.damaged.json")).size(), 64 * 1024 * 1024 + 1)
        << "moved aside whole, never copied through memory";
}

TEST(TessaryController, SavesAreChainedInOrderOfTheirCalls)
{
    TempDir dir;
    TessaryController controller(dir.path());
    runSync(controller.load(false, false));
    controller.model = QStringLiteral("first");
    // Both saves are started before either is waited for. Each has to write the model as it was
    // when it was called.
    auto first = controller.save();
    controller.model = QStringLiteral("second");
    auto second = controller.save();
    runSync(std::move(first));
    runSync(std::move(second));
    // If the order were turned round, the file would end with "first". The backup confirms that
    // the first save was complete before the second began to replace it.
    EXPECT_EQ(parseJson(dir.read("environment.json"))["model"], "second");
    EXPECT_EQ(parseJson(dir.read("environment.backup.json"))["model"], "first");
}

// The file is written away from the event loop; a controller that ends before its saves
// are written still leaves the whole file behind, with the state of the last call.
TEST(TessaryController, ASaveNotWaitedForIsWrittenWholeBeforeTheControllerEnds)
{
    TempDir dir;
    // One mebibyte of text makes the write large enough for a partial file to be noticed.
    const std::string answer(1024 * 1024, 'a');
    {
        TessaryController controller(dir.path());
        runSync(controller.load(false, false));
        Json message = Json::object();
        message["role"] = "assistant";
        message["text"] = answer;
        controller.projects.append(std::make_shared<TessaryProject>(
            TessaryProject{.id = "project-1", .name = "Проект", .messages = Json::array({message})}));
        controller.model = QStringLiteral("first");
        // The result is dropped on purpose: nothing waits for the save except the controller's own
        // end.
        controller.save();
        controller.model = QStringLiteral("last");
        controller.save();
        // Changed after the call: the file keeps what the call saw.
        controller.projects.first()->messages.clear();
    }
    // Read only after the controller is gone, so its destruction has to wait until the pending
    // saves are written.
    const Json saved = parseJson(dir.read("environment.json"));
    EXPECT_EQ(saved["model"], "last");
    ASSERT_EQ(saved["projects"].size(), 1u);
    // All 1048576 characters must be there, although the list in memory was emptied right after
    // the last call.
    EXPECT_EQ(saved["projects"][0]["messages"][0]["text"].get<std::string>().size(), answer.size());
    EXPECT_FALSE(dir.exists("environment.json.tmp"));
}

TEST(TessaryController, FailedSaveIsShownAndLaterSavesStillRun)
{
    TempDir dir;
    TessaryController controller(dir.path());
    runSync(controller.load(false, false));
    dir.write("elsewhere.json", "{}");
    // The state file is now a link to another file. Saving refuses to write through it, which
    // gives a failure that does not depend on access rights.
    ASSERT_TRUE(QFile::link(dir.file("elsewhere.json"), dir.file("environment.json")));
    int notified = 0;
    QObject::connect(&controller, &TessaryController::changed, [&] { ++notified; });
    // The caller gets no exception; the problem is reported through detail and one change
    // notification.
    runSync(controller.save()); // never fails towards its caller
    ASSERT_TRUE(controller.detail.has_value());
    EXPECT_TRUE(controller.detail->startsWith(QStringLiteral("История не сохранена: "))) << controller.detail->toStdString();
    EXPECT_EQ(notified, 1);
    // The file behind the link must keep its content.
    EXPECT_EQ(dir.read("elsewhere.json"), "{}");
    // Removing a link leaves its target alone. With it gone the next save works, so one failure
    // does not block the chain.
    QFile::remove(dir.file("environment.json"));
    runSync(controller.save());
    EXPECT_TRUE(dir.read("environment.json").startsWith("{\"schema\":2"));
}

TEST(TessaryController, DerivedValues)
{
    TempDir dir;
    TessaryController controller(dir.path());
    controller.projects.append(std::make_shared<TessaryProject>(TessaryProject{.id = "project-1", .name = "Один", .threadId = "th-1"}));
    controller.projects.append(std::make_shared<TessaryProject>(TessaryProject{.id = "folder-aa", .name = "aa", .directory = "/r/aa", .model = "own"}));
    // With no selection there is no project and no directory, even though the list is not empty.
    EXPECT_EQ(controller.project(), nullptr);
    EXPECT_FALSE(controller.getProjectDirectory().isValid());

    controller.selectedId = "project-1";
    controller.model = "base";
    // One model gives a default effort and the other does not, so that both outcomes of the
    // fallback can be seen.
    controller.models = parseJson(R"([{"model":"own"},{"model":"base","defaultReasoningEffort":"medium"}])");
    // A project without a stored directory lives in the profile, under "projects" and its id.
    EXPECT_EQ(controller.projectDirectory(), dir.path() + "/projects/project-1");
    EXPECT_EQ(controller.effectiveModel(), QStringLiteral("base"));
    // The project sets no effort, so the default of the model in use applies.
    EXPECT_EQ(controller.effectiveEffort(), QStringLiteral("medium"));
    controller.selectedId = "folder-aa";
    // The project's own model goes before the controller's general choice.
    EXPECT_EQ(controller.effectiveModel(), QStringLiteral("own"));
    EXPECT_EQ(controller.selectedModel(), parseJson(R"({"model":"own"})"));
    EXPECT_FALSE(controller.effectiveEffort().has_value()); // neither the project nor the model gives one
    EXPECT_EQ(controller.projectDirectory(), "/r/aa");

    // folder-aa is already an open project and also appears among the folders and the chats, while
    // vscode-2 cannot be continued.
    controller.folderProjects = parseJson(R"([{"id":"folder-aa","name":"aa","directory":"/r/aa","external":true},
                                              {"id":"folder-bb","name":"bb","directory":"/r/bb","external":true}])");
    controller.vscodeChats = parseJson(R"([{"project_id":"vscode-1","name":"Чат","directory":"/r/c","can_continue":true},
                                           {"project_id":"vscode-2","name":"Нельзя","directory":"/r/d","can_continue":false},
                                           {"project_id":"folder-aa","name":"Уже проект","directory":"/r/aa","can_continue":true}])");
    // Projects come first, then folders, then chats, and an id that is already in the list is not
    // added again, so folder-aa appears once. Chats that cannot be continued are dropped. An open
    // project carries thread_id even when it is null; the other entries leave the key out.
    const Json expected = parseJson(R"([
        {"id":"project-1","name":"Один","thread_id":"th-1","directory":")" + dir.path().toUtf8() + R"(/projects/project-1","external":false},
        {"id":"folder-aa","name":"aa","thread_id":null,"directory":"/r/aa","external":true},
        {"id":"folder-bb","name":"bb","directory":"/r/bb","external":true},
        {"id":"vscode-1","name":"VS Code · Чат","directory":"/r/c","external":true}])");
    // Both sides are compared as compact text, so the order of the keys counts as well as the
    // values.
    EXPECT_EQ(compactJson(controller.remoteProjects()), compactJson(expected));
}

TEST(TessaryController, EveryStateFieldIsAnObservableProperty)
{
    TempDir dir;
    TessaryController controller(dir.path());
    // The values of a controller that has loaded nothing. An unset optional shows as an invalid
    // QVariant, which differs from an empty text or list.
    const std::vector<std::pair<const char *, QVariant>> initial = {
        {"automationsAllowed", true}, {"disposed", false}, {"selectedId", QVariant()}, {"projectRoots", QStringList()},
        {"folderProjects", QVariantList()}, {"files", QStringList()}, {"switchingProject", false}, {"model", QVariant()},
        {"wanted", false}, {"connecting", false}, {"connected", false}, {"authenticated", false}, {"enginePath", QVariant()},
        {"generation", qint64(0)}, {"phase", QStringLiteral("Начнём со связи с помощником")}, {"detail", QVariant()},
        {"busy", false}, {"uncertain", false}, {"turnId", QVariant()}, {"activeThreadId", QVariant()},
        {"workItems", QVariantList()}, {"requests", QVariantList()}, {"lastResultTurnId", QVariant()},
        {"lastResultText", QVariant()}, {"lastResultProjectId", QVariant()}, {"completedResults", qint64(0)},
        {"agentAccount", QVariantMap()}, {"confirmationRequired", false}, {"loginId", QVariant()}, {"userCode", QVariant()},
        {"userCodeExpires", QVariant()}, {"loginUrl", QVariant()}, {"models", QVariantList()}, {"quota", QVariantMap()},
        {"vscodeChats", QVariantList()}, {"vscodeError", QVariant()}, {"vscodeCheckedAt", QVariant()},
        {"projects", QVariantList()}, {"project", QVariant()}, {"profileDirectory", dir.path()},
    };
    const QMetaObject *meta = controller.metaObject();
    const QMetaMethod changed = QMetaMethod::fromSignal(&TessaryController::changed);
    for (const auto &[name, value] : initial) {
        const int index = meta->indexOfProperty(name);
        ASSERT_GE(index, 0) << name;
        const QMetaProperty property = meta->property(index);
        // Observers may read but not write; the state changes through the controller's own code.
        EXPECT_FALSE(property.isWritable()) << name;
        // A constant property needs no notification. The others share a single signal, so an
        // observer reads again whatever it shows.
        if (!property.isConstant()) {
            EXPECT_EQ(property.notifySignal(), changed) << name;
        }
        EXPECT_EQ(controller.property(name), value) << name;
    }
    // The property reads the field at the moment of the call, so a direct assignment shows at
    // once.
    controller.detail = QStringLiteral("x");
    controller.userCodeExpires = QDateTime(QDate(2026, 1, 1), QTime(0, 0), Qt::UTC);
    EXPECT_EQ(controller.property("detail"), QVariant(QStringLiteral("x")));
    EXPECT_TRUE(controller.property("userCodeExpires").toDateTime().isValid());
}

TEST(TessaryController, AutomationWiring)
{
    TempDir dir;
    TessaryController controller(dir.path());
    // Repeated calls give the same engine and do not build another one.
    EXPECT_EQ(controller.automations(), controller.automations());
    controller.projects.append(std::make_shared<TessaryProject>(TessaryProject{.id = "project-1", .name = "Один", .threadId = "th-1"}));
    controller.selectedId = "project-1";
    controller.connected = true;
    controller.authenticated = true;
    // The job names both the project and its thread, and both must match the current selection for
    // it to run.
    ScheduledJob job;
    job.projectId = "project-1";
    job.threadId = "th-1";
    job.prompt = "x";
    EXPECT_TRUE(controller.canRun(job));

    using Change = std::function<void(TessaryController &)>;
    // Each entry spoils a single condition, so a check missing from canRun is named by its own
    // row.
    const std::vector<std::pair<const char *, Change>> blockers = {
        {"not allowed", [](TessaryController &c) { c.automationsAllowed = false; }},
        {"not connected", [](TessaryController &c) { c.connected = false; }},
        {"not signed in", [](TessaryController &c) { c.authenticated = false; }},
        {"busy", [](TessaryController &c) { c.busy = true; }},
        {"uncertain", [](TessaryController &c) { c.uncertain = true; }},
        {"switching", [](TessaryController &c) { c.switchingProject = true; }},
        {"journaled turn", [](TessaryController &c) { c.hasUnconfirmedTurn = [] { return true; }; }},
        {"other project", [](TessaryController &c) { c.selectedId = "project-2"; }},
        {"other thread", [](TessaryController &c) { c.projects.first()->threadId = "th-2"; }},
    };
    // Each row gets its own controller in a ready state. That state is checked first, so the later
    // refusal can come only from the one change.
    for (const auto &[name, change] : blockers) {
        TessaryController blocked(dir.path());
        blocked.projects.append(std::make_shared<TessaryProject>(TessaryProject{.id = "project-1", .name = "Один", .threadId = "th-1"}));
        blocked.selectedId = "project-1";
        blocked.connected = true;
        blocked.authenticated = true;
        blocked.hasUnconfirmedTurn = [] { return false; };
        EXPECT_TRUE(blocked.canRun(job)) << name;
        change(blocked);
        EXPECT_FALSE(blocked.canRun(job)) << name;
        // The runner checks the conditions again when the job starts, because they may have
        // changed since canRun was asked.
        EXPECT_EQ(failureOf(blocked.runner(job, "run-1")), QStringLiteral("Чат или готовность изменились")) << name;
    }

    TempDir started;
    TessaryController loaded(started.path());
    // The second flag starts the timer. The controller below, loaded without it on the same
    // folder, has an engine but no timer.
    runSync(loaded.load(false, true));
    EXPECT_TRUE(loaded.automations()->hasTimer());
    TessaryController console(started.path());
    runSync(console.load(false, false));
    EXPECT_FALSE(console.automations()->hasTimer());
}

TEST(TessaryController, DisposeStopsEverythingAndSilencesNotifications)
{
    TempDir dir;
    TessaryController controller(dir.path());
    // Loaded with the timer on, so that dispose has one to stop.
    runSync(controller.load(false, true));
    controller.wanted = true;
    controller.connected = true;
    controller.quota = parseJson(R"({"buckets":[]})");
    int notified = 0;
    // Connected after the load, so only notifications from dispose onwards would be counted.
    QObject::connect(&controller, &TessaryController::changed, [&] { ++notified; });
    controller.dispose();
    EXPECT_TRUE(controller.disposed);
    EXPECT_FALSE(controller.wanted);
    EXPECT_FALSE(controller.connected);
    // Dispose raises the generation from 0 to 1, so whatever still holds the old number no longer
    // matches.
    EXPECT_EQ(controller.generation, 1);
    EXPECT_EQ(controller.quota, Json::object());
    EXPECT_TRUE(controller.automations()->isDisposed());
    EXPECT_FALSE(controller.automations()->hasTimer());
    // Neither a direct notification nor a save may reach a listener after dispose, and the save
    // still has to finish for its caller.
    controller.notifyListeners();
    runSync(controller.save());
    EXPECT_EQ(notified, 0);
}
