#pragma once

#include "studio/appearancepalette.h"

#include <QColor>
#include <QObject>
#include <QVariant>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace tessary {

// The colour rules of the appearance: Material 3 colour roles for a window and the
// mapping of the screens' fixed design colours onto the chosen palette. Qt Quick
// Controls 6.4 only knows Material 2, so the roles are computed here.
class AppearanceSkin : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    // The screens' fixed design colours.
    static constexpr QRgb kInk = 0x183D3B;
    static constexpr QRgb kOrange = 0xE77C43;
    static constexpr QRgb kPaper = 0xF5F3ED;
    static constexpr QRgb kMuted = 0x72817A;
    static constexpr QRgb kPaleGreen = 0xE9F1E9;
    static constexpr QRgb kLightGreen = 0xD9F1DF;
    static constexpr QRgb kWarning = 0xFFE9D9;
    static constexpr QRgb kLightWarning = 0xFFF0E4;

    // The window's colour roles: generated from `seed`, then the palette's own colours.
    static QVariantMap paletteScheme(const AppearancePalette &palette);
    static QVariantMap seedScheme(const QColor &seed, bool dark);

    static QColor skinColor(const AppearancePalette *palette, const QColor &colour);
    static QColor skinOnAccent(const AppearancePalette *palette, const QColor &colour);
    static QColor skinAccentBackground(const AppearancePalette *palette);
    static QColor errorContainer(bool dark);
    // A palette colour by its field name ("backgroundAlt", "outline" …); without a palette
    // the fixed design colour that plays the same role.
    static QColor paletteColor(const AppearancePalette *palette, const QString &role);
    // The palette a QML palette map (or null) stands for.
    static const AppearancePalette *paletteOf(const QVariant &palette);

    // The same for QML, where a palette is the map that AppearanceController gives, or null.
    Q_INVOKABLE QVariantMap scheme(const QVariant &palette, const QColor &seed, bool dark) const;
    Q_INVOKABLE QColor color(const QVariant &palette, const QColor &colour) const;
    Q_INVOKABLE QColor onAccent(const QVariant &palette, const QColor &colour) const;
    Q_INVOKABLE QColor accentBackground(const QVariant &palette) const;
    Q_INVOKABLE QColor paletteColor(const QVariant &palette, const QString &role) const;
    // A coloured mark (a status's words and icon) as it reads on `ground`: moved towards the
    // palette's ink (the design's ink without one) until it stands out as text does.
    Q_INVOKABLE QColor legible(const QVariant &palette, const QColor &mark, const QColor &ground) const;
    Q_INVOKABLE QVariantList palettes() const;

    static AppearanceSkin *create(QQmlEngine *, QJSEngine *);
};

} // namespace tessary
