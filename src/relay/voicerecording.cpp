/*
 * Checks voice recordings and rebuilds them into one fixed WAV layout. `canonicalVoiceRecording`
 * walks the chunks of an input file, keeps the samples, puts them under `canonicalHeader` and
 * passes the result through `validateVoiceWav`. The validator compares against the same header
 * builder, so the two agree on the format. Each refusal is a FormatFailure carrying a short code.
 */
#include "relay/voicerecording.h"

#include "common/failurekinds.h"

#include <QtEndian>
#include <optional>

namespace tessary {
namespace {

// Reads without a bounds check of its own: the caller must already know that offset + 2 lies
// within the bytes. `u32` needs offset + 4 in the same way.
quint16 u16(const QByteArray &bytes, qsizetype offset)
{
    return qFromLittleEndian<quint16>(bytes.constData() + offset);
}

quint32 u32(const QByteArray &bytes, qsizetype offset)
{
    return qFromLittleEndian<quint32>(bytes.constData() + offset);
}

void put16(QByteArray &bytes, quint16 value)
{
    char raw[2];
    qToLittleEndian(value, raw);
    bytes.append(raw, 2);
}

void put32(QByteArray &bytes, quint32 value)
{
    char raw[4];
    qToLittleEndian(value, raw);
    bytes.append(raw, 4);
}

QByteArray canonicalHeader(quint32 pcmLength)
{
    QByteArray header;
    header.reserve(voicerecording::headerSize);
    header.append("RIFF", 4);
    // The RIFF size counts everything after its own field: 36 header bytes plus the samples. One
    // sample of 2 bytes gives 38 in a file of 46 bytes.
    put32(header, pcmLength + 36);
    header.append("WAVEfmt ", 8);
    put32(header, 16);
    put16(header, 1);
    put16(header, 1);
    put32(header, 16000);
    // Bytes per second: 16000 samples of 2 bytes each.
    put32(header, 32000);
    put16(header, 2);
    put16(header, 16);
    header.append("data", 4);
    put32(header, pcmLength);
    return header;
}

void checkFormat(const QByteArray &bytes, qsizetype body, quint32 size)
{
    const FormatFailure pcm(QStringLiteral("recording_pcm_required"));
    if (size < 16)
        throw pcm;
    // Within the chunk body, offset 0 holds the encoding (1 is PCM), 2 the channel count, 4 the
    // sample rate and 14 the bits per sample. A body longer than 16 bytes is accepted.
    if (u16(bytes, body) != 1 || u16(bytes, body + 2) != 1 || u32(bytes, body + 4) != 16000 || u16(bytes, body + 14) != 16)
        throw pcm;
}

} // namespace

void validateVoiceWav(const QByteArray &bytes)
{
    const qsizetype total = bytes.size();
    // The lower bound is the header plus one sample, 46 bytes; it also guarantees that the fixed
    // offsets read below exist.
    if (total < voicerecording::headerSize + 2 || total > voicerecording::maxSize)
        throw FormatFailure(QStringLiteral("voice_size_denied"));
    // Bytes 16 to 35 are the format chunk's size and body, which do not depend on the sample
    // length, so a header built for length 0 serves for comparison. Both size fields must match
    // the real length: 46 bytes need 2 at offset 40 and 38 at offset 4.
    const bool canonical = bytes.startsWith("RIFF") && bytes.mid(8, 8) == "WAVEfmt " && bytes.mid(36, 4) == "data"
        && bytes.left(voicerecording::headerSize).mid(16, 20) == canonicalHeader(0).mid(16, 20)
        && u32(bytes, 40) == quint32(total - voicerecording::headerSize) && total % 2 == 0
        && u32(bytes, 4) == quint32(total - 8);
    if (!canonical)
        throw FormatFailure(QStringLiteral("voice_pcm_required"));
}

QByteArray canonicalVoiceRecording(const QByteArray &bytes)
{
    const qsizetype total = bytes.size();
    if (total < voicerecording::headerSize || total > voicerecording::maxInput || !bytes.startsWith("RIFF")
        || bytes.mid(8, 4) != "WAVE")
        throw FormatFailure(QStringLiteral("invalid_recording"));
    bool format = false;
    std::optional<QByteArray> samples;
    qsizetype offset = 12;
    // Each pass needs the 8 bytes of a chunk's id and size. A file with more than 32 chunks leaves
    // `offset` short of the end and is refused below as incomplete.
    for (int chunk = 0; chunk < 32 && total - offset >= 8; ++chunk) {
        const QByteArray id = bytes.mid(offset, 4);
        for (const char c : id) {
            if (static_cast<unsigned char>(c) > 127)
                throw FormatFailure(QStringLiteral("invalid_recording_chunk"));
        }
        const quint32 size = u32(bytes, offset + 4);
        const qsizetype body = offset + 8;
        // Compared as a signed 64-bit number against what is left, so a huge declared size cannot
        // wrap around. `checkFormat` and the copy of the samples rely on this check having passed.
        if (qint64(size) > total - body)
            throw FormatFailure(QStringLiteral("invalid_recording_chunk"));
        if (id == "fmt ") {
            if (format)
                throw FormatFailure(QStringLiteral("recording_pcm_required"));
            checkFormat(bytes, body, size);
            format = true;
        } else if (id == "data") {
            // A second data chunk, an empty one or one that ends in half a sample is refused.
            if (samples || size < 2 || size % 2 != 0)
                throw FormatFailure(QStringLiteral("invalid_recording_data"));
            // `maxSamples` counts bytes and is even, so the cut falls between two samples.
            samples = bytes.mid(body, std::min<qsizetype>(size, voicerecording::maxSamples));
        } else if (id != "JUNK" && id != "LIST" && id != "fact") {
            throw FormatFailure(QStringLiteral("unsupported_recording_chunk"));
        }
        // Chunks are padded to an even length: a LIST chunk at 12 with size 5 has its body at 20
        // and the next chunk at 26.
        offset = body + qsizetype(size) + qsizetype(size % 2);
    }
    // The walk must land exactly on the end, so stray trailing bytes or a missing pad byte after
    // an odd last chunk are refused.
    if (!format || !samples || offset != total)
        throw FormatFailure(QStringLiteral("recording_incomplete"));
    QByteArray canonical = canonicalHeader(quint32(samples->size()));
    canonical.append(*samples);
    validateVoiceWav(canonical);
    return canonical;
}

} // namespace tessary
