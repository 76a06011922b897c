#include "relaytestfixture.h"

#include "agent/chatattachment.h"
#include "document-tool-standin/documenttoolinstall.h"
#include "tools/documentimporter.h"

#include <QFile>
#include <QFileInfo>

using namespace tessary;
using namespace tessary::test;

// A relayed command's attachments, end to end: the stand-in relay holds the transfers,
// the link downloads them, and document files go through the stand-in document tool.
class ChatAttachmentResolveTest : public RelayFixture
{
protected:
    void SetUp() override
    {
        startRelay(false);
        relay.setDeviceId(QStringLiteral("phone-1"));
        link->setDocumentImporter(documentImporter());
    }
    QString data() const { return temp.path() + QStringLiteral("/data"); }
    // The host id is written after the caller's fields and overrides them, so a transfer for
    // another host has to go through relay.addTransfer directly.
    Json toHost(const QString &name, const QByteArray &content, Json fields = Json::object())
    {
        fields["host_id"] = "host-1";
        return relay.addTransfer(name, content, fields);
    }
    // Only each item's id enters the command, so an object holding nothing but an id is enough to
    // ask for a transfer the relay does not know.
    static Json command(const std::vector<Json> &items)
    {
        Json ids = Json::array();
        for (const Json &item : items)
            ids.push_back(item["id"]);
        return Json::object({{"attachments", ids}, {"sender_id", "phone-1"}, {"job_id", "job-5"}});
    }
    QString failure(const Json &value)
    {
        return failureOf(link->resolveChatAttachments(value));
    }
    static QString idOf(const Json &item) { return QString::fromStdString(item["id"].get<std::string>()); }
};

TEST_F(ChatAttachmentResolveTest, TextAndDocxReachThePromptAndTheDocumentTool)
{
    DocumentToolInstall::install(data());
    const Json text = toHost(QStringLiteral("заметки.txt"), "купить хлеб");
    const Json docx = toHost(QStringLiteral("Договор.docx"), "PK\x03\x04 not really a docx");
    const QList<ChatAttachment> attachments = runSync(link->resolveChatAttachments(command({text, docx})));
    ASSERT_EQ(attachments.size(), 2);

    // The expected folder starts from the canonical profile path, so a link within the temporary
    // path does not break the comparison. Each file lies in a folder named after its transfer id,
    // which keeps equal file names apart.
    const QString folder = QFileInfo(profile()).canonicalFilePath() + QStringLiteral("/chat_attachments/");
    EXPECT_EQ(attachments[0].path, folder + idOf(text) + QStringLiteral("/заметки.txt"));
    EXPECT_EQ(attachments[1].path, folder + idOf(docx) + QStringLiteral("/Договор.docx"));
    QFile stored(attachments[1].path);
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    EXPECT_EQ(stored.readAll(), QByteArray("PK\x03\x04 not really a docx"));
    for (const ChatAttachment &item : attachments) {
        EXPECT_TRUE(item.id.has_value());
        EXPECT_EQ(item.senderId, QStringLiteral("phone-1"));
        EXPECT_EQ(item.jobId, QStringLiteral("job-5"));
    }
    ASSERT_EQ(relay.state().receipts.size(), 2u);
    EXPECT_EQ(relay.state().receipts[1]["sha256"], docx["sha256"]);

    const auto calls = DocumentToolInstall::calls(data());
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1]["argv"].back(), "--owner");
    // The whole request is compared, so an added or missing argument fails here as well as a wrong
    // one.
    EXPECT_EQ(calls[1]["request"], Json::object({{"operation", "owner_import"},
                                                 {"args", Json::object({{"path", toStd(attachments[1].path)},
                                                                        {"selection_origin", "chat_attachment"}})}}));

    const QString prompt = attachmentPrompt(QStringLiteral("Сравни"), attachments);
    EXPECT_TRUE(prompt.contains(QStringLiteral("\"заметки.txt\": \"") + attachments[0].path + QLatin1Char('"')));
    EXPECT_TRUE(prompt.contains(QStringLiteral("\"Договор.docx\": \"") + attachments[1].path + QLatin1Char('"')));
    EXPECT_TRUE(prompt.contains(QStringLiteral("Документ document_id=") + *attachments[1].id));
    EXPECT_TRUE(prompt.contains(QStringLiteral("origin_job=job-5")));
}

