// The studio composer on real files: the full-access switch read from and written to
// "desktop-input.json" (failing closed), attachments chosen through the dialog program's
// stand-in and copied under the profile with their limits and modes, and the send that
// hands text and files to the hub's submit.

#include "hubfixture.h"

#include "scopedenv.h"

#include <QCoroTimer>

#include "studio/desktopcomposer.h"
#include "studio/desktopinputsetting.h"
#include "studio/sendreadiness.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <sys/stat.h>

using namespace tessary;
using namespace tessary::test;

namespace {

const QString kStandins = QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/support/desktop-standins");
const QString kAttachFailed = QStringLiteral("Не удалось прикрепить файл: ");
const QString kUnusable = QStringLiteral("Выберите файл до 25 МиБ с обычным именем");

// Uses lstat, so a link would report its own bits rather than those of its target. The mask keeps
// the nine permission bits; if the call fails the zeroed struct gives 0, which matches none of the
// modes expected below.
int modeOf(const QString &path)
{
    struct stat info {};
    ::lstat(QFile::encodeName(path).constData(), &info);
    return int(info.st_mode & 0777);
}

// A submit that takes nothing. The counter comes first so that std::bind can fix it and leave the
// two-argument callable setSubmit is given; being shared, it can still be read by the test after
// the coroutine frame is gone.
QCoro::Task<bool> refusingSubmit(std::shared_ptr<int> calls, bool, QList<ChatAttachment>)
{
    ++*calls;
    co_return false;
}

// A submit that succeeds late. It records the files before it suspends, so the list shows what was
// handed over when the send began, not what the composer held at its end.
QCoro::Task<bool> slowSubmit(std::shared_ptr<QList<ChatAttachment>> received, bool, QList<ChatAttachment> attachments)
{
    *received = attachments;
    // The pause keeps the send in flight while the test checks the waiting state. Without a real
    // suspension doSend could finish before the first expectation ran.
    co_await QCoro::sleepFor(std::chrono::milliseconds(150));
    co_return true;
}

// Runs the composer on a real hub and profile folder, with only the file dialog replaced. Tests
// set up files, links and agent rules before startHub(), then drive the composer's coroutines to
// their end with runSync.
class DesktopComposerTest : public HubFixture
{
protected:
    // Asks the hub each time, so after hub.reset() and startHub() it gives the composer of the new
    // hub. A reference kept from before the reset must not be used again.
    DesktopComposer &composer() { return *hub->desktopComposer(); }

    // The file the dialog stand-in "chooses" on the next attach.
    QString fileOf(const QString &name, qint64 size)
    {
        const QString path = dir.file(QStringLiteral("picked/") + name);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        if (size > 0) {
            // One byte is written and the file is then stretched to the wanted length, so a file
            // of 25 MiB costs no large buffer. With size 0 this is skipped and the file stays
            // empty, which is a case of its own.
            file.write("x");
            file.resize(size);
        }
        return path;
    }

    // Attaches `path` as a person would: the dialog answers it, the copy runs.
    void attachFile(const QString &path)
    {
        ScopedEnv output("DESKTOP_STANDIN_OUTPUT", QFile::encodeName(path) + "\n");
        runSync(composer().doAttach(), 30000);
    }

    // Looks below the folder too, since each copy lies in a subfolder of its own. Counting files
    // on disk catches a copy left behind by a refused attach, which the composer's list would not
    // show.
    QStringList copies() const
    {
        QStringList found;
        QDirIterator files(profile + QStringLiteral("/desktop_attachments"), QDir::Files, QDirIterator::Subdirectories);
        while (files.hasNext())
            found << files.next();
        return found;
    }

    ScopedEnv path{"PATH", QFile::encodeName(kStandins) + ":" + qgetenv("PATH")};
};

} // namespace

