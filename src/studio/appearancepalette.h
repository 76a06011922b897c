#pragma once

#include <QColor>
#include <QList>
#include <QString>
#include <QVariantMap>

namespace tessary {

// One of the twenty colour themes the user can choose.
struct AppearancePalette
{
    QString id;
    QString name;
    QString description;
    QColor background;      // page background; low surface container
    QColor backgroundAlt;   // app bars, drawers, surface container, dim surface
    QColor surface;         // cards, dialogs, input fields
    QColor ink;             // text and icons
    QColor muted;           // secondary text
    QColor outline;         // dividers and outlines
    QColor accent;          // primary colour and scheme seed
    QColor accentSoft;      // containers, high surface containers
    bool dark = false;

    // Light palettes put white on the accent, dark ones their background.
    QColor onAccent() const { return dark ? background : QColor(Qt::white); }
    QVariantMap toVariant() const;

    // The fixed list: ten light palettes, then ten dark ones.
    static const QList<AppearancePalette> &all();
    static const AppearancePalette *find(const QString &id);
};

} // namespace tessary
