/*
 * Runs a real PhoneControls against the console fixture while its outside services are small local
 * replacements. A test may first change the timing or write profile files, then calls startScreen,
 * or make and start separately when it has to act in between. After that it drives the screen with
 * poll and settle and reads the counters the services raise. The services point back into the
 * fixture, so the teardown ends the screen while the fixture is still whole.
 */
#pragma once

#include "consolefixture.h"

#include "console/phonecontrols.h"
#include "usage/usageaccounting.h"

#include <QFile>
#include <QTemporaryFile>

namespace tessary::test {

// The console's conversation screen over the console fixture, with its usage ledger, a
// read-aloud stop that only counts, and a file chooser that hands out small files. Its
// poll timer is left off: each test polls when it wants to.
class PhoneFixture : public ConsoleFixture
{
protected:
    void SetUp() override
    {
        ConsoleFixture::SetUp();
        // One hour in milliseconds, far longer than a test runs, so the timer never fires by
        // itself.
        timing.pollMs = 3600000;
        timing.modelRoundMs = 10;
        timing.openStepMs = 10;
        timing.openLimitMs = 3000;
        timing.commandWaitMs = 300;
    }
    void TearDown() override
    {
        // Some tests never make a screen, so there may be nothing to end.
        if (controls)
            controls->dispose();
        controls.reset();
        // Lets the event loop run what the ended screen left queued.
        spin(20);
    }

    PhoneControls::Services services()
    {
        PhoneControls::Services made;
        made.acquireUsage = [this]() -> QObject * { return UsageAccounting::acquire(link.get()); };
        made.releaseUsage = [](QObject *ledger) { static_cast<UsageAccounting *>(ledger)->release(); };
        made.stopSpeech = [this]() -> QCoro::Task<> { return countSpeechStop(this); };
        made.chooseFile = [this]() { return chooseFile(this); };
        return made;
    }

    void make()
    {
        controls = std::make_unique<PhoneControls>(link.get(), services());
        controls->setTiming(timing);
    }
    // Made and started; the first poll has run.
    void startScreen()
    {
        make();
        controls->start();
        settle();
    }
    // A failed assertion here leaves only this function; the calling test goes on.
    void settle() { ASSERT_TRUE(spinUntil([&] { return !controls->refreshing(); }, 20000)); }
    void poll() { runSync(controls->refresh()); }

    // Bodies posted to command paths (with "_path"), selections and stops.
    std::vector<Json> commandsTo(const QString &path) const
    {
        std::vector<Json> found;
        for (const Json &command : console.commands) {
            if (command.value("_path", std::string()) == toStd(path))
                found.push_back(command);
        }
        return found;
    }

    void writeProfileFile(const QString &name, const QByteArray &bytes) const
    {
        QFile file(profile() + QLatin1Char('/') + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    QByteArray readProfileFile(const QString &name) const
    {
        QFile file(profile() + QLatin1Char('/') + name);
        // A file that cannot be opened reads as empty, so a missing one fails a comparison with
        // real content.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Takes the fixture as a parameter, which the coroutine frame keeps, so it does not depend on
    // the lambda that called it.
    static QCoro::Task<> countSpeechStop(PhoneFixture *fixture)
    {
        ++fixture->speechStops;
        co_return;
    }
    static QCoro::Task<std::optional<QVariantMap>> chooseFile(PhoneFixture *fixture)
    {
        ++fixture->chooserOpened;
        // The counter makes every chosen file differ in name and content: the first is файл-1.txt
        // and holds "содержимое 1".
        const QString name = QStringLiteral("файл-%1.txt").arg(fixture->chooserOpened);
        const QString path = fixture->temp.path() + QLatin1Char('/') + name;
        QFile file(path);
        if (file.open(QIODevice::WriteOnly))
            file.write("содержимое " + QByteArray::number(fixture->chooserOpened));
        QVariantMap chosen;
        chosen.insert(QStringLiteral("path"), path);
        chosen.insert(QStringLiteral("name"), name);
        co_return chosen;
    }

    PhoneControls::Timing timing;
    std::unique_ptr<PhoneControls> controls;
    int speechStops = 0;
    int chooserOpened = 0;
};

} // namespace tessary::test
