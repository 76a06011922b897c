// The updates card over the update service on the stand-in relay: what each outcome of a
// check shows, downloading and installing with the person's clicks, refusals that leave
// nothing installed, installing held back while a task runs, and the updater's result read
// from disk, which an earlier attempt shows only until the person's own next action.

#include "failureof.h"
#include "updatefixture.h"

#include "studio/desktopupdatescard.h"

using namespace tessary;
using namespace tessary::test;

namespace {

// Drives a DesktopUpdatesCard through its own actions against a scripted relay, then checks the
// status text, the action button and what was started or left on disk. The base fixture supplies
// the relay, the controller and the temporary folders, and the card gets its service through a
// factory, so its requests go to that relay. A status can come from a click or from an updater
// result found through "active.json"; the last two tests deal with the second source and with
// which of the two wins. Replies have to be scripted before the click that fetches them.
class DesktopUpdatesCardTest : public UpdateFixture
{
protected:
    // The base runs first because the card is built on the controller that the fixture holds.
    void SetUp() override
    {
        UpdateFixture::SetUp();
        card = std::make_unique<DesktopUpdatesCard>(controller.get(), false);
        // The factory ignores the controller and flag it is handed and passes on only the parent.
        // Without a second argument makeService uses the fixture's own trust, which accepts
        // releases signed with the tests' key.
        card->setServiceFactory([this](TessaryController *, bool, QObject *parent) { return makeService(parent); });
    }
    // The card goes before the base is torn down, since it was given a raw pointer to the
    // fixture's controller.
    void TearDown() override
    {
        card.reset();
        UpdateFixture::TearDown();
    }

    // One click and its whole action.
    void click(void (DesktopUpdatesCard::*button)())
    {
        (card.get()->*button)();
        // An action may go on after the call returns, so its end is read from busy(). A timeout
        // here ends only click(), not the calling test, whose later expectations still run. An
        // action that is refused at once passes without waiting.
        ASSERT_TRUE(spinUntil([&] { return !card->busy(); }, 20000));
    }

    // An updater result as the updater leaves it, made current through "active.json".
    QString writeAttempt(const QString &name, const QByteArray &result)
    {
        // The result is written through temp's relative path, while "active.json" names it through
        // cache(). Both must lead to the same folder, or the card would look for a file that is
        // not there.
        const QString folder = cache() + QLatin1Char('/') + name;
        QDir().mkpath(folder);
        temp.write(QStringLiteral("data/desktop-updates/") + name + QStringLiteral("/result.json"), result);
        // Each call overwrites "active.json", so the attempt written last is the current one. It
        // is written after the result, so it never names a result that does not exist yet.
        Json active = Json::object();
        active["result"] = toStd(folder + QStringLiteral("/result.json"));
        temp.write(QStringLiteral("data/desktop-updates/active.json"), compactJsonBytes(active));
        return folder;
    }

    std::unique_ptr<DesktopUpdatesCard> card;
};

} // namespace

TEST_F(DesktopUpdatesCardTest, ACheckSaysWhatThereIs)
{
    EXPECT_EQ(DesktopUpdatesCard::title(), QStringLiteral("Обновления приложения"));
    // The cases below turn on this installed build, 133: a release of 133 is current, 134 is newer
    // and 132 is refused as incompatible.
    EXPECT_EQ(DesktopUpdatesCard::installedText(), QStringLiteral("Установлена 0.24.2+133 · linux"));
    EXPECT_EQ(card->status(), QStringLiteral("Проверка обновлений не выполнялась"));
    struct Case
    {
        const char *name;
        std::function<void()> serve;
        QString status;
        bool action;
    };
    // The redirect points at a loopback port, so the case stays on this computer even if the
    // redirect were followed.
    StandinReply moved = StandinReply::text(302, "");
    moved.headers.append(qMakePair(QByteArray("Location"), QByteArray("https://127.0.0.1:1/")));
    const std::vector<Case> cases = {
        {"nothing published",
         [&] { relay.override("GET", QStringLiteral("/api/desktop-updates/linux/host/latest.json"), StandinReply::error(404, "нет"), 1); },
         QStringLiteral("Для этой платформы пока нет опубликованного обновления."), false},
        {"this build", [&] { serveRelease(release(133)); }, QStringLiteral("Установлена актуальная версия."), false},
        {"a newer build", [&] { serveRelease(release(134)); }, QStringLiteral("Доступна версия 0.25.0+134"), true},
        {"a redirect",
         [&] { relay.override("GET", QStringLiteral("/api/desktop-updates/linux/host/latest.json"), moved, 1); },
         QStringLiteral("Не удалось обновить: Сервер обновлений недоступен"), false},
        {"build 132", [&] { serveRelease(release(132)); }, QStringLiteral("Обновление несовместимо или срок публикации истёк"), false},
    };
    // One card goes through all the cases, so each check must also clear what the one before it
    // showed: build 134 turns the action on, and the redirect after it has to turn it off again.
    for (const Case &c : cases) {
        c.serve();
        click(&DesktopUpdatesCard::check);
        EXPECT_EQ(card->status(), c.status) << c.name;
        EXPECT_EQ(card->showAction(), c.action) << c.name;
    }
}

