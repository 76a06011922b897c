#pragma once

#include <QString>

namespace tessary {

// Where a block stands in its file, as a person reads it: "page:4" is "Страница 4",
// "line:12" "Строка 12", "page:4:chars:17" "Страница 4 · символы 17", "body:paragraph:9"
// "Абзац 9", "row:3:column:2" "Строка 3, колонка 2"; any other locator stays as it is.
QString documentLocatorLabel(const QString &locator);

} // namespace tessary
