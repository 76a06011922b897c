#pragma once

#include "common/json.h"

#include <QByteArray>
#include <QCoroTask>

namespace tessary {

// Texts at least this long are parsed on a worker thread: a few hundred kilobytes take
// the window a frame or more.
inline constexpr qsizetype kBackgroundJsonBytes = 256 * 1024;

// The value of a text from outside, as tryParseJson gives it (a discarded value for
// anything it refuses), without stalling the window: a large text is parsed on a worker
// thread of its own copy, and the value comes back to the event loop whole.
QCoro::Task<Json> parseJsonInBackground(QByteArray bytes);

} // namespace tessary