// A build without the release key could verify nothing it got: the card says so from the
// start, and neither the card nor the service asks the endpoint, which here has a release
// signed with the tests' key ready. A key of the wrong size or no number counts as none.
TEST_F(DesktopUpdatesCardTest, ABuildWithoutAReleaseKeyAsksForNoUpdate)
{
    serveRelease(release(134));
    const QString manifest = QStringLiteral("/api/desktop-updates/linux/host/latest.json");
    const QString refused = QStringLiteral("Эта сборка не принимает обновления.");
    struct Case
    {
        const char *name;
        QByteArray modulus;
    };
    // This is the modulus of a real key, so its length alone is the ground for refusing it.
    const QByteArray shortKey = SigningKey(2048).modulus();
    const std::vector<Case> cases = {
        {"no key", QByteArray()},
        {"not a number", QByteArray("0x") + SigningKey::shared().modulus()},
        {"a 2048-bit key", shortKey},
    };
    for (const Case &c : cases) {
        const UpdateTrust keyless{relay.base(), c.modulus};
        // A fresh card for each case, because the refusal has to show right after start(), before
        // any check has set a status.
        card = std::make_unique<DesktopUpdatesCard>(controller.get(), false);
        // The trust is captured by value: the card and its factory live on until the next
        // assignment, after this turn's keyless is gone.
        card->setServiceFactory([this, keyless](TessaryController *, bool, QObject *parent) {
            return makeService(parent, keyless);
        });
        card->start();
        EXPECT_EQ(card->status(), refused) << c.name;
        click(&DesktopUpdatesCard::check);
        EXPECT_EQ(card->status(), refused) << c.name;
        EXPECT_FALSE(card->showAction()) << c.name;

        // The service is also asked directly, so the refusal does not rest on the card holding
        // back its button. It has no parent here, so the unique_ptr is its only owner.
        std::unique_ptr<DesktopUpdateService> service(makeService(nullptr, keyless));
        EXPECT_FALSE(service->acceptsUpdates()) << c.name;
        EXPECT_EQ(failureOf(service->check()), refused) << c.name;
        // Checked after both the card and the service have tried, so a request from either would
        // show.
        EXPECT_TRUE(relay.requestsTo("GET", manifest).empty()) << c.name;
    }
    // The same card with the key asks, and finds the release.
    card = std::make_unique<DesktopUpdatesCard>(controller.get(), false);
    card->setServiceFactory([this](TessaryController *, bool, QObject *parent) { return makeService(parent); });
    card->start();
    EXPECT_EQ(card->status(), QStringLiteral("Проверка обновлений не выполнялась"));
    click(&DesktopUpdatesCard::check);
    EXPECT_EQ(card->status(), QStringLiteral("Доступна версия 0.25.0+134"));
    // The relay's record runs through the whole test, so a count of one covers the keyless cases
    // as well: they added nothing, and this check fetched the manifest once.
    EXPECT_EQ(relay.requestsTo("GET", manifest).size(), 1u);
}

