// The studio's and the console's own clients on this computer's relay, the program
// "tessary-relay" started as the studio starts it: an idle host channel stays open, the
// studio's conversation archive is paged on the console by the console's pager, and a VS
// Code chat that a device asks for is uploaded by the studio's history upload and read by
// the history reader's source on the studio and on the console.
#include "../security/brokerharness.h"
#include "agent/conversationarchivesync.h"
#include "agent/tessarycontroller.h"
#include "agent/visiblehistory.h"
#include "agent/vscodehistorysync.h"
#include "console/conversationscrollback.h"
#include "relay/hostsession.h"
#include "relay/linkassembly.h"
#include "relay/linkdevices.h"
#include "relay/localservices.h"
#include "relay/networklink.h"
#include "relay/networklinksession.h"
#include "relay/vscodehistorysource.h"
#include "runsync.h"
#include "scopedenv.h"
#include "tempdir.h"

#include <QDir>
#include <QTcpServer>
#include <gtest/gtest.h>
#include <memory>

using namespace tessary;
using namespace tessary::test;
using namespace std::chrono_literals;

namespace {

const QString kPrograms = QStringLiteral(TESSARY_TEST_BINARY_DIR "/src");
const QString kUser = QStringLiteral("mila_history");
const QString kPassword = QStringLiteral("Надёжный пароль 7");

quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

QCoro::Task<Json> linkCall(QPointer<NetworkLink> link, QString path, std::optional<Json> body)
{
    QCoro::Task<Json> asking = link->call(path, std::move(body));
    co_return co_await asking;
}

QCoro::Task<Json> giveThread(Json thread, QString)
{
    co_return thread;
}

QCoro::Task<> nothing()
{
    co_return;
}

// A thread of `count` finished messages, two a turn.
Json threadOf(const std::string &id, int count)
{
    Json turns = Json::array();
    for (int index = 0; index < count; index += 2) {
        Json items = Json::array();
        items.push_back(Json{{"type", "userMessage"}, {"id", "u" + std::to_string(index)},
                             {"content", Json::array({Json{{"type", "text"}, {"text", "Вопрос " + std::to_string(index)}}})}});
        if (index + 1 < count)
            items.push_back(Json{{"type", "agentMessage"}, {"id", "a" + std::to_string(index + 1)},
                                 {"text", "Ответ " + std::to_string(index + 1)}});
        turns.push_back(Json{{"id", "turn-" + std::to_string(index)}, {"status", "completed"}, {"items", items}});
    }
    return Json{{"id", id}, {"turns", turns}};
}

class LocalRelayHistoryRoadTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(hostBroker.start(QString(), QString()));
        ASSERT_TRUE(consoleBroker.start(QString(), QString()));
        services = std::make_unique<LocalServices>(hostBroker.data, kPrograms);
        runSync(services->start(endpoint), 60000);
        QDir().mkpath(hostBroker.profile);
        hostController = std::make_unique<TessaryController>(hostBroker.profile);
        host.reset(LinkAssembly::build(hostController.get(), endpoint, false, nullptr));
        // Its pings and its watch for silence shortened, from its first channel on.
        HostSession::Timing timing;
        timing.watchdog = 100ms;
        timing.ping = 300ms;
        timing.silence = 1500ms;
        timing.second = 100ms;
        timing.history = 1h;
        host->hostSession()->setTiming(timing);
        runSync(NetworkLinkSession::of(host.get())->registerAccount(kUser, kPassword), 30000);
        runSync(NetworkLinkSession::of(host.get())->login(kUser, kPassword, QStringLiteral("Рабочий ПК")), 30000);
        ASSERT_TRUE(host->trusted());

