// The document workbench from the studio with the real Codex agent, offline: the hub's
// "Документы" opens the workbench over the stand-in document tool, a document is chosen in
// the stand-in file dialog, and a prompt button hands it to the agent, whose model is our
// stand-in endpoint; the workbench leads back to the hub, where the turn is answered.

#include "document-tool-standin/documenttoolinstall.h"
#include "hubscreen.h"
#include "modelprogram.h"
#include "offlinecodexhome.h"

#include <QDirIterator>
#include <QFileInfo>

using namespace tessary;
using namespace tessary::test;

namespace {

constexpr int kAgentMs = 45000;

// Every journal line the agent wrote that holds the text.
QStringList journalLines(const QString &codexHome, const QString &text)
{
    QStringList found;
    QDirIterator files(codexHome, {QStringLiteral("*.jsonl")}, QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile file(files.next());
        if (!file.open(QIODevice::ReadOnly))
            continue;
        while (!file.atEnd()) {
            const QString line = QString::fromUtf8(file.readLine());
            if (line.contains(text))
                found << line;
        }
    }
    return found;
}

} // namespace

TEST(DocumentsScreen, APromptAboutTheChosenDocumentGoesToTheAgentAndLeadsBack)
{
    ASSERT_TRUE(QFileInfo(OfflineCodexHome::codexExecutable()).isExecutable())
        << "the pinned Codex agent is missing; run `make deps` (scripts/install-deps.sh)";
    ModelProgram model({"--text", "Кратко: счёт за март на 1550.50 рублей."});
    ASSERT_NE(model.port, 0);
    OfflineCodexHome home(model.port);

    HubScreen hub;
    hub.realAgent(home);
    hub.environment.insert("DESKTOP_STANDIN_OUTPUT_FILE", hub.dir.file("dialog-answer"));
    DocumentToolInstall::install(hub.dir.file("data"));
    hub.dir.write("files/invoice.txt", "Счёт за март\nИтого: 1550.50\n");
    hub.dir.write("dialog-answer", hub.dir.file("files/invoice.txt").toUtf8());
    ASSERT_TRUE(hub.open());
    AccessibleScreen &screen = hub.screen;
    ASSERT_TRUE(screen.find(label(QStringLiteral("Codex на связи")), kAgentMs));

    // The bar's "Документы" opens the workbench over the hub; a document is chosen.
    ASSERT_TRUE(screen.click(button(QStringLiteral("Документы"))));
    ASSERT_TRUE(screen.find(button(QStringLiteral("Открыть"))));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Открыть"))));
    ASSERT_TRUE(screen.find(ScreenQuery::of(QStringLiteral("label"), QStringLiteral("invoice.txt")), 20000));
    EXPECT_TRUE(screen.find(ScreenQuery::ofRole(QStringLiteral("panel")).named(QStringLiteral("Строка 2"))));
    hub.photograph("documents-1-workbench-over-hub");

    // The prompt goes to the agent with the chosen document, and the workbench leads back.
    ASSERT_TRUE(screen.click(button(QStringLiteral("Сделай краткое содержание"))));
    ASSERT_TRUE(screen.gone(button(QStringLiteral("Открыть")), kAgentMs));
    ASSERT_TRUE(screen.find(ScreenQuery::ofRole(QStringLiteral("panel"))
                                .named(QStringLiteral("Итоговый ответ"))
                                .described(QStringLiteral("Кратко: счёт за март на 1550.50 рублей.")),
                            kAgentMs));
    // No project was chosen: the documents' own was made for the task.
    EXPECT_TRUE(hub.dir.read("data/studio/environment.json").contains("\"Документы\""));
    hub.photograph("documents-2-answered-in-hub");

    // The stand-in tool names its first document "doc-1".
    const auto calls = DocumentToolInstall::calls(hub.dir.file("data"));
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1]["request"]["args"]["path"], toStd(hub.dir.file("files/invoice.txt")));
    const QStringList sent = journalLines(home.path(), QStringLiteral("Выбраны документы: doc-1. Используй document_preview"));
    EXPECT_FALSE(sent.isEmpty()) << "the turn carried the chosen document";
    EXPECT_FALSE(journalLines(home.path(), QStringLiteral("Сделай краткое содержание")).isEmpty());
}
