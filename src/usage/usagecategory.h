#pragma once

#include "common/json.h"

#include <QString>
#include <QStringList>
#include <optional>

namespace tessary {

// Whether a request was programming work ("coding") or an everyday task ("household"),
// decided from the person's own words and, when they say nothing, from the project's file
// names. Pure functions, safe on any thread.

// "coding", "household", or none when the text says nothing. The text is lower-cased
// (full Unicode: "Ё" becomes "ё") and its white space folded; the patterns then run over
// code points, so their windows ("up to 100 characters") count letters, not UTF-8 bytes.
std::optional<QString> _usageCategorySignal(const QString &text);
// The person's own text of a journal message item, without the context blocks that the
// agent inserts as user items; none when there is none.
std::optional<QString> _usageUserText(const Json &payload);
// The last signal among the texts wins; without any, the file names decide.
QString usageConversationOperation(const QStringList &texts, const QStringList &files);
// "coding" when a file name has a programming language's extension, else "household".
QString usageOperation(const QStringList &files);

} // namespace tessary
