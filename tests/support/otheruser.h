#pragma once

// Another user of this computer against this computer's relay: "relay-attacker" started
// under the user id of "nobody". The relay tells users apart by the kernel's table of
// loopback connections, so the load is another user's as the relay sees it, not a
// simulation.
#include "common/json.h"
#include "endwithtest.h"
#include "runsync.h"

#include <QProcess>
#include <functional>
#include <grp.h>
#include <unistd.h>

namespace tessary::test {

inline const QString kRelayAttacker = QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/support/relay-attacker/relay-attacker");

// Only root may start a program as another user; elsewhere `possible()` is false.
class OtherUser
{
public:
    static constexpr uid_t kUid = 65534;
    static bool possible() { return ::geteuid() == 0; }

    // `uid`: which other user (any user id, listed in the system or not: the relay tells
    // users apart by the id alone). `asRoot`: what the started program does first, still
    // as root (only what may run between fork and exec).
    explicit OtherUser(const QStringList &arguments, uid_t uid = kUid, std::function<void()> asRoot = {})
    {
        _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        _process.setChildProcessModifier([uid, asRoot = std::move(asRoot)] {
            if (asRoot)
                asRoot();
            ::setgroups(0, nullptr);
            if (::setgid(uid) != 0 || ::setuid(uid) != 0)
                ::_exit(70);
            // Changing the user clears the parent-death signal: asked again.
            endWithTest();
        });
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), QStringLiteral("/tmp"));
        env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
        _process.setProcessEnvironment(env);
        _process.start(kRelayAttacker, arguments);
    }
    ~OtherUser() { stop(); }

    // The next line it prints, as JSON (null when none comes in time).
    Json next(int timeoutMs = 60000)
    {
        spinUntil([&] {
            _said += _process.readAllStandardOutput();
            return _said.contains('\n') || _process.state() == QProcess::NotRunning;
        }, timeoutMs);
        _said += _process.readAllStandardOutput();
        const qsizetype end = _said.indexOf('\n');
        if (end < 0)
            return nullptr;
        const Json line = tryParseJson(_said.left(end));
        _said.remove(0, end + 1);
        return line;
    }
    // Ends the load; its last line.
    Json stop()
    {
        if (_process.state() == QProcess::NotRunning)
            return _said.contains('\n') ? next(0) : Json(nullptr);
        _process.closeWriteChannel();
        if (!_process.waitForFinished(15000))
            _process.kill();
        _process.waitForFinished(2000);
        _said += _process.readAllStandardOutput();
        const QList<QByteArray> lines = _said.trimmed().split('\n');
        _said.clear();
        return lines.isEmpty() ? Json(nullptr) : tryParseJson(lines.last());
    }
    bool running() const { return _process.state() == QProcess::Running; }

private:
    QProcess _process;
    QByteArray _said;
};

} // namespace tessary::test