        const QString profile = consoleBroker.data + QStringLiteral("/control");
        QDir().mkpath(profile);
        consoleController = std::make_unique<TessaryController>(profile);
        console.reset(LinkAssembly::build(consoleController.get(), endpoint, true, nullptr));
        runSync(NetworkLinkSession::of(console.get())->login(kUser, kPassword, QStringLiteral("Пульт")), 30000);
        runSync(LinkDevices::of(host.get())->approve(console->deviceId()), 30000);
        runSync(LinkDevices::of(console.get())->refresh(), 30000);
        ASSERT_TRUE(console->trusted());
    }
    void TearDown() override
    {
        console.reset();
        host.reset();
        if (services)
            services->stop();
    }

    // The studio's host session, ready.
    HostSession *readySession()
    {
        HostSession *session = host->hostSession();
        session->enable();
        EXPECT_TRUE(spinUntil([&] { return session->connected(); }, 30000)) << host->status().toStdString();
        return session;
    }

    TempDir home;
    TempDir runtime;
    ScopedEnv homeVariable{"HOME", home.path().toUtf8()};
    ScopedEnv runtimeVariable{"XDG_RUNTIME_DIR", runtime.path().toUtf8()};
    BrokerHarness hostBroker;
    BrokerHarness consoleBroker;
    QUrl endpoint{QStringLiteral("https://127.0.0.1:%1/tessary/").arg(freePort())};
    std::unique_ptr<LocalServices> services;
    std::unique_ptr<TessaryController> hostController;
    std::unique_ptr<TessaryController> consoleController;
    std::unique_ptr<NetworkLink> host;
    std::unique_ptr<NetworkLink> console;
};

} // namespace

// The relay answers the studio's pings: an idle channel is never taken for a silent one.
TEST_F(LocalRelayHistoryRoadTest, AnIdleHostChannelStaysOpen)
{
    HostSession *session = readySession();
    ASSERT_TRUE(session->connected());
    const qint64 generation = session->generation();
    spin(6000);
    EXPECT_TRUE(session->connected());
    EXPECT_EQ(session->generation(), generation) << "the channel was closed and opened again: " << host->status().toStdString();
    EXPECT_NE(host->status(), QStringLiteral("Канал не отвечает. Восстанавливаем связь…"));
}

// The studio archives its folder's thread; the console's pager pages it under the
// conversation the console resolves for that folder.
TEST_F(LocalRelayHistoryRoadTest, TheStudiosArchiveIsPagedByTheConsolesPager)
{
    auto project = std::make_shared<TessaryProject>();
    project->id = QStringLiteral("project-1");
    project->name = QStringLiteral("Сайт");
    project->threadId = QStringLiteral("thread-1");
    hostController->projects.append(project);
    hostController->selectedId = project->id;
    readySession();
    const QString resolve = QStringLiteral("/api/conversations/resolve?host_id=") + host->deviceId() + QStringLiteral("&project_id=project-1");
    ASSERT_TRUE(spinUntil([&] {
        try {
            return jsonString(runSync(console->call(resolve), 10000), "thread_id") == QLatin1String("thread-1");
        } catch (const std::exception &) {
            return false;
        }
    }, 30000)) << "the studio's snapshot never reached the relay";

    const QString scope = QStringLiteral("scope");
    ConversationArchiveSync sync(std::bind(linkCall, QPointer<NetworkLink>(host.get()), std::placeholders::_1, std::placeholders::_2),
                                 std::bind(giveThread, threadOf("thread-1", 95), std::placeholders::_1), [] {},
                                 [](QString, QString, QString) { return true; }, [] { return QDateTime::currentDateTimeUtc(); });
    runSync(sync.tick(QString(), QString(), QStringLiteral("project-1"), QStringLiteral("turn-94|95"), scope,
                      QStringLiteral("thread-1"), QStringLiteral("Сайт")),
            60000);
    ASSERT_TRUE(sync.archivedKey()) << "the archive was not taken";

    const Json conversation = runSync(console->call(resolve), 10000);
    EXPECT_EQ(conversation["history_paging"], "before-v1");
    EXPECT_EQ(conversation["archive_total"], 95);
    ConversationScrollback pager([] { return std::optional<QString>(QStringLiteral("console-scope")); },
                                 std::bind(linkCall, QPointer<NetworkLink>(console.get()), std::placeholders::_1, std::nullopt));
    pager.observe(QStringLiteral("console-scope"), conversation);
    ASSERT_TRUE(spinUntil([&] { return pager.anchored() && !pager.loading(); }, 30000));
    EXPECT_TRUE(pager.failureText().isEmpty()) << pager.failureText().toStdString();
    EXPECT_EQ(pager.firstSequence(), 56);
    EXPECT_EQ(pager.lastSequence(), 95);
    runSync(pager.older(), 30000);
    runSync(pager.older(), 30000);
    EXPECT_TRUE(pager.failureText().isEmpty()) << pager.failureText().toStdString();
    EXPECT_EQ(pager.firstSequence(), 1);
    const Json &shown = pager.messages();
    ASSERT_EQ(shown.size(), 95u);
    EXPECT_EQ(shown[0]["text"], terminalVisibleMessages(threadOf("thread-1", 95))[0]["text"]);
}

