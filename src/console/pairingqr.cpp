/*
 * Encodes a text into a grid of modules and paints that grid. The item encodes once, when its text
 * changes, and paint() reuses the stored cells; render() runs the same two steps for an image
 * without an item. Cells and side belong together: a side of 0 means there is no code to draw.
 */
#include "console/pairingqr.h"

#include <QPainter>
#include <memory>
#include <qrencode.h>

namespace tessary {

PairingQr::PairingQr(QQuickItem *parent)
    : QQuickPaintedItem(parent)
{
    setAntialiasing(false);
}

void PairingQr::setData(const QString &data)
{
    if (_data == data)
        return;
    _data = data;
    // Encoding happens before the signal and the repaint, so both find cells that match the new
    // text.
    _cells = modules(_data, &_side);
    Q_EMIT dataChanged();
    update();
}

QVector<bool> PairingQr::modules(const QString &text, int *side)
{
    *side = 0;
    const QByteArray bytes = text.toUtf8();
    if (bytes.isEmpty())
        return {};
    // Version 0 lets the encoder choose the smallest version that holds the text.
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(bytes.size(), reinterpret_cast<const unsigned char *>(bytes.constData()), 0, QR_ECLEVEL_L),
        &QRcode_free);
    if (!code)
        return {};
    *side = code->width;
    QVector<bool> cells(code->width * code->width);
    // The low bit of each encoder byte is the colour, 1 for dark; the other bits are masked off.
    for (int i = 0; i < cells.size(); ++i)
        cells[i] = (code->data[i] & 1) != 0;
    return cells;
}

void PairingQr::draw(QPainter *painter, const QVector<bool> &cells, int side, qreal size)
{
    // Painted even without a code, which also gives render()'s uninitialised image its background.
    painter->fillRect(QRectF(0, 0, size, size), Qt::white);
    if (side == 0)
        return;
    // A size of 248 and a side of 25 give (248 - 48) / 25 = 8 units per module; a size of 48 or
    // less leaves no room and draws none.
    const qreal module = (size - 2 * quietMargin) / side;
    if (module <= 0)
        return;
    for (int row = 0; row < side; ++row) {
        for (int column = 0; column < side; ++column) {
            if (cells[row * side + column])
                painter->fillRect(QRectF(quietMargin + column * module, quietMargin + row * module, module, module),
                                  Qt::black);
        }
    }
}

void PairingQr::paint(QPainter *painter)
{
    draw(painter, _cells, _side, qMin(width(), height()));
}

QImage PairingQr::render(const QString &text, int size)
{
    QImage image(size, size, QImage::Format_RGB32);
    int side = 0;
    const QVector<bool> cells = modules(text, &side);
    QPainter painter(&image);
    draw(&painter, cells, side, size);
    return image;
}

} // namespace tessary
