#pragma once

// A desktop that dictates: the sound server's stand-ins, the speech service's stand-in on
// 127.0.0.1 with its token file, and a stand-in relay whose account lists hosts whose views
// say whether they recognise speech.
#include "asr-standin/asrstandin.h"
#include "agent/tessarycontroller.h"
#include "relay-standin/authstandin.h"
#include "relay-standin/consolestandin.h"
#include "relay-standin/pairingstandin.h"
#include "relay-standin/relaystandin.h"
#include "relay/networklink.h"
#include "runsync.h"
#include "soundstandin.h"
#include "voice/desktoprecorder.h"
#include "voice/desktopvoiceservice.h"

#include <QDir>
#include <gtest/gtest.h>
#include <memory>

namespace tessary::test {

class DictationFixture : public testing::Test
{
protected:
    DictationFixture()
        : auth(relay)
        , pairing(relay, auth)
        , console(relay, auth)
    {
        sound.set("SOUND_STANDIN_PAREC", "stream");
        asr.start();
        asr.setConfig(Json::parse(R"({"token":"asr-secret"})"));
        relay.start();
        QDir().mkpath(sound.dir.file("control"));
        controller = std::make_unique<TessaryController>(sound.dir.file("control"));
        link = std::make_unique<NetworkLink>(controller.get(), relay.base(), true);
        link->setSession(auth.issueSession(QStringLiteral("pc-1")), QStringLiteral("pc-1"), QStringLiteral("net-1"),
                         QStringLiteral("anna"), true);
        link->setDictationTiming(std::chrono::milliseconds(50), std::chrono::milliseconds(3000));
        auto *recorder = new DesktopRecorder;
        DesktopRecorder::Timing timing;
        timing.endWait = std::chrono::milliseconds(1500);
        recorder->setTiming(timing);
        service = std::make_unique<DesktopVoiceService>(recorder, link.get());
        service->setViewLimit(std::chrono::milliseconds(1500));
    }

    // Recognition on this computer: the token file names the stand-in's token.
    void useLocalRecogniser(const QByteArray &base = {})
    {
        sound.dir.write(QStringLiteral("asr-token"), "\n asr-secret \n");
        sound.set("TESSARY_ASR_TOKEN_FILE", sound.dir.file(QStringLiteral("asr-token")).toUtf8());
        sound.set("TESSARY_ASR_URL", base.isEmpty() ? asr.base().toString().toUtf8() : base);
    }
    // A host of the account, and what its view says.
    void host(const char *id, const char *name, const Json &view)
    {
        Json device = PairingStandin::record(id, true);
        device["kind"] = "host";
        if (name)
            device["name"] = name;
        else
            device.erase("name");
        pairing.devices.push_back(device);
        Json shown = view;
        shown["host_id"] = id;
        console.hosts[QString::fromLatin1(id)] = shown;
    }
    // Records until the capture holds a second of sound.
    void record()
    {
        runSync(service->start());
        ASSERT_TRUE(spinUntil([&] { return service->recorder()->state()["seconds"].get<int>() >= 1; }, 10000));
    }
    QByteArray recordedWave() const
    {
        QFile file(service->recorder()->folder() + QStringLiteral("/recording.wav"));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    SoundStandin sound;
    AsrStandin asr;
    RelayStandin relay;
    AuthStandin auth;
    PairingStandin pairing;
    ConsoleStandin console;
    std::unique_ptr<TessaryController> controller;
    std::unique_ptr<NetworkLink> link;
    std::unique_ptr<DesktopVoiceService> service;
};

} // namespace tessary::test
