#pragma once

#include <QString>

namespace tessary {

// Recognised speech as it may join a text field: a recogniser's or a peer's answer is
// outside input, and one bidirectional override in it would turn the rest of the task
// around on screen. Controls (C0 but tab and line feed, DEL, C1) and the bidirectional
// marks, embeddings, overrides and isolates go; a carriage return becomes a line feed.
// Everything else, surrogate pairs included, stays as it was.
QString cleanRecognisedText(const QString &text);

} // namespace tessary
