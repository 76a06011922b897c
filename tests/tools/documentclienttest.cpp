#include "document-tool-standin/documenttoolinstall.h"

#include "common/failure.h"
#include "runsync.h"
#include "tempdir.h"
#include "tools/documentclient.h"

#include <QFileInfo>
#include <cerrno>
#include <csignal>
#include <gtest/gtest.h>

using namespace tessary;
using namespace tessary::test;

class DocumentClientTest : public ::testing::Test
{
protected:
    QString data() const { return temp.path(); }

    // Gives the text of the exception the call ended with, or an empty string when it succeeded,
    // so comparing with an expected text also fails if nothing was thrown.
    QString failureOf(const QString &operation, bool owner = false)
    {
        try {
            runSync(client.call(operation, Json::object(), owner));
        } catch (const std::exception &error) {
            return failureText(error);
        }
        return {};
    }

    // The client is built from this folder's path, so the folder has to be declared before it.
    TempDir temp;
    DocumentClient client{temp.path()};
};

TEST_F(DocumentClientTest, WithoutBindingNothingRuns)
{
    EXPECT_EQ(failureOf(QStringLiteral("list")), QStringLiteral("Обработка документов на этом устройстве ещё не установлена"));
    EXPECT_TRUE(DocumentToolInstall::calls(data()).empty());
}

TEST_F(DocumentClientTest, RunsTheToolWithTheExactCommandLineEnvironmentAndRequest)
{
    const QString runtime = DocumentToolInstall::install(data());
    // Set in the test's own process to show that the tool does not inherit it. It is removed after
    // the call because the environment is shared by the whole process.
    qputenv("HOME_SECRET_FOR_TEST", "do-not-pass");
    temp.write(QStringLiteral("Отчёт.docx"), "Первый абзац\n");
    Json args = Json::object();
    args["path"] = toStd(temp.file(QStringLiteral("Отчёт.docx")));
    args["nested"] = Json::array({1, Json::object({{"k", "v"}})});
    const Json result = runSync(client.call(QStringLiteral("owner_import"), args, true));
    qunsetenv("HOME_SECRET_FOR_TEST");
    EXPECT_EQ(result["name"], "Отчёт.docx");
    EXPECT_TRUE(result["id"].is_string());

    const auto calls = DocumentToolInstall::calls(data());
    ASSERT_EQ(calls.size(), 1u);
    // The "-I" option runs Python isolated from its environment variables and the user's own
    // packages. The owner flag comes last, after the root folder.
    const Json expectedArgv = Json::array({toStd(DocumentToolInstall::program()), "-I",
                                           toStd(runtime + QStringLiteral("/entry.py")), "--root",
                                           toStd(data() + QStringLiteral("/documents")), "--owner"});
    EXPECT_EQ(calls[0]["argv"], expectedArgv);
    std::vector<std::string> env = calls[0]["env"].get<std::vector<std::string>>();
    // The order of environment variables carries no meaning, so they are sorted before the
    // comparison. The list must match in full: one inherited variable more, such as HOME, fails
    // it.
    std::sort(env.begin(), env.end());
    EXPECT_EQ(env, (std::vector<std::string>{"LANG=C.UTF-8", "PATH=/usr/bin:/bin"}));
    EXPECT_EQ(calls[0]["request"]["operation"], "owner_import");
    EXPECT_EQ(calls[0]["request"]["args"], args);
}

TEST_F(DocumentClientTest, OwnerRightsOnlyWhenAsked)
{
    DocumentToolInstall::install(data());
    const Json result = runSync(client.call(QStringLiteral("list"), Json::object()));
    EXPECT_TRUE(result["artifacts"].is_array());
    const Json argv = DocumentToolInstall::calls(data()).at(0)["argv"];
    // Five arguments are the program, "-I", the script, "--root" and the folder. Owner rights
    // would add a sixth.
    EXPECT_EQ(argv.size(), 5u);
    EXPECT_NE(argv.back(), "--owner");
}

TEST_F(DocumentClientTest, ErrorCodesBecomeRussianTexts)
{
    DocumentToolInstall::install(data());
    const QString missing = QStringLiteral("На этом устройстве отсутствует необходимый компонент обработки.");
    // Two codes may share one text, and an unknown code is shown as it came. A missing code reads
    // as null and a number as its digits. The string "true" in "ok" does not count as success:
    // only the boolean does.
    const std::vector<std::pair<Json, QString>> cases = {
        {Json::object({{"ok", false}, {"code", "converter_dependency_missing"}}), missing},
        {Json::object({{"ok", false}, {"code", "native_safe_replace_unavailable"}}), missing},
        {Json::object({{"ok", false}, {"code", "document_format_not_supported"}}),
         QStringLiteral("Поддерживаются TXT, PDF, DOCX, CSV и XLSX.")},
        {Json::object({{"ok", false}, {"code", "destination_changed_since_confirmation"}}),
         QStringLiteral("Оригинал изменился после выбора. Проверьте новую версию перед заменой.")},
        {Json::object({{"ok", false}, {"code", "something_new"}}),
         QStringLiteral("Не удалось выполнить действие с документом. Код: something_new")},
        {Json::object({{"ok", false}}), QStringLiteral("Не удалось выполнить действие с документом. Код: null")},
        {Json::object({{"ok", "true"}, {"result", Json::object()}}),
         QStringLiteral("Не удалось выполнить действие с документом. Код: null")},
        {Json::object({{"ok", false}, {"code", 7}}), QStringLiteral("Не удалось выполнить действие с документом. Код: 7")},
    };
    for (const auto &[answer, text] : cases) {
        DocumentToolInstall::script(data(), Json::object({{"answer", answer}}));
        EXPECT_EQ(failureOf(QStringLiteral("preview")), text) << answer.dump();
    }
}

