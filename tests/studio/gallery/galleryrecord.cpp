/*
 * Replaces the shown text with the newest line and announces it.
 */
#include "galleryrecord.h"

void GalleryRecord::add(const QString &line)
{
    _text = line;
    Q_EMIT changed();
}
