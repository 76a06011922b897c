#pragma once

#include <QByteArray>

namespace tessary {

// The one audio format a voice message crosses the network in: a 16 kHz mono 16-bit PCM
// WAV with the plain 44-byte header and at most 60 seconds of samples.
namespace voicerecording {

inline constexpr qsizetype headerSize = 44;
inline constexpr qsizetype maxSamples = 1920000;            // 60 s at 32,000 bytes per second
inline constexpr qsizetype maxSize = headerSize + maxSamples; // 1,920,044 bytes in all
inline constexpr qsizetype maxInput = 10485760;             // a recording handed in to be rebuilt

} // namespace voicerecording

// Returns when the bytes are exactly such a recording; else a FormatFailure with
// "voice_size_denied" or "voice_pcm_required".
void validateVoiceWav(const QByteArray &bytes);

// Rebuilds a recorded WAV file into that format: the PCM samples of its one "data" chunk
// (cut to 60 seconds) under the canonical header. Recordings in another sample format, or
// with chunks a recorder has no reason to write, are refused with their codes.
QByteArray canonicalVoiceRecording(const QByteArray &bytes);

} // namespace tessary
