/*
 * Stores the composer's text, signalling only real changes and ignoring writes once disposed.
 */
#include "studio/composertext.h"

namespace tessary {

ComposerText::ComposerText(QObject *parent)
    : QObject(parent)
{
}

void ComposerText::setText(const QString &text)
{
    if (_disposed || _text == text)
        return;
    _text = text;
    Q_EMIT textChanged();
}

} // namespace tessary
