#pragma once

#include "common/json.h"

#include <QByteArray>
#include <QStringView>

namespace tessary {

// The compact JSON text that digests are taken over, written byte for byte the same on
// every device: no blanks; inside strings the quote and the backslash get a backslash,
// \b \t \n \f \r their short escapes, the other controls below U+0020 and any unpaired
// surrogate "\u" with four lowercase hex digits; everything else ("/", U+007F and all
// non-ASCII text) is written as its raw UTF-8 bytes. Objects keep their member order.
QByteArray exactJsonString(QStringView text);
QByteArray exactJson(const Json &value);

} // namespace tessary