// Only a missing file means full access. Whatever is there but is not an object with a true or
// false under the key reads as off, with the damaged text shown.
TEST_F(DesktopComposerTest, TheFullAccessSwitchFailsClosed)
{
    struct Case
    {
        const char *name;
        // The optional keeps two cases apart: std::nullopt leaves no file and reads as on, while
        // an empty QByteArray makes a file of zero bytes, which counts as damaged and reads as
        // off.
        std::optional<QByteArray> content;   // none: no file
        bool fullAccess;
        bool damaged;
    };
    const std::vector<Case> cases = {
        {"missing", std::nullopt, true, false},
        {"off", QByteArray(R"({"full_access":false})"), false, false},
        {"on", QByteArray(R"({"full_access":true})"), true, false},
        {"text value", QByteArray(R"({"full_access":"true"})"), false, true},
        {"no key", QByteArray(R"({})"), false, true},
        {"not an object", QByteArray(R"([true])"), false, true},
        {"not JSON", QByteArray("full_access=true"), false, true},
        {"empty", QByteArray(), false, true},
    };
    const QString file = DesktopInputSetting::filePath(profile);
    for (const Case &item : cases) {
        SCOPED_TRACE(item.name);
        // Clears what the case before wrote, so that a case without content really starts with no
        // file.
        QFile::remove(file);
        if (item.content)
            dir.write(QStringLiteral("studio/desktop-input.json"), *item.content);
        startHub();
        EXPECT_EQ(composer().fullAccess(), item.fullAccess);
        EXPECT_EQ(composer().accessLine(),
                  item.fullAccess ? QStringLiteral("Полный доступ включён") : QStringLiteral("С подтверждением действий"));
        EXPECT_EQ(composer().failureText(), item.damaged ? DesktopInputSetting::damagedText() : QString());
        // The hub goes before the next round changes the file, so each case is judged by a hub
        // started on its own content.
        hub.reset();
    }

    // A file that is there but cannot be read, and a link at its name, read as off.
    QFile::remove(file);
    // A folder at the file's name exists but cannot be read as a file. Unlike taking away the read
    // permission, this also works when the tests run as root.
    QDir().mkpath(file);
    startHub();
    EXPECT_FALSE(composer().fullAccess());
    EXPECT_EQ(composer().failureText(), DesktopInputSetting::damagedText());
    hub.reset();
    // QFile::remove does not delete folders, and the link below can only be made once the name is
    // free.
    QDir().rmdir(file);
    // The target holds a valid "true", so following the link would turn full access on. Reading
    // off therefore shows that the link itself was refused.
    dir.write(QStringLiteral("elsewhere.json"), R"({"full_access":true})");
    QFile::link(dir.file(QStringLiteral("elsewhere.json")), file);
    startHub();
    EXPECT_FALSE(composer().fullAccess());
    EXPECT_EQ(composer().failureText(), DesktopInputSetting::damagedText());
}

// With no file at the start the switch is on, so the first toggle writes false and the second
// true. The content is compared byte for byte, and no temporary file may remain beside it.
TEST_F(DesktopComposerTest, TheSwitchIsWrittenWholeAndALinkAtItsNameIsRefused)
{
    startHub();
    DesktopComposer &view = composer();
    EXPECT_EQ(view.switchTooltip(), QStringLiteral("Полный доступ включён — выключить"));
    view.toggle();
    EXPECT_FALSE(view.fullAccess());
    EXPECT_EQ(view.switchTooltip(), QStringLiteral("Полный доступ выключен — включить"));
    EXPECT_EQ(dir.read(QStringLiteral("studio/desktop-input.json")), QByteArray(R"({"full_access":false})"));
    EXPECT_FALSE(dir.exists(QStringLiteral("studio/desktop-input.json.tmp")));
    view.toggle();
    EXPECT_EQ(dir.read(QStringLiteral("studio/desktop-input.json")), QByteArray(R"({"full_access":true})"));

    // While a task runs the switch does not move.
    controller->busy = true;
    // The toggle is dropped without a message, and the value stays at the true that was written
    // just before.
    view.toggle();
    EXPECT_TRUE(view.fullAccess());
    controller->busy = false;

    const QString file = DesktopInputSetting::filePath(profile);
    QFile::remove(file);
    dir.write(QStringLiteral("target.json"), "keep");
    // Swaps the saved file for a link while the hub is running, so the check has to happen at the
    // time of writing and not only at the start.
    QFile::link(dir.file(QStringLiteral("target.json")), file);
    view.toggle();
    EXPECT_FALSE(view.fullAccess());   // kept for this run
    // The line shown is a fixed opening followed by the reason for the refusal, so the two parts
    // are pinned together.
    EXPECT_EQ(view.failureText(),
              QStringLiteral("Настройка доступа не сохранена: Файл настройки доступа не должен быть ссылкой"));
    EXPECT_TRUE(QFileInfo(file).isSymLink());
    // The untouched content shows that the save did not write through the link, and the check
    // above that it did not replace the link either.
    EXPECT_EQ(dir.read(QStringLiteral("target.json")), QByteArray("keep"));
}

