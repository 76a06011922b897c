/*
 * Works out the colours the screens paint with, either from a chosen palette or, without one, from
 * a seed colour and fixed design colours. seedScheme generates a full set of roles from one
 * colour, and paletteScheme lays a palette's own colours over that set. The static functions take
 * a palette pointer in which null means that no theme is chosen. The methods for QML take a
 * variant, resolve it with paletteOf and pass the result on to them.
 */
#include "studio/appearanceskin.h"

#include <QtQml/qqmlengine.h>

#include <algorithm>
#include <cmath>

namespace tessary {

namespace {

// A tone of the seed's hue: `tone` 0..100 is the lightness, `chroma` scales saturation.
QColor tone(const QColor &seed, double chroma, int toneValue, int hueShift = 0)
{
    const float hue = seed.hslHueF() < 0 ? 0.f : seed.hslHueF();
    float shifted = hue + float(hueShift) / 360.f;
    // Wraps the hue back below 1: 0.9 shifted by 60 degrees is about 1.067 and becomes 0.067.
    // Truncation does this only for sums that are not negative; the shifts used here are 0 and 60.
    shifted -= float(int(shifted));
    const double saturation = std::clamp(seed.hslSaturationF() * chroma, 0.0, 1.0);
    // The tone is plain HSL lightness, so 100 gives white and 0 black whatever the hue.
    return QColor::fromHslF(shifted, float(saturation), float(toneValue) / 100.f);
}

double luminance(const QColor &colour)
{
    const auto channel = [](double value) {
        // Undoes the sRGB gamma, as the WCAG definition of relative luminance requires before the
        // channels are weighted.
        return value <= 0.03928 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) + 0.0722 * channel(colour.blueF());
}

double contrast(const QColor &a, const QColor &b)
{
    const double one = luminance(a);
    const double two = luminance(b);
    // The lighter colour goes on top, so the argument order does not matter. The result runs from
    // 1 for equal colours to 21 for black on white.
    return (std::max(one, two) + 0.05) / (std::min(one, two) + 0.05);
}

// The accent as a mark on the page (an icon or a word in the accent): bright accents fade
// into a light page, so it is moved towards the ink until it reads as text does there.
QColor legibleAccent(const QColor &accent, const QColor &ink, const QColor &page)
{
    // The WCAG AA minimum for text of normal size.
    constexpr double kReadable = 4.5;
    QColor mixed = accent;
    // Each round tests the previous mix, so an accent that already reads well is returned
    // unchanged. The last step is the ink itself, returned even if it misses the limit too.
    for (int step = 1; step <= 20 && contrast(mixed, page) < kReadable; ++step) {
        const double share = step / 20.0;
        // Mixes from the original accent and not from the last mix, which keeps the steps even at
        // 5%: red 0.8 towards 0.2 is 0.65 at step 5.
        mixed = QColor::fromRgbF(float(accent.redF() + (ink.redF() - accent.redF()) * share),
                                 float(accent.greenF() + (ink.greenF() - accent.greenF()) * share),
                                 float(accent.blueF() + (ink.blueF() - accent.blueF()) * share));
    }
    return mixed;
}

void put(QVariantMap &map, const char *role, const QColor &colour)
{
    // insert replaces an existing entry, which is what lets paletteScheme override generated
    // roles.
    map.insert(QString::fromLatin1(role), colour);
}

} // namespace

QColor AppearanceSkin::errorContainer(bool dark)
{
    // The Material 3 error palette does not depend on the seed.
    return dark ? QColor(0x8C1D18) : QColor(0xF9DEDC);
}

QVariantMap AppearanceSkin::seedScheme(const QColor &seed, bool dark)
{
    QVariantMap s;
    // Each colour is paired with a distant tone for what is drawn on it: 40 with 100 in light
    // schemes, 80 with 20 in dark ones.
    const int primaryTone = dark ? 80 : 40;
    const int onPrimaryTone = dark ? 20 : 100;
    const int containerTone = dark ? 30 : 90;
    const int onContainerTone = dark ? 90 : 10;
    put(s, "primary", tone(seed, 1.0, primaryTone));
    put(s, "onPrimary", tone(seed, 1.0, onPrimaryTone));
    put(s, "primaryContainer", tone(seed, 1.0, containerTone));
    put(s, "onPrimaryContainer", tone(seed, 1.0, onContainerTone));
    put(s, "secondary", tone(seed, 0.35, primaryTone));
    put(s, "onSecondary", tone(seed, 0.35, onPrimaryTone));
    put(s, "secondaryContainer", tone(seed, 0.35, containerTone));
    put(s, "onSecondaryContainer", tone(seed, 0.35, onContainerTone));
    // The tertiary colours are the seed's hue turned by 60 degrees, at 60% of its saturation.
    put(s, "tertiary", tone(seed, 0.6, primaryTone, 60));
    put(s, "onTertiary", tone(seed, 0.6, onPrimaryTone, 60));
    put(s, "tertiaryContainer", tone(seed, 0.6, containerTone, 60));
    put(s, "onTertiaryContainer", tone(seed, 0.6, onContainerTone, 60));
    put(s, "error", dark ? QColor(0xF2B8B5) : QColor(0xB3261E));
    put(s, "onError", dark ? QColor(0x601410) : QColor(Qt::white));
    put(s, "errorContainer", errorContainer(dark));
    put(s, "onErrorContainer", dark ? QColor(0xF9DEDC) : QColor(0x410E0B));
    put(s, "surface", tone(seed, 0.08, dark ? 6 : 98));
    put(s, "onSurface", tone(seed, 0.08, dark ? 90 : 10));
    put(s, "onSurfaceVariant", tone(seed, 0.16, dark ? 80 : 30));
    put(s, "outline", tone(seed, 0.16, dark ? 60 : 50));
    put(s, "outlineVariant", tone(seed, 0.16, dark ? 30 : 80));
    // The container steps move away from the page in opposite directions: light schemes darken
    // from 100 to 90, dark ones lighten from 4 to 22.
    put(s, "surfaceContainerLowest", tone(seed, 0.08, dark ? 4 : 100));
    put(s, "surfaceContainerLow", tone(seed, 0.08, dark ? 10 : 96));
    put(s, "surfaceContainer", tone(seed, 0.08, dark ? 12 : 94));
    put(s, "surfaceContainerHigh", tone(seed, 0.08, dark ? 17 : 92));
    put(s, "surfaceContainerHighest", tone(seed, 0.08, dark ? 22 : 90));
    put(s, "surfaceDim", tone(seed, 0.08, dark ? 6 : 87));
    put(s, "surfaceBright", tone(seed, 0.08, dark ? 24 : 98));
    put(s, "inverseSurface", tone(seed, 0.08, dark ? 90 : 20));
    put(s, "onInverseSurface", tone(seed, 0.08, dark ? 20 : 95));
    // Takes the primary tone of the opposite brightness, to suit the inverse surface.
    put(s, "inversePrimary", tone(seed, 1.0, dark ? 40 : 80));
    s.insert(QStringLiteral("dark"), dark);
    // What a window paints: the page, its app bar, cards and dividers.
    s.insert(QStringLiteral("pageBackground"), s.value(QStringLiteral("surface")));
    // These entries are copies. Replacing "surface" later does not change them, so paletteScheme
    // sets each of them itself.
    s.insert(QStringLiteral("appBar"), s.value(QStringLiteral("surface")));
    s.insert(QStringLiteral("onAppBar"), s.value(QStringLiteral("onSurface")));
    s.insert(QStringLiteral("card"), s.value(QStringLiteral("surfaceContainerLow")));
    s.insert(QStringLiteral("divider"), s.value(QStringLiteral("outlineVariant")));
    return s;
}

QVariantMap AppearanceSkin::paletteScheme(const AppearancePalette &p)
{
    // Supplies the roles a palette has no colour for, such as the tertiary, error and inverse
    // ones.
    QVariantMap s = seedScheme(p.accent, p.dark);
    const QColor on = p.onAccent();
    for (const char *role : {"primary", "secondary"})
        put(s, role, p.accent);
    for (const char *role : {"onPrimary", "onSecondary"})
        put(s, role, on);
    for (const char *role : {"primaryContainer", "secondaryContainer", "surfaceContainerHigh", "surfaceContainerHighest"})
        put(s, role, p.accentSoft);
    for (const char *role : {"onPrimaryContainer", "onSecondaryContainer", "onSurface"})
        put(s, role, p.ink);
    // Cards take the palette's surface here, whereas seedScheme gives them "surfaceContainerLow",
    // which below becomes the page background.
    for (const char *role : {"surface", "surfaceContainerLowest", "surfaceBright", "card"})
        put(s, role, p.surface);
    put(s, "onSurfaceVariant", p.muted);
    for (const char *role : {"outline", "outlineVariant", "divider"})
        put(s, role, p.outline);
    put(s, "surfaceContainerLow", p.background);
    for (const char *role : {"surfaceContainer", "surfaceDim", "appBar"})
        put(s, role, p.backgroundAlt);
    put(s, "pageBackground", p.background);
    put(s, "onAppBar", p.ink);
    return s;
}

QColor AppearanceSkin::skinColor(const AppearancePalette *palette, const QColor &colour)
{
    if (!palette)
        return colour;
    const QRgb rgb = colour.rgba();
    // Compares with the opaque form of a design colour, so a half-transparent white is not taken
    // for 0xFFFFFF and passes through unchanged.
    const auto is = [rgb](QRgb design) { return rgb == qRgba(qRed(design), qGreen(design), qBlue(design), 255); };
    if (is(kInk))
        return palette->ink;
    if (is(kOrange))
        return palette->accent;
    if (is(kPaper))
        return palette->background;
    if (is(kMuted))
        return palette->muted;
    if (is(kPaleGreen) || is(kLightGreen))
        return palette->accentSoft;
    if (is(0xFFFFFF))
        return palette->surface;
    if (is(kWarning) || is(kLightWarning))
        return errorContainer(palette->dark);
    // A colour outside the design set is returned as it came.
    return colour;
}

QColor AppearanceSkin::paletteColor(const AppearancePalette *palette, const QString &role)
{
    struct Role
    {
        // Each row pairs a role with the palette field to read and the colour used when no palette
        // is chosen.
        const char *name;
        QColor AppearancePalette::*field;
        QRgb fixed;
    };
    // The fixed colours continue the screens' design colours: paper, ink, muted grey-green,
    // the orange accent and the pale green panel.
    static const Role roles[] = {
        {"background", &AppearancePalette::background, kPaper},
        {"backgroundAlt", &AppearancePalette::backgroundAlt, 0xECEFE8},
        {"surface", &AppearancePalette::surface, 0xFFFFFF},
        {"ink", &AppearancePalette::ink, kInk},
        {"muted", &AppearancePalette::muted, kMuted},
        {"outline", &AppearancePalette::outline, 0xD3DCD5},
        {"accent", &AppearancePalette::accent, kOrange},
        {"accentSoft", &AppearancePalette::accentSoft, kPaleGreen},
    };
    // Computed from three table roles, so it also works without a palette, from the fixed colours.
    if (role == QLatin1String("accentInk"))
        return legibleAccent(paletteColor(palette, QStringLiteral("accent")), paletteColor(palette, QStringLiteral("ink")),
                             paletteColor(palette, QStringLiteral("background")));
    for (const Role &entry : roles) {
        if (role == QLatin1String(entry.name))
            return palette ? palette->*entry.field : QColor::fromRgb(entry.fixed);
    }
    // An unknown role gives an invalid colour, which callers can tell by isValid().
    return QColor();
}

QColor AppearanceSkin::skinOnAccent(const AppearancePalette *palette, const QColor &colour)
{
    return palette ? palette->onAccent() : colour;
}

QColor AppearanceSkin::skinAccentBackground(const AppearancePalette *palette)
{
    // Without a palette the fallback is the ink, not the orange that paletteColor gives for
    // "accent".
    return palette ? palette->accent : QColor(kInk);
}

const AppearancePalette *AppearanceSkin::paletteOf(const QVariant &palette)
{
    // Covers both undefined and null coming from QML.
    if (!palette.isValid() || palette.isNull())
        return nullptr;
    // Only the id is read, so edited colours in the map have no effect, and a map without a known
    // id counts as no palette.
    return AppearancePalette::find(palette.toMap().value(QStringLiteral("id")).toString());
}

QVariantMap AppearanceSkin::scheme(const QVariant &palette, const QColor &seed, bool dark) const
{
    // A chosen palette brings its own accent and brightness, so the seed and the dark flag are
    // then ignored.
    if (const AppearancePalette *chosen = paletteOf(palette))
        return paletteScheme(*chosen);
    return seedScheme(seed, dark);
}

QColor AppearanceSkin::color(const QVariant &palette, const QColor &colour) const
{
    return skinColor(paletteOf(palette), colour);
}

QColor AppearanceSkin::onAccent(const QVariant &palette, const QColor &colour) const
{
    return skinOnAccent(paletteOf(palette), colour);
}

QColor AppearanceSkin::accentBackground(const QVariant &palette) const
{
    return skinAccentBackground(paletteOf(palette));
}

QColor AppearanceSkin::paletteColor(const QVariant &palette, const QString &role) const
{
    return paletteColor(paletteOf(palette), role);
}

QColor AppearanceSkin::legible(const QVariant &palette, const QColor &mark, const QColor &ground) const
{
    // The mark is tested against the ground given here and not the page background, for marks on
    // cards or panels.
    return legibleAccent(mark, paletteColor(paletteOf(palette), QStringLiteral("ink")), ground);
}

QVariantList AppearanceSkin::palettes() const
{
    QVariantList list;
    for (const AppearancePalette &palette : AppearancePalette::all())
        list << palette.toVariant();
    return list;
}

AppearanceSkin *AppearanceSkin::create(QQmlEngine *, QJSEngine *)
{
    // Qt calls a factory of this form for a QML singleton, and the engine then owns the object.
    return new AppearanceSkin;
}

} // namespace tessary
