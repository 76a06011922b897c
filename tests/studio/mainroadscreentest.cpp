// The main road on screen with the real Codex agent, offline: the program connects the
// pinned agent, whose model provider is our stand-in endpoint on 127.0.0.1 (a separate
// program, so that it answers while the test waits on the screen). A person makes a
// project, gives a task in Russian, allows a shell command once, and stops a long task;
// each step is photographed.

#include "hubscreen.h"
#include "modelprogram.h"
#include "offlinecodexhome.h"

#include <QDirIterator>
#include <QFileInfo>

using namespace tessary;
using namespace tessary::test;

namespace {

constexpr int kAgentMs = 45000;

ScreenQuery card(const QString &kind)
{
    return ScreenQuery::ofRole(QStringLiteral("panel")).named(kind);
}

// The file the agent wrote somewhere under the data folder, or an empty path.
QString written(const QString &folder, const QString &name)
{
    QDirIterator files(folder, {name}, QDir::Files, QDirIterator::Subdirectories);
    return files.hasNext() ? files.next() : QString();
}

} // namespace

TEST(MainRoadScreen, ARealAgentAnswersAsksBeforeACommandAndStopsWhenTold)
{
    ASSERT_TRUE(QFileInfo(OfflineCodexHome::codexExecutable()).isExecutable())
        << "the pinned Codex agent is missing; run `make deps` (scripts/install-deps.sh)";
    ModelProgram model({"--text", "Готово: страница с меню пекарни лежит в файле menu.html.",
                        "--note", "Сначала запишу файл с приветствием.",
                        "--command", "printf 'привет' > hello.txt",
                        "--text", "Файл hello.txt записан.",
                        "--stall", "Начинаю долгую работу над каталогом"});
    ASSERT_NE(model.port, 0);
    OfflineCodexHome home(model.port);

    HubScreen hub;
    hub.realAgent(home);
    ASSERT_TRUE(hub.open());
    AccessibleScreen &screen = hub.screen;
    // A provider of its own needs no sign-in: the agent is ready without a card.
    ASSERT_TRUE(screen.find(label(QStringLiteral("Codex на связи")), kAgentMs));
    EXPECT_TRUE(screen.gone(button(QStringLiteral("Подключить Codex")), 0));

    // A project, then a task in Russian: the streamed answer ends as the final card.
    ASSERT_TRUE(screen.click(button(QStringLiteral("Новая идея"))));
    ASSERT_TRUE(screen.typeInto(ScreenQuery::of(QStringLiteral("text"), QStringLiteral("Название идеи")),
                                QStringLiteral("Меню пекарни")));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Создать проект"))));
    ASSERT_TRUE(screen.find(label(QStringLiteral("Меню пекарни"))));
    hub.photograph("main-road-1-project");
    ASSERT_TRUE(hub.typeTask(QStringLiteral("Сделай страницу с меню пекарни")));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Сделать"))));
    EXPECT_TRUE(screen.find(card(QStringLiteral("ВЫ")).described(QStringLiteral("Сделай страницу с меню пекарни"))));
    ASSERT_TRUE(screen.find(card(QStringLiteral("Итоговый ответ"))
                                .described(QStringLiteral("Готово: страница с меню пекарни лежит в файле menu.html.")),
                            kAgentMs));
    EXPECT_EQ(hub.taskText(), QString());
    hub.photograph("main-road-2-answer");

    // With full access off, a command outside the sandbox waits for the person; allowed
    // once, it runs.
    // The turn is over once its stop button has gone.
    ASSERT_TRUE(screen.gone(button(QStringLiteral("Остановить задачу")), kAgentMs));
    ASSERT_TRUE(screen.click(ScreenQuery::of(QStringLiteral("check box"), QStringLiteral("Полный доступ включён — выключить"))));
    ASSERT_TRUE(screen.find(label(QStringLiteral("С подтверждением действий"))));
    ASSERT_TRUE(hub.typeTask(QStringLiteral("Запиши приветствие в файл")));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Сделать"))));
    ASSERT_TRUE(screen.find(label(QStringLiteral("Codex просит разрешение")), kAgentMs));
    EXPECT_TRUE(screen.find(card(QStringLiteral("Ход работы")).described(QStringLiteral("Сначала запишу файл с приветствием."))));
    EXPECT_TRUE(written(hub.dir.file("data"), "hello.txt").isEmpty()) << "nothing runs before the answer";
    hub.photograph("main-road-3-approval");
    ASSERT_TRUE(screen.click(button(QStringLiteral("Посмотреть действие"))));
    const ScreenQuery action = dialog(QStringLiteral("Запрошенное действие"));
    EXPECT_TRUE(screen.find(ScreenQuery::ofRole(QStringLiteral("text")).in(action)).text.contains("printf 'привет' > hello.txt"));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Понятно")).in(action)));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Разрешить один раз"))));
    EXPECT_TRUE(screen.gone(label(QStringLiteral("Codex просит разрешение"))));
    ASSERT_TRUE(screen.find(card(QStringLiteral("Итоговый ответ")).described(QStringLiteral("Файл hello.txt записан.")), kAgentMs));
    const QString hello = written(hub.dir.file("data"), "hello.txt");
    ASSERT_FALSE(hello.isEmpty()) << "the allowed command ran";
    QFile file(hello);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(file.readAll()), QStringLiteral("привет"));
    // Its course of work can be folded away.
    EXPECT_TRUE(screen.find(button(QStringLiteral("Свернуть весь ход работы"))));
    hub.photograph("main-road-4-command-ran");

    // A long task runs until the person stops it.
    // The turn is over once its stop button has gone.
    ASSERT_TRUE(screen.gone(button(QStringLiteral("Остановить задачу")), kAgentMs));
    ASSERT_TRUE(hub.typeTask(QStringLiteral("Перепиши весь каталог")));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Сделать"))));
    ASSERT_TRUE(screen.find(button(QStringLiteral("Остановить задачу")), kAgentMs));
    ASSERT_TRUE(screen.find(ScreenQuery::ofRole(QStringLiteral("panel")).described(QStringLiteral("Начинаю долгую работу над каталогом")),
                            kAgentMs));
    hub.photograph("main-road-5-long-task");
    ASSERT_TRUE(screen.click(button(QStringLiteral("Остановить задачу"))));
    EXPECT_TRUE(screen.gone(button(QStringLiteral("Остановить задачу")), kAgentMs));
    EXPECT_TRUE(screen.find(label(QStringLiteral("Задача остановлена. Файлы могли измениться")), kAgentMs));
    EXPECT_TRUE(screen.find(button(QStringLiteral("Сделать"))));
    hub.photograph("main-road-6-stopped");
}