TEST_F(DesktopComposerTest, AttachmentsKeepToTheSizeNameAndCountLimits)
{
    addProject(QStringLiteral("project-a"));
    startHub();
    DesktopComposer &view = composer();

    // 25 MiB is 25 × 1024 × 1024 = 26214400 bytes, and a file of exactly that size is still
    // accepted. The list of refusals below starts one byte higher.
    attachFile(fileOf(QStringLiteral("отчёт.pdf"), 26214400));
    ASSERT_EQ(view.failureText(), QString());
    ASSERT_EQ(view.attachments().size(), 1);
    const QString copy = view.attachments()[0].toMap().value(QStringLiteral("path")).toString();
    EXPECT_EQ(QFileInfo(copy).fileName(), QStringLiteral("отчёт.pdf"));
    EXPECT_EQ(QFileInfo(copy).size(), 26214400);
    // The folder, the subfolder of the copy and the copy itself are each closed to other users:
    // 0700 for the folders and 0600 for the file.
    EXPECT_EQ(modeOf(profile + QStringLiteral("/desktop_attachments")), 0700);
    EXPECT_EQ(modeOf(QFileInfo(copy).absolutePath()), 0700);
    EXPECT_EQ(modeOf(copy), 0600);
    // The subfolder is named by at least sixteen digits, a dash and one to ten more digits, so the
    // copy can keep the file's own name.
    EXPECT_TRUE(QFileInfo(copy).absolutePath().section(QLatin1Char('/'), -1).contains(QRegularExpression(QStringLiteral("^\\d{16,}-\\d{1,10}$"))));

    const std::vector<std::pair<QString, qint64>> refused = {
        {QStringLiteral("big.bin"), 26214401}, {QStringLiteral("empty.txt"), 0}, {QStringLiteral(".hidden"), 10}};
    // All three refusals give the same text: one byte too many, no bytes at all, and a name that
    // begins with a dot. Each must also end the attaching state, or the composer would stay
    // blocked.
    for (const auto &[name, size] : refused) {
        SCOPED_TRACE(name.toStdString());
        attachFile(fileOf(name, size));
        EXPECT_EQ(view.failureText(), kAttachFailed + kUnusable);
        EXPECT_FALSE(view.attaching());
    }
    // The list and the disk are checked apart: both still hold only the first file, so a refusal
    // leaves neither an entry nor a stray copy.
    EXPECT_EQ(view.attachments().size(), 1);
    EXPECT_EQ(copies().size(), 1);

    // Two files of one name go into folders of their own.
    const QString note = fileOf(QStringLiteral("note.txt"), 5);
    attachFile(note);
    attachFile(note);
    attachFile(fileOf(QStringLiteral("a.txt"), 1));
    attachFile(fileOf(QStringLiteral("b.txt"), 1));
    // The attaches that succeed also clear the text left by the last refusal.
    EXPECT_EQ(view.failureText(), QString());
    // One file from before, the same note twice and two more make five, which is the limit. The
    // sixth below is refused with a text of its own.
    ASSERT_EQ(view.attachments().size(), 5);
    EXPECT_NE(view.attachments()[1].toMap().value(QStringLiteral("path")),
              view.attachments()[2].toMap().value(QStringLiteral("path")));
    attachFile(fileOf(QStringLiteral("c.txt"), 1));
    EXPECT_EQ(view.failureText(), QStringLiteral("Можно прикрепить до пяти файлов"));
    EXPECT_EQ(view.attachments().size(), 5);

    // Another project takes five of its own; the first keeps its list.
    addProject(QStringLiteral("project-b"));
    // The controller's listeners have to be told before the composer is expected to show the new
    // project, whose list starts empty.
    controller->notifyListeners();
    EXPECT_TRUE(view.attachments().isEmpty());
    for (int index = 0; index < 5; ++index)
        attachFile(fileOf(QStringLiteral("b%1.txt").arg(index), 2));
    EXPECT_EQ(view.attachments().size(), 5);
    // The limit is counted for each project: five files here do not push out the five of the first
    // project, and those do not count against these.
    EXPECT_EQ(view.attachmentsOf(QStringLiteral("project-a")).size(), 5);
    EXPECT_EQ(view.failureText(), QString());

    // A cancelled dialog does nothing.
    controller->selectedId = QStringLiteral("project-a");
    // Index 4 is the last of five. Removing it makes room, so when the next attach adds nothing,
    // the cancelled dialog is the cause and not the limit.
    view.removeAttachment(4);
    EXPECT_EQ(view.attachments().size(), 4);
    ScopedEnv cancel("DESKTOP_STANDIN_EXIT", "1");
    runSync(view.doAttach(), 10000);
    EXPECT_EQ(view.attachments().size(), 4);
    EXPECT_EQ(view.failureText(), QString());
}

