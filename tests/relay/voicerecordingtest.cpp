// The voice format: what a recorder's WAV file becomes, and what is accepted on the wire.
#include "failureof.h"
#include "relay/voicerecording.h"

#include <QtEndian>
#include <gtest/gtest.h>

// Texts read in failure messages as text.
inline void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}

using namespace tessary;
using namespace tessary::test;

namespace {

// The bytes come out low byte first whatever the host's own order, so 16000 (0x3E80) becomes 80
// 3E.
QByteArray le16(quint16 value)
{
    QByteArray bytes(2, '\0');
    qToLittleEndian(value, bytes.data());
    return bytes;
}

QByteArray le32(quint32 value)
{
    QByteArray bytes(4, '\0');
    qToLittleEndian(value, bytes.data());
    return bytes;
}

// The size field counts the body alone, neither the eight header bytes nor the zero that brings an
// odd body to an even length. A body of "abc" is written with size 3 but takes four bytes, so the
// next chunk still starts at an even offset.
QByteArray chunk(const QByteArray &id, const QByteArray &body)
{
    QByteArray bytes = id + le32(quint32(body.size())) + body;
    if (body.size() % 2)
        bytes.append('\0');
    return bytes;
}

// The byte rate and the frame size are worked out from the arguments, so a case that changes one
// argument still gives a consistent format. The defaults give 16000 * 1 * 16 / 8 = 32000 bytes a
// second and 2 bytes a frame, in a body of 16 bytes.
QByteArray format(quint16 channels = 1, quint32 rate = 16000, quint16 bits = 16, quint16 kind = 1)
{
    return le16(kind) + le16(channels) + le32(rate) + le32(rate * channels * bits / 8) + le16(channels * bits / 8)
        + le16(bits);
}

// The values wrap at 65536 and, as 37 is odd, repeat only after 65536 samples, so audio cut or
// copied from a slightly wrong place does not compare equal.
QByteArray samples(int count)
{
    QByteArray pcm;
    pcm.reserve(count * 2);
    for (int index = 0; index < count; ++index)
        pcm.append(le16(quint16(index * 37)));
    return pcm;
}

// The outer size covers "WAVE" and the chunks, hence the 4, but not "RIFF" or the size field
// itself.
QByteArray wave(const QByteArray &chunks)
{
    return "RIFF" + le32(quint32(chunks.size() + 4)) + "WAVE" + chunks;
}

} // namespace

TEST(VoiceRecording, ARecordingWithMetadataAndNinetySecondsBecomesSixtySecondsExactly)
{
    const QByteArray pcm = samples(16000 * 90);
    const QByteArray recorded = wave(chunk("LIST", "INFOISFT\x05\0\0\0rec\0\0") + chunk("fmt ", format())
                                     + chunk("fact", le32(1)) + chunk("data", pcm));
    const QByteArray canonical = canonicalVoiceRecording(recorded);
    // Sixty seconds are 60 * 16000 * 2 = 1920000 bytes after a 44-byte header; the last thirty
    // seconds and the LIST and fact chunks are dropped.
    ASSERT_EQ(canonical.size(), 1920044);
    EXPECT_EQ(canonical.left(4), "RIFF");
    EXPECT_EQ(qFromLittleEndian<quint32>(canonical.constData() + 4), 1920036u);
    EXPECT_EQ(canonical.mid(8, 8), "WAVEfmt ");
    EXPECT_EQ(canonical.mid(16, 20), le32(16) + le16(1) + le16(1) + le32(16000) + le32(32000) + le16(2) + le16(16));
    EXPECT_EQ(canonical.mid(36, 4), "data");
    EXPECT_EQ(qFromLittleEndian<quint32>(canonical.constData() + 40), 1920000u);
    EXPECT_EQ(canonical.mid(44), pcm.left(1920000));
    EXPECT_EQ(failureOf([&] { validateVoiceWav(canonical); }), QString());

    // The format body here is 18 bytes long, yet the result is 44 + 2 bytes: the two extra bytes
    // are not carried into the canonical header.
    const QByteArray shortOne = canonicalVoiceRecording(wave(chunk("fmt ", format(1, 16000, 16) + "xx") + chunk("data", samples(1))));
    EXPECT_EQ(shortOne.size(), 46) << "one sample, and a longer format chunk is fine";
}

