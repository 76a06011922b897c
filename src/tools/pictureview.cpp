/*
 * Keeps a picture, makes its size the item's implicit size, and paints it as the largest centred
 * copy that fits the item.
 */
#include "tools/pictureview.h"

#include <QPainter>

namespace tessary {

PictureView::PictureView(QQuickItem *parent)
    : QQuickPaintedItem(parent)
{
}

void PictureView::setImage(const QImage &image)
{
    // An equal picture leaves the size, the signal and the repaint alone.
    if (_image == image)
        return;
    _image = image;
    setImplicitSize(image.width(), image.height());
    Q_EMIT imageChanged();
    update();
}

void PictureView::paint(QPainter *painter)
{
    if (_image.isNull() || width() <= 0 || height() <= 0)
        return;
    const QSizeF drawn = QSizeF(_image.size()).scaled(QSizeF(width(), height()), Qt::KeepAspectRatio);
    // A 100x50 picture in a 300x300 item is drawn 300x150, at (0, 75).
    const QRectF target((width() - drawn.width()) / 2, (height() - drawn.height()) / 2, drawn.width(), drawn.height());
    // A QR code's modules stay sharp; a screenshot is smoothed.
    painter->setRenderHint(QPainter::SmoothPixmapTransform, drawn.width() < _image.width());
    painter->drawImage(target, _image);
}

} // namespace tessary