TEST_F(DesktopComposerTest, ALinkedAttachmentsFolderIsRefused)
{
    addProject(QStringLiteral("project-a"));
    QDir().mkpath(dir.file(QStringLiteral("outside")));
    // The link is in place before the first attach, at the name where the composer would otherwise
    // make its folder.
    QFile::link(dir.file(QStringLiteral("outside")), profile + QStringLiteral("/desktop_attachments"));
    startHub();
    attachFile(fileOf(QStringLiteral("note.txt"), 5));
    EXPECT_EQ(composer().failureText(), kAttachFailed + QStringLiteral("Недопустимая папка вложений"));
    EXPECT_TRUE(composer().attachments().isEmpty());
    // Checks the far side of the link: the refusal comes before anything is written through it.
    EXPECT_TRUE(QDir(dir.file(QStringLiteral("outside"))).isEmpty());
}

TEST_F(DesktopComposerTest, SendingHandsTextAndFilesOverAndKeepsThemWhenRefused)
{
    addProject(QStringLiteral("project-a"));
    // The agent needs an answer for both steps of a first send, starting the thread and then the
    // turn. The rules are set before the hub starts.
    startAgent(Json::array({answerRule("thread/start", threadResult("th-1")), answerRule("turn/start", turnResult("turn-1"))}));
    startHub();
    DesktopComposer &view = composer();
    EXPECT_EQ(view.hint(), QStringLiteral("Что поручить помощнику?"));
    EXPECT_EQ(view.sendLabel(), QStringLiteral("Сделать"));
    EXPECT_TRUE(view.sendEnabled());
    attachFile(fileOf(QStringLiteral("список.txt"), 12));
    ASSERT_EQ(view.attachments().size(), 1);

    // The mend: the controller would take nothing, so the send says why and keeps all.
    controller->uncertain = true;
    hub->composer()->setText(QStringLiteral("Разбери список"));
    runSync(view.doSend(), 10000);
    EXPECT_EQ(view.failureText(), TessaryController::startUncertainText());
    EXPECT_EQ(hub->composer()->text(), QStringLiteral("Разбери список"));
    EXPECT_EQ(view.attachments().size(), 1);
    EXPECT_FALSE(view.sending());
    // The refusal happens on this side: no turn reached the agent, so the later send cannot double
    // it.
    EXPECT_TRUE(requestsOf("turn/start").empty());
    controller->uncertain = false;

    // Only the file, no text: sent, and the list empties.
    hub->composer()->clear();
    runSync(view.doSend(), 10000);
    EXPECT_EQ(view.failureText(), QString());
    EXPECT_TRUE(view.attachments().isEmpty());
    const auto turns = requestsOf("turn/start");
    ASSERT_EQ(turns.size(), 1u);
    // The agent learns of the file through the text of the turn, which names it even though the
    // person typed nothing.
    EXPECT_TRUE(fromStd(turns[0]["params"]["input"][0]["text"].get<std::string>()).contains(QStringLiteral("список.txt")));
    // No settings file was written in this test, so the switch is on by default, and the turn
    // carries that as its sandbox policy.
    EXPECT_EQ(turns[0]["params"]["sandboxPolicy"]["type"], "dangerFullAccess");
}

// With no project yet, the first send makes one. When the agent then refuses to start the
// task, the file and the text stay with that new project, nothing shows as sent, and the
// retry sends the task once.
TEST_F(DesktopComposerTest, AFirstSendWhoseStartIsRefusedKeepsTextAndFilesWithTheNewProject)
{
    // The two rules for turn/start are meant to be used in order: the first send meets the refusal
    // and the retry gets the answer.
    startAgent(Json::array({answerRule("thread/start", threadResult("th-1")),
                            agentRule("turn/start", Json::array({refuseWith("Модель сейчас недоступна")})),
                            answerRule("turn/start", turnResult("turn-1"))}));
    startHub();
    DesktopComposer &view = composer();
    ASSERT_FALSE(controller->selectedId);
    attachFile(fileOf(QStringLiteral("смета.txt"), 40));
    ASSERT_EQ(view.attachments().size(), 1);
    hub->composer()->setText(QStringLiteral("Посчитай смету"));

    runSync(view.doSend(), 15000);
    ASSERT_TRUE(controller->selectedId) << "the first send made the project";
    EXPECT_EQ(controller->detail.value_or(QString()), QStringLiteral("Модель сейчас недоступна"));
    EXPECT_EQ(hub->composer()->text(), QStringLiteral("Посчитай смету"));
    ASSERT_EQ(view.attachments().size(), 1) << "the file waits in the new project";
    EXPECT_EQ(view.attachments().at(0).toMap().value("name"), QStringLiteral("смета.txt"));
    EXPECT_TRUE(messages().empty()) << "nothing shows as sent: " << messages().dump();
    // The project made for the refused send stays without a title, so it bears no trace of a task
    // that never started.
    EXPECT_EQ(controller->project()->title, std::nullopt);

    // Nothing is attached or typed again: the retry works only if the text and the file were both
    // kept with the new project.
    runSync(view.doSend(), 15000);
    EXPECT_FALSE(controller->detail);
    EXPECT_TRUE(view.attachments().isEmpty());
    EXPECT_EQ(hub->composer()->text(), QString());
    ASSERT_EQ(messages().size(), 1u) << messages().dump();
    EXPECT_TRUE(fromStd(messages()[0]["text"].get<std::string>()).contains(QStringLiteral("Посчитай смету")));
    const auto turns = requestsOf("turn/start");
    // The agent saw two requests, the refused one and the retry, while the conversation above
    // holds a single message.
    ASSERT_EQ(turns.size(), 2u);
    EXPECT_TRUE(fromStd(turns[1]["params"]["input"][0]["text"].get<std::string>()).contains(QStringLiteral("смета.txt")));
}