// The acceptance of the whole road: only a release signed with the release key, from the
// endpoint, with safe files and the archive it names, reaches the updater.
TEST_F(DesktopUpdatesCardTest, OnlyAVerifiedReleaseIsEverInstalled)
{
    const QByteArray good = compactJsonBytes(release());
    QByteArray altered = signedManifest(good);
    {
        Json manifest = parseJsonObject(altered);
        QByteArray payload = good;
        // The version becomes "7.25.0": the payload keeps its length and is still valid JSON, and
        // the rest of the manifest is untouched, so it is the signature that no longer fits.
        payload[payload.indexOf("0.25.0")] = '7';
        manifest["payload"] = payload.toBase64().toStdString();
        altered = compactJsonBytes(manifest);
    }
    Json otherOrigin = release();
    // The other host name reaches the same computer, yet it counts as another origin. This release
    // and the dotted one are signed after the change, so their signatures hold and the refusal
    // must come from a later check.
    otherOrigin["url"] = toStd(QString(artifactUrl(sha(archive))).replace("127.0.0.1", "localhost"));
    Json dotted = release();
    // "lib/.." cancels out, and the remaining "../../bin/sh" climbs two folders above the one the
    // files belong in.
    dotted["files"]["lib/../../../bin/sh"] = Json::object({{"size", 1}, {"sha256", toStd(sha("x"))}});
    QByteArray otherArchive = archive;
    // Only the first byte is replaced, so the length still matches the release and the digest has
    // to reveal the change.
    otherArchive[0] = 'Q';
    struct Case
    {
        const char *name;
        QByteArray manifest;
        QByteArray served;
        QString status;
    };
    // The good release comes last: its attempt folder, its cached archive and the recorded start
    // would otherwise still be there when a refused case expects none.
    const std::vector<Case> cases = {
        {"one altered byte", altered, archive, QStringLiteral("Подпись обновления не подтверждена")},
        {"a wrong origin", signedManifest(compactJsonBytes(otherOrigin)), archive,
         QStringLiteral("Обновление несовместимо или срок публикации истёк")},
        {"a path with ..", signedManifest(compactJsonBytes(dotted)), archive, QStringLiteral("Небезопасный состав обновления")},
        {"an archive whose SHA-256 differs", signedManifest(good), otherArchive, QStringLiteral("Файл обновления повреждён")},
        {"signed with the release key", signedManifest(good), archive,
         QStringLiteral("Обновление запущено отдельно. Дождётся завершения задания; приложение перезапустится.")},
    };
    for (const Case &c : cases) {
        serveManifest(c.manifest);
        // Altered bytes too are served under the good archive's digest, so the download succeeds
        // and the refusal must come from the content.
        serveArchive(c.served, sha(archive));
        click(&DesktopUpdatesCard::check);
        // Every button the card offers, as often as it offers one.
        for (int step = 0; step < 2 && card->showAction() && card->actionEnabled(); ++step)
            click(&DesktopUpdatesCard::act);
        EXPECT_EQ(card->status(), c.status) << c.name;
        // The expected status decides whether this case installs. The started unit, the attempt
        // folder and the cached archive must then all agree with it, so a refusal that left any of
        // them behind would fail.
        const bool installed = c.status.startsWith(QStringLiteral("Обновление запущено"));
        EXPECT_EQ(!systemdRunArguments().isEmpty(), installed) << c.name;
        EXPECT_EQ(attempts().size(), installed ? 1 : 0) << c.name;
        EXPECT_EQ(QFile::exists(cache() + QLatin1Char('/') + sha(archive) + QStringLiteral(".zip")), installed) << c.name;
    }
}

TEST_F(DesktopUpdatesCardTest, DownloadShowsItsProgressAndInstallingWaitsForTheTask)
{
    serveRelease(release());
    serveArchive(archive, sha(archive));
    QStringList seen;
    // The statuses are collected as they change, because the progress text is already replaced by
    // the time click() returns. Repeats in a row are kept once.
    QObject::connect(card.get(), &DesktopUpdatesCard::changed, [&] {
        if (seen.isEmpty() || seen.last() != card->status())
            seen << card->status();
    });
    click(&DesktopUpdatesCard::check);
    EXPECT_EQ(card->actionLabel(), QStringLiteral("Скачать обновление"));
    click(&DesktopUpdatesCard::act);
    EXPECT_TRUE(seen.contains(QStringLiteral("Загрузка 100%"))) << seen.join(" | ").toStdString();
    EXPECT_EQ(card->status(), QStringLiteral("Пакет проверен. Можно установить."));
    EXPECT_EQ(card->actionLabel(), QStringLiteral("Установить и перезапустить"));

    controller->busy = true;
    controller->notifyListeners();
    EXPECT_TRUE(card->showTaskNote());
    EXPECT_FALSE(card->actionEnabled());
    // act() is called directly, past the disabled button, so the card itself must refuse to
    // install during a task.
    card->act();
    EXPECT_TRUE(systemdRunArguments().isEmpty());
    controller->busy = false;
    // The task is no longer busy, so the unknown outcome alone has to hold the installation back.
    controller->uncertain = true;
    EXPECT_FALSE(card->actionEnabled()) << "the last task's result is not yet known";
    controller->uncertain = false;
    controller->notifyListeners();
    EXPECT_TRUE(card->actionEnabled());
    click(&DesktopUpdatesCard::act);
    EXPECT_FALSE(systemdRunArguments().isEmpty());

    // A new check forgets the release and the archive.
    relay.override("GET", QStringLiteral("/api/desktop-updates/linux/host/latest.json"), StandinReply::error(404, "нет"), 1);
    click(&DesktopUpdatesCard::check);
    EXPECT_FALSE(card->showAction());
    // Checked apart from the button, which is hidden as soon as there is no release, even if an
    // archive were still held.
    EXPECT_FALSE(card->holdsArchive());
}

