/*
 * Cuts text to a length limit and copies text to the clipboard, reading it back to confirm.
 */
#include "course/trainertext.h"

#include <QClipboard>
#include <QGuiApplication>

namespace tessary {

QString TrainerText::clip(const QString &text, int units)
{
    // A negative limit means no limit.
    if (units < 0 || text.size() <= units)
        return text;
    // With units 3 and a surrogate pair at indexes 2 and 3, the cut moves back to 2.
    qsizetype end = units;
    // A pair split at the limit would leave half a character.
    if (end > 0 && text.at(end - 1).isHighSurrogate())
        --end;
    return text.left(end);
}

bool TrainerText::copy(const QString &text)
{
    // Without a GUI application the cast gives null and the copy reports false.
    auto *application = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
    QClipboard *clipboard = application ? QGuiApplication::clipboard() : nullptr;
    if (!clipboard)
        return false;
    clipboard->setText(text);
    return clipboard->text() == text;
}

TrainerText *TrainerText::create(QQmlEngine *, QJSEngine *)
{
    return new TrainerText;
}

} // namespace tessary