TEST_F(DesktopComposerTest, NothingToSendOrARefusedSubmitLeavesEverything)
{
    addProject(QStringLiteral("project-a"));
    startHub();
    DesktopComposer &view = composer();
    EXPECT_EQ(view.hint(), QStringLiteral("Опишите задачу. Для отправки подключите Codex."));
    EXPECT_FALSE(view.sendEnabled());
    auto calls = std::make_shared<int>(0);
    // The bind fixes the counter and passes on both arguments of the submit, so the test can tell
    // a send that never got that far from one that was refused.
    view.setSubmit(std::bind(refusingSubmit, calls, std::placeholders::_1, std::placeholders::_2));
    // Three spaces and no file count as nothing to send, so the submit is not called at all.
    hub->composer()->setText(QStringLiteral("   "));
    runSync(view.doSend(), 10000);
    EXPECT_EQ(*calls, 0);

    attachFile(fileOf(QStringLiteral("note.txt"), 3));
    // The text is still blank, yet one file is enough to reach the submit. Its false keeps the
    // file in the list, and the composer adds no failure text of its own.
    runSync(view.doSend(), 10000);
    EXPECT_EQ(*calls, 1);
    EXPECT_EQ(view.attachments().size(), 1);
    EXPECT_EQ(view.failureText(), QString());
}

TEST_F(DesktopComposerTest, WhileSendingTheFieldAndActionsWait)
{
    addProject(QStringLiteral("project-a"));
    startHub();
    DesktopComposer &view = composer();
    // No agent is started here, so the flags are set by hand. Otherwise the missing connection
    // alone could close the send, and the checks below would say nothing about waiting.
    controller->connected = true;
    controller->authenticated = true;
    auto received = std::make_shared<QList<ChatAttachment>>();
    view.setSubmit(std::bind(slowSubmit, received, std::placeholders::_1, std::placeholders::_2));
    attachFile(fileOf(QStringLiteral("one.txt"), 3));
    hub->composer()->setText(QStringLiteral("Посмотри файл"));

    // A QCoro task starts at once and runs to its first suspension, so the sending state can be
    // checked as soon as the call returns. The task is kept in order to be finished below.
    QCoro::Task<> sending = view.doSend();
    EXPECT_TRUE(view.sending());
    EXPECT_EQ(view.sendLabel(), QStringLiteral("Отправляем…"));
    EXPECT_FALSE(view.fieldEditable());
    EXPECT_FALSE(view.actionsOpen());
    EXPECT_FALSE(view.sendEnabled());
    // Attaching, the switch and a second send wait for the first send.
    attachFile(fileOf(QStringLiteral("two.txt"), 3));
    // Must run while the first send is still pending; afterwards the toggle would take effect and
    // switch the access off.
    view.toggle();
    EXPECT_TRUE(view.fullAccess());
    // Drives the pending send to its end. Only then may the state reopen and the list empty, since
    // the submit returned true.
    runSync(std::move(sending), 10000);
    EXPECT_FALSE(view.sending());
    EXPECT_EQ(view.sendLabel(), QStringLiteral("Сделать"));
    // Only the first file arrived, so the attach tried during the send neither joined it nor was
    // left waiting in the list.
    ASSERT_EQ(received->size(), 1);
    EXPECT_EQ(received->at(0).name, QStringLiteral("one.txt"));
    EXPECT_TRUE(view.attachments().isEmpty());
}