TEST_F(DesktopUpdatesCardTest, TheUpdatersResultIsReadFromDisk)
{
    // Written before start(), so the card must pick up the result of an attempt made before it
    // existed.
    writeAttempt(QStringLiteral("install-1"), R"({"state":"failed_before_stop","detail":"x"})");
    card->start();
    EXPECT_EQ(card->status(), QStringLiteral("Обновление не установлено. Прежняя программа сохранена."));
    struct Case
    {
        QByteArray result;
        QString status;
    };
    // The order matters. An unknown state and a text that is not JSON leave the status as it was,
    // so the second and third rows expect the text that the first one set.
    const std::vector<Case> cases = {
        {R"({"state":"verified_after_updater_exit"})", QStringLiteral("Обновление установлено, соединение после перезапуска проверено.")},
        {R"({"state":"a_state_of_a_newer_updater"})", QStringLiteral("Обновление установлено, соединение после перезапуска проверено.")},
        {"not json", QStringLiteral("Обновление установлено, соединение после перезапуска проверено.")},
        {R"({"state":"rolled_back"})", QStringLiteral("Обновление не прошло проверку. Восстановлена предыдущая программа.")},
        {R"({"state":"requires_review"})", QStringLiteral("Установка требует проверки. Автоматический повтор не выполнен.")},
        {R"({"state":"installed_window_alive"})", QStringLiteral("Новая программа запущена. Проверьте подключение к вашей сети.")},
    };
    for (const Case &c : cases) {
        writeAttempt(QStringLiteral("install-1"), c.result);
        card->pollResult();
        EXPECT_EQ(card->status(), c.status) << c.result.toStdString();
    }
    // The 3-second timer does the same by itself.
    card->setPollInterval(20);
    // The card is replaced so that the short interval is already set when start() is called.
    card->dispose();
    card = std::make_unique<DesktopUpdatesCard>(controller.get(), false);
    card->setServiceFactory([this](TessaryController *, bool, QObject *parent) { return makeService(parent); });
    card->setPollInterval(20);
    card->start();
    // Written after start(), when the file still held the last case's state. Nothing calls
    // pollResult() here, so only the timer can bring the new text; at 20 ms it has about 100 turns
    // within the 2 seconds.
    writeAttempt(QStringLiteral("install-1"), R"({"state":"waiting_for_current_turn"})");
    EXPECT_TRUE(spinUntil([&] { return card->status() == QStringLiteral("Обновление ждёт завершения текущего задания."); }, 2000));
}

// The mend: an earlier attempt's result no longer covers what the person's own action showed;
// the attempt the person starts is followed again.
TEST_F(DesktopUpdatesCardTest, AnEarlierAttemptsResultNeverCoversThePersonsOwnAction)
{
    writeAttempt(QStringLiteral("install-1"), R"({"state":"waiting_for_current_turn"})");
    card->start();
    EXPECT_EQ(card->status(), QStringLiteral("Обновление ждёт завершения текущего задания."));

    serveRelease(release());
    click(&DesktopUpdatesCard::check);
    EXPECT_EQ(card->status(), QStringLiteral("Доступна версия 0.25.0+134"));
    // "active.json" still names the waiting attempt, so a poll that simply showed the current
    // result would bring the old text back over the release just found.
    card->pollResult();
    EXPECT_EQ(card->status(), QStringLiteral("Доступна версия 0.25.0+134"));
    // Not even when that attempt moves on.
    writeAttempt(QStringLiteral("install-1"), R"({"state":"rolled_back"})");
    card->pollResult();
    EXPECT_EQ(card->status(), QStringLiteral("Доступна версия 0.25.0+134"));

    serveArchive(archive, sha(archive));
    click(&DesktopUpdatesCard::act);
    EXPECT_EQ(card->status(), QStringLiteral("Пакет проверен. Можно установить."));
    // The same must hold after the download, the person's second action.
    card->pollResult();
    EXPECT_EQ(card->status(), QStringLiteral("Пакет проверен. Можно установить."));

    click(&DesktopUpdatesCard::act);
    QStringList made = attempts();
    // The new attempt's folder name is chosen during the installation, so the test finds it as the
    // one left over besides "install-1".
    made.removeAll(QStringLiteral("install-1"));
    ASSERT_EQ(made.size(), 1);
    // The updater of the person's own attempt reports: that is shown.
    const QString own = made.first();
    // Only the result is written and "active.json" is left alone, unlike in writeAttempt(): the
    // installation itself must have made the card follow this folder.
    temp.write(QStringLiteral("data/desktop-updates/") + own + QStringLiteral("/result.json"),
               R"({"state":"installed_window_alive"})");
    card->pollResult();
    EXPECT_EQ(card->status(), QStringLiteral("Новая программа запущена. Проверьте подключение к вашей сети."));
}