TEST(VoiceRecording, RecordingsOfAnotherKindAreRefusedWithTheirCodes)
{
    const QByteArray good = chunk("fmt ", format()) + chunk("data", samples(10));
    // The code depends on what is wrong and not only on the chunk it is in: a JUNK chunk is passed
    // over and the missing data reported, while a cue chunk is refused itself. In "chunk past the
    // end" the size claims 100 bytes where 20 follow.
    const struct
    {
        const char *name;
        QByteArray bytes;
        const char *code;
    } cases[] = {
        {"too short", QByteArray("RIFF"), "invalid_recording"},
        {"not a wave", "RIFX" + wave(good).mid(4), "invalid_recording"},
        {"stereo", wave(chunk("fmt ", format(2)) + chunk("data", samples(10))), "recording_pcm_required"},
        {"44.1 kHz", wave(chunk("fmt ", format(1, 44100)) + chunk("data", samples(10))), "recording_pcm_required"},
        {"8 bit", wave(chunk("fmt ", format(1, 16000, 8)) + chunk("data", samples(10))), "recording_pcm_required"},
        {"float", wave(chunk("fmt ", format(1, 16000, 16, 3)) + chunk("data", samples(10))), "recording_pcm_required"},
        {"short format", wave(chunk("fmt ", format().left(14)) + chunk("data", samples(10))), "recording_pcm_required"},
        {"two formats", wave(chunk("fmt ", format()) + good), "recording_pcm_required"},
        {"two data", wave(good + chunk("data", samples(2))), "invalid_recording_data"},
        {"odd data", wave(chunk("fmt ", format()) + chunk("data", "abc")), "invalid_recording_data"},
        {"cue points", wave(chunk("cue ", le32(0)) + good), "unsupported_recording_chunk"},
        {"stray bytes", wave(good + "abc"), "recording_incomplete"},
        {"no data", wave(chunk("fmt ", format()) + chunk("JUNK", QByteArray(16, 0))), "recording_incomplete"},
        {"chunk past the end", wave(chunk("fmt ", format()) + "data" + le32(100) + samples(10)), "invalid_recording_chunk"},
        {"not ascii", wave(QByteArray("d\xe1ta") + le32(2) + "ab" + chunk("fmt ", format())), "invalid_recording_chunk"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(failureOf([&] { canonicalVoiceRecording(c.bytes); }), QString::fromUtf8(c.code)) << c.name;
}

TEST(VoiceRecording, TheWireFormatIsExactlyTheCanonicalHeader)
{
    const QByteArray canonical = canonicalVoiceRecording(wave(chunk("fmt ", format()) + chunk("data", samples(100))));
    // The 200 bytes of audio already there put this past the longest recording, 1920244 bytes
    // against 1920044.
    EXPECT_EQ(failureOf([&] { validateVoiceWav(canonical + samples(16000 * 60)); }), QStringLiteral("voice_size_denied"));
    // One byte short of the smallest recording, a header and one sample.
    EXPECT_EQ(failureOf([&] { validateVoiceWav(canonical.left(45)); }), QStringLiteral("voice_size_denied"));
    QByteArray stereo = canonical;
    // Byte 22 is the low byte of the channel count: 12 bytes of RIFF header, 8 of chunk header and
    // 2 of format kind come before it.
    stereo[22] = 2;
    EXPECT_EQ(failureOf([&] { validateVoiceWav(stereo); }), QStringLiteral("voice_pcm_required"));
    QByteArray wrongLength = canonical;
    // The data size now says 202 while 200 bytes follow; the total length is still within bounds,
    // so the code is that of the header.
    wrongLength[40] = char(wrongLength[40] + 2);
    EXPECT_EQ(failureOf([&] { validateVoiceWav(wrongLength); }), QStringLiteral("voice_pcm_required"));
    EXPECT_EQ(failureOf([&] { validateVoiceWav(canonical + "x"); }), QStringLiteral("voice_pcm_required"));
}
