#include "signinfixture.h"
#include "exposurewatch.h"

#include "common/statefile.h"
#include "security/linuxsecurityingress.h"
#include "security/sessionrecovery.h"

#include <QFile>
#include <sys/stat.h>

using namespace tessary;
using namespace tessary::test;

namespace {

// Notes the path of every relay call on the way through.
struct RecordingCall
{
    SessionRecovery::RelayCall inner;
    std::vector<QString> paths;

    // The arguments are taken by value because the coroutine may suspend in the inner call, when a
    // caller's temporaries could already be gone. The path is noted first, so a call whose reply
    // is lost still shows up.
    QCoro::Task<Json> call(QString path, std::optional<Json> body, QString token)
    {
        paths.push_back(path);
        co_return co_await inner(path, body, token);
    }
    SessionRecovery::RelayCall relayCall()
    {
        using namespace std::placeholders;
        // The bound function keeps a raw this, so the RecordingCall must outlive every call made
        // through it; as a fixture member it does.
        return std::bind(&RecordingCall::call, this, _1, _2, _3);
    }
};

class SessionRecoveryTest : public SigninFixture
{
protected:
    void SetUp() override
    {
        SigninFixture::SetUp();
        Json request = Json::object();
        request["op"] = "status";
        LinuxSecurityIngress ingress(broker.security);
        // The key comes from the broker itself, so the tests compare with what it really holds. If
        // it is empty, the fatal assertion below keeps the test body from running.
        brokerKey = jsonString(runSync(ingress.sessionCall(request)), "device_key");
        ASSERT_FALSE(brokerKey.isEmpty());
        calls.inner = SessionRecovery::sessionHttpCall(relay.base());
    }

    std::unique_ptr<SessionRecovery> recovery()
    {
        // The flag is bound by address, so a test can flip canChange after the object is built and
        // still be heard.
        return std::make_unique<SessionRecovery>(broker.profile, SessionRecovery::linuxSessionSigner(broker.security),
                                                 std::bind(&answerFlag, &canChange));
    }
    Json loginAs(const QString &device, bool trusted = true)
    {
        // Each call has auth issue another session, so two logins for the same device are still
        // two different logins.
        Json login = Json::object();
        login["token"] = toStd(auth.issueSession(device, trusted));
        login["device"] = Json::object();
        login["device"]["id"] = toStd(device);
        login["device"]["trusted"] = trusted;
        login["network_id"] = "net-1";
        login["username"] = "anna";
        return login;
    }
    Json adopt(SessionRecovery &recovery, const Json &login, QUrl base = {})
    {
        return runSync(recovery.adopt(base.isEmpty() ? relay.base() : base, login, calls.relayCall()));
    }
    QString adoptFailure(SessionRecovery &recovery, const Json &login, QUrl base = {})
    {
        return failureOf(recovery.adopt(base.isEmpty() ? relay.base() : base, login, calls.relayCall()));
    }
    QString file(const QString &name) const { return broker.profile + QLatin1Char('/') + name; }
    std::optional<Json> journal() const
    {
        // A file that can't be opened counts as no journal, so check the result before
        // dereferencing it.
        QFile handle(file(SessionRecovery::journalName()));
        if (!handle.open(QIODevice::ReadOnly))
            return std::nullopt;
        return parseJsonObject(handle.readAll());
    }
    // Counts what reached the relay during the whole test; clearing calls.paths doesn't reset it.
    int posts(const QString &path) const { return int(relay.requestsTo("POST", path).size()); }

