#pragma once

#include "common/json.h"

#include <QString>

namespace tessary {

// The short texts made from a quota snapshot: the studio's limits hint and the labels
// of the limits card.
class QuotaSummary
{
public:
    // 100 minus the used percent, rounded half up, with "%": 37.5 used → "63%". A share
    // outside 0..100 counts as its nearer end.
    static QString remainingShare(const Json &usedPercent);
    // A window length as a label: "45 мин.", "1.5 ч.", "7 дн."; "Окно" for no length, or
    // for one no limit has (negative, over a year). Minutes are rounded to a tenth.
    static QString windowLabel(const Json &minutes);
    // "Codex: осталось 63% / 90%", or "Лимиты Codex недоступны" when no window is known.
    static QString summary(const Json &snapshot);
};

// The names the rest of the program uses.
inline QString quotaWindow(const Json &minutes) { return QuotaSummary::windowLabel(minutes); }
inline QString quotaSummary(const Json &snapshot) { return QuotaSummary::summary(snapshot); }

} // namespace tessary