TEST_F(ChatAttachmentResolveTest, NoAttachmentsMeansNoRelayCall)
{
    // Both forms of "none" count: a command without the key and one with an empty list.
    EXPECT_TRUE(runSync(link->resolveChatAttachments(Json::object({{"sender_id", "phone-1"}}))).isEmpty());
    EXPECT_TRUE(runSync(link->resolveChatAttachments(Json::object({{"attachments", Json::array()}}))).isEmpty());
    EXPECT_TRUE(relay.requests().empty());
}

TEST_F(ChatAttachmentResolveTest, SixAttachmentsAreRefusedBeforeAnyCall)
{
    std::vector<Json> items;
    for (int i = 0; i < 6; ++i)
        items.push_back(toHost(QStringLiteral("f%1.png").arg(i), "x"));
    // The command is refused whole; it is not cut down to a number that would be accepted.
    EXPECT_EQ(failure(command(items)), QStringLiteral("Некорректные вложения"));
    EXPECT_TRUE(relay.requests().empty());
}

TEST_F(ChatAttachmentResolveTest, OnlyReadyTransfersFromTheSenderToThisHost)
{
    const QString unavailable = QStringLiteral("Вложение недоступно на этом компьютере");
    // Each entry breaks one condition: the sender, the direction, the upload state, then the host.
    // All of them, and an unknown id, give the same text.
    const std::vector<Json> refused = {
        toHost(QStringLiteral("a.png"), "x", Json::object({{"sender", "phone-2"}})),
        toHost(QStringLiteral("b.png"), "x", Json::object({{"direction", "to_phone"}})),
        toHost(QStringLiteral("c.png"), "x", Json::object({{"state", "uploading"}})),
        relay.addTransfer(QStringLiteral("d.png"), "x", Json::object({{"host_id", "host-2"}})),
    };
    for (const Json &item : refused)
        EXPECT_EQ(failure(command({item})), unavailable) << item.dump();
    Json unknown = Json::object({{"id", std::string(40, 'e')}});
    EXPECT_EQ(failure(command({unknown})), unavailable);
    EXPECT_TRUE(relay.state().receipts.empty());

    // A transfer already marked delivered still resolves, so the state check turns away the
    // unfinished upload but not a repeat.
    const Json delivered = toHost(QStringLiteral("e.png"), "x", Json::object({{"state", "delivered"}}));
    EXPECT_EQ(runSync(link->resolveChatAttachments(command({delivered}))).size(), 1);
}

TEST_F(ChatAttachmentResolveTest, WithoutDocumentToolTextKeepsNoDocumentId)
{
    const Json text = toHost(QStringLiteral("a.txt"), "abc");
    const QList<ChatAttachment> attachments = runSync(link->resolveChatAttachments(command({text})));
    ASSERT_EQ(attachments.size(), 1);
    // A tool that is not installed is no error: the attachment is still returned, and the prompt
    // leaves out the document id.
    EXPECT_FALSE(attachments[0].id.has_value());
    EXPECT_FALSE(attachmentPrompt(QStringLiteral("x"), attachments).contains(QStringLiteral("document_id")));
}

TEST_F(ChatAttachmentResolveTest, DamagedDocumentToolFailsTheImport)
{
    const QString runtime = DocumentToolInstall::install(data());
    // Changing the script after the install makes the check fail, and the empty call log shows
    // that this happens before the tool is started.
    DocumentToolInstall::writeAll(runtime + QStringLiteral("/entry.py"), "print('changed')\n");
    const Json text = toHost(QStringLiteral("a.txt"), "abc");
    EXPECT_EQ(failure(command({text})), QStringLiteral("Проверка обработки документов не пройдена"));
    EXPECT_TRUE(DocumentToolInstall::calls(data()).empty());
}

TEST_F(ChatAttachmentResolveTest, LinkedAttachmentFolderIsRefused)
{
    // The target is created first so the link leads to a real folder; the refusal is then about
    // the link itself.
    QDir().mkpath(temp.file(QStringLiteral("elsewhere")));
    ASSERT_TRUE(QFile::link(temp.file(QStringLiteral("elsewhere")), profile() + QStringLiteral("/chat_attachments")));
    EXPECT_EQ(failure(command({toHost(QStringLiteral("a.png"), "x")})), QStringLiteral("Недопустимая папка вложений"));
}