    QString brokerKey;
    RecordingCall calls;
};

TEST_F(SessionRecoveryTest, RestoresTheBrokersDeviceAndRemembersTheCompletion)
{
    // The key is known as host-1 while the login names old-phone, and this mismatch is what calls
    // for a restore.
    auth.installationKeys["host-1"] = brokerKey;
    const Json login = loginAs(QStringLiteral("old-phone"));
    auto first = recovery();
    const Json restored = adopt(*first, login);
    EXPECT_EQ(restored["device"]["id"], "host-1");
    EXPECT_EQ(restored["identity_restored"], true);
    EXPECT_EQ(auth.restores, 1);
    EXPECT_FALSE(journal());
    const Json pointer = parseJsonObject(*StateFile::read(file(SessionRecovery::pointerName()), {}, StateFile::MiB));
    // The pointer must carry the token of the restored login, not the one that was passed in.
    EXPECT_EQ(pointer.dump(), Json::parse(QStringLiteral(R"({"base":"%1","token":"%2","device_id":"host-1","username":"anna"})")
                                              .arg(relay.base().toString(), jsonString(restored, "token"))
                                              .toStdString())
                                  .dump());
    // A second login from the same device can't resume, so the device id alone is not enough for a
    // match.
    EXPECT_TRUE(runSync(first->canResume(login)));
    EXPECT_FALSE(runSync(first->canResume(loginAs(QStringLiteral("old-phone")))));

    // The same login again goes the completion way: only "current" is asked.
    calls.paths.clear();
    // The recovery object is new, so it can know of the earlier completion only from the profile.
    const Json again = adopt(*recovery(), login);
    EXPECT_EQ(again["token"], restored["token"]);
    EXPECT_EQ(calls.paths, std::vector<QString>{QStringLiteral("/api/auth/installations/current")});
}

TEST_F(SessionRecoveryTest, LostRestoreReplyIsCollectedThroughResultAfterARestart)
{
    auth.installationKeys["host-1"] = brokerKey;
    // The relay carries out the restore and then loses the reply, so the client fails although the
    // work is done.
    auth.dropAfterActing(QStringLiteral("/api/auth/installations/restore"));
    const Json login = loginAs(QStringLiteral("old-phone"));
    EXPECT_FALSE(adoptFailure(*recovery(), login).isEmpty());
    ASSERT_TRUE(journal());
    EXPECT_EQ((*journal())["phase"], "sent");
    // The restarted program signs in again; the journal's own login continues.
    calls.paths.clear();
    const Json restored = adopt(*recovery(), loginAs(QStringLiteral("old-phone")));
    EXPECT_EQ(restored["device"]["id"], "host-1");
    const std::vector<QString> expected = {QStringLiteral("/api/auth/installations/result"),
                                           QStringLiteral("/api/auth/installations/ack")};
    EXPECT_EQ(calls.paths, expected);
    // This one post is from the first attempt; the second adopt must not repeat it.
    EXPECT_EQ(posts(QStringLiteral("/api/auth/installations/restore")), 1);
    EXPECT_EQ(auth.restores, 1);
    EXPECT_FALSE(journal());
}

TEST_F(SessionRecoveryTest, BindsAnUnboundKeyOnceEvenWhenItsReplyIsLost)
{
    // No key is registered for host-1 here, so the login's own device gets bound instead of
    // another one being restored.
    auth.dropAfterActing(QStringLiteral("/api/auth/installations/bind"));
    const Json login = loginAs(QStringLiteral("host-1"));
    EXPECT_FALSE(adoptFailure(*recovery(), login).isEmpty());
    EXPECT_EQ((*journal())["phase"], "sent");
    const Json bound = adopt(*recovery(), login);
    EXPECT_EQ(bound, login);
    EXPECT_EQ(posts(QStringLiteral("/api/auth/installations/bind")), 1);
    EXPECT_EQ(auth.installationKeys["host-1"], brokerKey);
    EXPECT_FALSE(journal());

    // Already bound to the broker's key: given back unchanged, no file written.
    QFile::remove(file(SessionRecovery::pointerName()));
    EXPECT_EQ(adopt(*recovery(), login), login);
    EXPECT_FALSE(journal());
    EXPECT_FALSE(QFile::exists(file(SessionRecovery::completionName())));
}

TEST_F(SessionRecoveryTest, RefusesBeforeWritingAnything)
{
    const Json login = loginAs(QStringLiteral("old-phone"));
    QUrl noSlash = relay.base();
    // Only the path differs from the relay's base, and that already counts as another account.
    noSlash.setPath(QStringLiteral("/tessary"));
    const QString otherAccount = QStringLiteral("Для другого аккаунта нужен отдельный профиль. Ключи не перенесены");
    EXPECT_EQ(adoptFailure(*recovery(), login, noSlash), otherAccount);
    Json foreign = login;
    foreign["network_id"] = "net-2";
    EXPECT_EQ(adoptFailure(*recovery(), foreign), otherAccount);

    canChange = false;
    EXPECT_EQ(adoptFailure(*recovery(), login), QStringLiteral("Сессия сохранена. Дождитесь завершения задачи"));
    canChange = true;
    // An empty object blocks just as a pending turn does, so a turn file that says nothing is not
    // taken as finished.
    for (const QByteArray &turn : {QByteArray(R"({"pending":true})"), QByteArray(R"({})")}) {
        StateFile::replace(file(QStringLiteral("node-turn.json")), turn, {});
        EXPECT_EQ(adoptFailure(*recovery(), login), QStringLiteral("Предыдущая задача требует проверки. Вход отложен"));
    }
    EXPECT_FALSE(journal());
    EXPECT_TRUE(relay.requests().empty());
}

TEST_F(SessionRecoveryTest, JournalOfAnotherBaseOrDamagedJournalBlocks)
{
    const Json login = loginAs(QStringLiteral("old-phone"));
    Json other = Json::object();
    other["base"] = "https://elsewhere.example/tessary/";
    StateFile::replace(file(SessionRecovery::journalName()), compactJsonBytes(other), {});
    EXPECT_EQ(adoptFailure(*recovery(), login), QStringLiteral("Предыдущий вход требует проверки в прежнем профиле"));
    // 65537 is one byte more than 64 KiB, and blanks alone are no JSON object either.
    StateFile::replace(file(SessionRecovery::journalName()), QByteArray(65537, ' '), {});
    EXPECT_EQ(adoptFailure(*recovery(), login), QStringLiteral("Журнал сессии повреждён"));
    QFile::remove(file(SessionRecovery::journalName()));
    // The link's target is never created, and the link needs the old journal removed first to take
    // its name.
    QFile::link(file(QStringLiteral("elsewhere.json")), file(SessionRecovery::journalName()));
    EXPECT_EQ(adoptFailure(*recovery(), login), QStringLiteral("Файл сессии требует проверки"));
    auto busy = recovery();
    // A QCoro task starts at once, so this adopt is already under way, though not awaited, when
    // the second is refused. It is awaited at the end so that it doesn't outlive the test body.
    auto first = busy->adopt(relay.base(), login, calls.relayCall());
    EXPECT_EQ(adoptFailure(*busy, login), QStringLiteral("Восстановление сессии уже выполняется"));
    EXPECT_FALSE(failureOf(std::move(first)).isEmpty());
}

TEST_F(SessionRecoveryTest, NoFileHoldsATokenWhileOthersMayReadIt)
{
    auth.installationKeys["host-1"] = brokerKey;
    {
        // The watch has to exist before adopt starts, since it is there to catch files that are
        // readable only for a moment.
        ExposureWatch watch(broker.profile, "tok-");
        adopt(*recovery(), loginAs(QStringLiteral("old-phone")));
        EXPECT_TRUE(watch.exposed().empty()) << watch.first().toStdString();
    }
    for (const QString &name : {SessionRecovery::pointerName(), SessionRecovery::completionName()}) {
        struct stat info {};
        // lstat looks at the entry itself, so a link to a private file would not pass. The mask
        // drops the file type and leaves the permission bits, which must be read and write for the
        // owner alone.
        ASSERT_EQ(::lstat(QFile::encodeName(file(name)).constData(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u) << name.toStdString();
    }
}

} // namespace
