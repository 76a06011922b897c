#pragma once

#include <QImage>
#include <QQuickPaintedItem>
#include <QString>
#include <QVector>
#include <QtQml/qqmlregistration.h>

namespace tessary {

// A pairing link drawn as a QR code: automatic version, low error correction, square black
// modules on white with a quiet margin of 24 units, at the item's size.
class PairingQr : public QQuickPaintedItem
{
    Q_OBJECT
    QML_ELEMENT
    // The link text; `data` is taken by every item's children.
    Q_PROPERTY(QString content READ data WRITE setData NOTIFY dataChanged)
public:
    static constexpr int quietMargin = 24;

    explicit PairingQr(QQuickItem *parent = nullptr);

    QString data() const { return _data; }
    void setData(const QString &data);

    void paint(QPainter *painter) override;

    // The modules of the text's code, row by row (true: dark), and the side in modules;
    // empty when the text cannot be encoded.
    static QVector<bool> modules(const QString &text, int *side);
    // The same drawing as an image of `size` pixels square.
    static QImage render(const QString &text, int size);

Q_SIGNALS:
    void dataChanged();

private:
    static void draw(QPainter *painter, const QVector<bool> &cells, int side, qreal size);

    QString _data;
    QVector<bool> _cells;
    int _side = 0;
};

} // namespace tessary