TEST_F(DocumentClientTest, FailedRunsAndOversizedAnswersAreNotRead)
{
    DocumentToolInstall::install(data());
    const QString failed = QStringLiteral("Обработчик документов завершился с ошибкой");
    DocumentToolInstall::script(data(), Json::object({{"exit", 1}}));
    EXPECT_EQ(failureOf(QStringLiteral("list")), failed);
    // The limit is inclusive: an answer one over it fails with the same text as a bad exit code,
    // while one of exactly the limit is read.
    DocumentToolInstall::script(data(), Json::object({{"pad_to", DocumentClient::maxAnswerLength + 1}}));
    EXPECT_EQ(failureOf(QStringLiteral("list")), failed);
    DocumentToolInstall::script(data(), Json::object({{"pad_to", DocumentClient::maxAnswerLength}}));
    const Json result = runSync(client.call(QStringLiteral("list"), Json::object()));
    // The wrapper {"ok":true,"result":{"pad":""}} is 31 characters long, and the padding fills the
    // rest of the answer.
    EXPECT_EQ(result["pad"].get<std::string>().size(), size_t(DocumentClient::maxAnswerLength) - 31);
}

TEST_F(DocumentClientTest, MalformedAnswersFail)
{
    DocumentToolInstall::install(data());
    // In turn: no JSON at all, an array instead of an object, a result that is not an object, and
    // no result. Any failure text will do here.
    for (const char *raw : {"not json", "[1,2]", "{\"ok\":true,\"result\":[]}", "{\"ok\":true}"}) {
        DocumentToolInstall::script(data(), Json::object({{"raw", raw}}));
        EXPECT_FALSE(failureOf(QStringLiteral("list")).isEmpty()) << raw;
    }
    const QByteArray invalidUtf8("{\"ok\":true,\"result\":{\"a\":\"\xff\"}}");
    DocumentToolInstall::script(data(), Json::object({{"raw_hex", invalidUtf8.toHex().toStdString()}}));
    EXPECT_EQ(failureOf(QStringLiteral("list")), QStringLiteral("Ответ обработчика документов не в UTF-8"));
}

TEST_F(DocumentClientTest, SlowToolIsStoppedEvenAfterAnswering)
{
    DocumentToolInstall::install(data());
    DocumentToolInstall::script(data(), Json::object({{"sleep_ms", 5000}}));
    // Far below the tool's 5000 ms sleep, so the call ends by its time limit. The text asks to
    // check the state before saving again, since the tool may have done its work before it was
    // stopped.
    client.setTimeout(std::chrono::milliseconds(300));
    EXPECT_EQ(failureOf(QStringLiteral("owner_apply_save"), true),
              QStringLiteral("Обработка заняла слишком много времени. Проверьте состояние перед повтором сохранения."));
}

// A tool that outlives SIGTERM after its time ran out is given its grace while the event
// loop goes on (the window is never held waiting for it), and is then killed: the call ends
// with the time-out text and no process is left.
TEST_F(DocumentClientTest, AToolThatOutlivesItsTimeIsEndedWithoutHoldingTheLoop)
{
    DocumentToolInstall::install(data());
    DocumentToolInstall::script(data(), Json::object({{"sleep_ms", 120000}, {"outlast_term", true}}));
    // Long enough for the tool to have set its handler on a loaded machine.
    client.setTimeout(std::chrono::milliseconds(5000));
    const QString marker = data() + QStringLiteral("/documents/standin-term");
    // The call is driven by hand instead of through runSync, because the test has to look around
    // while it is still pending. The shared state receives its result or its exception.
    auto state = std::make_shared<SyncState<Json>>();
    QCoro::Task<> driving = driveTask<Json>(client.call(QStringLiteral("owner_apply_save"), Json::object(), true), state);
    // Both conditions must hold at the same look: the signal has arrived and the call has not
    // ended. A client that blocked while waiting for the tool would give the loop no such turn.
    EXPECT_TRUE(spinUntil([&] { return QFileInfo::exists(marker) && !state->done; }, 60000))
        << "the loop never ran between SIGTERM and the end of the call";
    // The tool would sleep for 120 seconds, longer than this wait, so reaching the end in time
    // means it was stopped and did not finish by itself.
    ASSERT_TRUE(spinUntil([&] { return state->done; }, 60000));
    ASSERT_TRUE(state->error);
    QString text;
    try {
        std::rethrow_exception(state->error);
    } catch (const std::exception &error) {
        text = failureText(error);
    }
    EXPECT_EQ(text, QStringLiteral("Обработка заняла слишком много времени. Проверьте состояние перед повтором сохранения."));
    const auto calls = DocumentToolInstall::calls(data());
    ASSERT_EQ(calls.size(), 1u);
    const pid_t pid = calls[0]["pid"].get<pid_t>();
    // Signal 0 sends nothing and only asks whether the process exists. An ended process that
    // nobody has waited for still exists, so ESRCH also shows that the client collected it.
    EXPECT_TRUE(::kill(pid, 0) == -1 && errno == ESRCH) << "the tool still runs";
}

TEST_F(DocumentClientTest, DamagedInstallationRunsNothing)
{
    const QString runtime = DocumentToolInstall::install(data());
    // One file changed after a good installation is enough for the check to fail, and it must fail
    // before the tool is started, as the empty list of runs shows.
    DocumentToolInstall::writeAll(runtime + QStringLiteral("/host/documents/core.py"), "import os\n");
    EXPECT_EQ(failureOf(QStringLiteral("list")), QStringLiteral("Проверка обработки документов не пройдена"));
    EXPECT_TRUE(DocumentToolInstall::calls(data()).empty());
}
