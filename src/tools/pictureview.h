#pragma once

#include <QImage>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

namespace tessary {

// A picture a local service handed over (a QR code to scan, a page's screenshot), drawn
// whole and centred at the item's size, its proportions kept; the item's implicit size is
// the picture's own.
class PictureView : public QQuickPaintedItem
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QImage image READ image WRITE setImage NOTIFY imageChanged)
public:
    explicit PictureView(QQuickItem *parent = nullptr);

    QImage image() const { return _image; }
    void setImage(const QImage &image);

    void paint(QPainter *painter) override;

Q_SIGNALS:
    void imageChanged();

private:
    QImage _image;
};

} // namespace tessary