// A VS Code chat of the studio, asked for by the console's reader, is uploaded by the
// studio's history upload and read by the reader's source on both devices.
TEST_F(LocalRelayHistoryRoadTest, AVscodeChatAskedForIsUploadedAndReadOnBothDevices)
{
    // The studio's own upload would answer for chats it does not list: this one is driven
    // here, with the chat the studio lists.
    host->hostSession()->disable();
    Json chats = Json::array({Json{{"id", "chat-1"}, {"project_id", "vscode-1"}, {"directory", "/w"}, {"archived", false},
                                   {"name", "Отчёт"}, {"updated_at", 1700000001}}});
    VscodeHistorySync::Hooks hooks;
    hooks.call = std::bind(linkCall, QPointer<NetworkLink>(host.get()), std::placeholders::_1, std::placeholders::_2);
    const QString scope = host->base().toString() + QLatin1Char('|') + host->networkId() + QLatin1Char('|') + host->deviceId();
    hooks.historyScope = [scope] { return std::optional<QString>(scope); };
    hooks.chats = [&chats] { return &chats; };
    hooks.readThread = std::bind(giveThread, threadOf("chat-1", 46), std::placeholders::_1);
    hooks.claimOwner = &nothing;
    hooks.changed = [] {};
    hooks.refreshCatalogue = &nothing;
    QDateTime now = QDateTime::currentDateTimeUtc();
    hooks.clock = [&now] { return now; };
    VscodeHistorySync upload(std::move(hooks));
    const auto pass = [&] {
        runSync(upload.tick(), 60000);
        now = now.addSecs(3);
    };
    pass();   // the catalogue

    const std::shared_ptr<VscodeHistorySource> onConsole = runSync(console->vscodeHistory(chats[0], host->deviceId()), 30000);
    ASSERT_TRUE(onConsole && onConsole->load);
    EXPECT_EQ(runSync(onConsole->summary(), 30000)["history_state"], "not_loaded");
    runSync(onConsole->load(false), 30000);
    EXPECT_EQ(runSync(onConsole->summary(), 30000)["history_state"], "queued");
    pass();   // the upload the relay asked for

    const std::shared_ptr<VscodeHistorySource> onStudio = runSync(host->vscodeHistory(chats[0]), 30000);
    for (const std::shared_ptr<VscodeHistorySource> &source : {onConsole, onStudio}) {
        const Json summary = runSync(source->summary(), 30000);
        EXPECT_EQ(summary["history_state"], "ready") << summary.dump();
        EXPECT_EQ(summary["archive_total"], 46);
        ConversationScrollback pager([source] { return std::optional<QString>(source->key); }, source->page);
        pager.observe(source->key, summary);
        ASSERT_TRUE(spinUntil([&] { return pager.anchored() && !pager.loading(); }, 30000));
        EXPECT_TRUE(pager.failureText().isEmpty()) << pager.failureText().toStdString();
        EXPECT_EQ(pager.firstSequence(), 7);
        EXPECT_EQ(pager.messages().back()["text"], "Ответ 45") << pager.messages().back().dump();
    }
    EXPECT_EQ(onConsole->key.section(QLatin1Char('|'), -1), onStudio->key.section(QLatin1Char('|'), -1))
        << "both read the same conversation";
}

// The console names the network as its "Название сети" dialog does; the studio's and the
// console's own device lists read that name, also after the relay was stopped and started.
TEST_F(LocalRelayHistoryRoadTest, TheNetworksNewNameReachesBothDevicesAndOutlivesARestart)
{
    runSync(linkCall(console.get(), QStringLiteral("/api/network/profile"), Json{{"name", "Дом и работа"}}), 30000);
    for (int life = 0; life < 2; ++life) {
        SCOPED_TRACE(life);
        for (NetworkLink *link : {host.get(), console.get()}) {
            runSync(LinkDevices::of(link)->refresh(), 30000);
            EXPECT_EQ(LinkDevices::of(link)->networkProfile().value("name", Json()), "Дом и работа")
                << LinkDevices::of(link)->networkProfile().dump();
        }
        services->stop();
        runSync(services->start(endpoint), 60000);
    }
}
