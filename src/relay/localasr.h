#pragma once

#include "relay/relayhttp.h"

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <QCoroTask>

namespace tessary {

// The speech-recognition service on this computer, a separate program reached over
// loopback HTTP with a bearer token: its base address ("TESSARY_ASR_URL", else
// "http://127.0.0.1:18741/"), its token (the trimmed text of the file named by
// "TESSARY_ASR_TOKEN_FILE"), and its two requests, "health" and "transcribe". Both the
// desktop's dictation and a host's intake of relay dictations use it.
class LocalAsr
{
public:
    static QUrl base();
    // Plain "http" on 127.0.0.1 or localhost, any port: the recording never leaves this
    // computer and the token never crosses a network.
    static bool isLocal(const QUrl &base);
    // Whether "TESSARY_ASR_TOKEN_FILE" is set (to anything, even empty).
    static bool tokenConfigured();
    // The token file's trimmed text; fails when the file cannot be read.
    static QString token();
    // `relative` resolved against the base by the URI reference rules: "/asr" loses its
    // last segment, "/asr/" keeps it.
    static QUrl address(const QString &relative);

    // GET "health" (with the token, as every request to the service): a 200 answer with
    // "ok" and "local" both true. Any failure is false.
    static QCoro::Task<bool> healthy();
    // POST "transcribe" of the file, streamed, as `type`; the answer as it came (status and
    // body, at most `largestAnswer` bytes). `answer` limits the wait for the answer's head.
    static QCoro::Task<HttpAnswer> transcribe(QString file, QByteArray type, QString token, Millis answer);

    // The media type of a recording, from its first bytes: WAVE, Ogg, FLAC, WebM, MPEG
    // audio or MP4; "audio/mp4" (a phone's usual recording) when nothing matches.
    static QByteArray audioType(const QString &file);

    static constexpr qint64 largestAnswer = 1024 * 1024;
};

} // namespace tessary
