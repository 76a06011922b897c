/*
 * Holds the fixed list of colour themes and looks them up by id. The list is built on the first
 * call of all() and then shared, so find can hand out plain pointers into it that callers neither
 * free nor outlive. toVariant turns an entry into a map for QML, and AppearanceSkin::paletteOf
 * uses the "id" in that map to get back to the entry.
 */
#include "studio/appearancepalette.h"

namespace tessary {

namespace {

// The eight colours have the same type, so the compiler does not notice two swapped arguments;
// their order must follow the fields of AppearancePalette.
AppearancePalette make(const char *id, const char *name, const char *description, QRgb background,
                       QRgb backgroundAlt, QRgb surface, QRgb ink, QRgb muted, QRgb outline, QRgb accent,
                       QRgb accentSoft, bool dark)
{
    // Aggregate initialisation fills the fields by position, so a field added or moved in the
    // struct has to be matched here. fromRgb ignores the alpha bits, which is why the literals can
    // leave them out and still give opaque colours.
    return AppearancePalette{QString::fromUtf8(id),
                             QString::fromUtf8(name),
                             QString::fromUtf8(description),
                             QColor::fromRgb(background),
                             QColor::fromRgb(backgroundAlt),
                             QColor::fromRgb(surface),
                             QColor::fromRgb(ink),
                             QColor::fromRgb(muted),
                             QColor::fromRgb(outline),
                             QColor::fromRgb(accent),
                             QColor::fromRgb(accentSoft),
                             dark};
}

QList<AppearancePalette> buildList()
{
    QList<AppearancePalette> list;
    // The position in this list is the index the gallery selects by, and the first entry is its
    // selection until a theme is known. The ids are written to the saved theme file: after a
    // renaming, load would no longer find the stored id and would leave no theme. In the "sage"
    // row 0xF4F6F1 is the background, 0x42694F the accent and 0xE6EDDE the soft accent.
    list << make("sage", "Шалфей", "Тёплый свет и мягкий зелёный", 0xF4F6F1, 0xEDF0E9, 0xFFFEFA, 0x293A31, 0x5E6F63, 0xDBE2D7, 0x42694F, 0xE6EDDE, false)
         << make("sand", "Песок", "Сливочный фон и песочные акценты", 0xF7F3EC, 0xEFE9DF, 0xFFFCF7, 0x44392F, 0x746557, 0xE3DACD, 0x896047, 0xF0E2D0, false)
         << make("mist", "Туман", "Воздушный серо-голубой", 0xF1F4F7, 0xE8EEF3, 0xFCFDFF, 0x2B3B4B, 0x596C7F, 0xD6DFE8, 0x436586, 0xDFEAF6, false)
         << make("pearl", "Жемчуг", "Чистый серый и мягкая бирюза", 0xF2F4F3, 0xE8EDEB, 0xFCFDFD, 0x2C3937, 0x586B67, 0xD5DFDC, 0x3B716B, 0xDFECE8, false)
         << make("linen", "Лён", "Молочный фон и спокойный оливковый", 0xF5F3EC, 0xEEEADE, 0xFFFDF6, 0x3B3D30, 0x676854, 0xDEDFCD, 0x6D7045, 0xE8EAD5, false)
         << make("lavender", "Лаванда", "Светлая лаванда и дымчатый фиолетовый", 0xF5F2F8, 0xECE7F1, 0xFEFCFF, 0x3E354B, 0x6D5F7B, 0xE0D8E8, 0x78618D, 0xECE1F3, false)
         << make("peach", "Персик", "Тёплый фарфор и приглушённый персик", 0xFAF3EE, 0xF3E9E0, 0xFFFCF8, 0x4B3931, 0x786257, 0xEAD9CE, 0x9B6248, 0xF6E3D6, false)
         << make("blue", "Синий", "Чистый синий и светлый голубой", 0xEEF4FC, 0xE2ECF9, 0xFCFDFF, 0x203B5B, 0x516883, 0xC6D6EC, 0x225FA8, 0xD4E5FB, false)
         << make("silver", "Серебро", "Серебристый фон и стальной акцент", 0xF0F2F5, 0xE3E7EC, 0xFCFDFF, 0x303B49, 0x596575, 0xCBD2DB, 0x596B84, 0xDEE5ED, false)
         << make("rosequartz", "Розовый кварц", "Мягкий розовый и спокойный ягодный", 0xFAF1F4, 0xF2E5EB, 0xFFFBFD, 0x513440, 0x755564, 0xE7CFDA, 0x965674, 0xF3DCE7, false)
         << make("graphite", "Графит", "Угольный фон и приглушённый зелёный", 0x202426, 0x1B1F21, 0x282E30, 0xE0E6E2, 0xA3B0A9, 0x3A4440, 0xA5C4AF, 0x34483B, true)
         << make("night", "Сумерки", "Глубокий спокойный сине-серый", 0x1C2431, 0x17202C, 0x263243, 0xE0E7F1, 0xA1B2C9, 0x3A4A61, 0xA9C3E5, 0x344A68, true)
         << make("plum", "Слива", "Дымчатая слива и пыльная роза", 0x29242B, 0x221E25, 0x342D37, 0xEAE1E9, 0xB9A9B7, 0x504151, 0xD4B5CC, 0x503B4A, true)
         << make("pine", "Хвоя", "Глубокий хвойный и мягкий мятный", 0x182522, 0x14201D, 0x20312B, 0xDCE9E2, 0x9FB7AB, 0x344E43, 0x98C2A8, 0x2C483B, true)
         << make("cocoa", "Какао", "Тёмный шоколад и матовый бежевый", 0x2A2420, 0x231E1B, 0x352D27, 0xEDE4D9, 0xBBA995, 0x514437, 0xD0B18A, 0x4E3C2D, true)
         << make("petrol", "Петроль", "Тёмная морская волна и пыльный голубой", 0x17292D, 0x122226, 0x1E343A, 0xE0EDF0, 0x9EB8BF, 0x31525B, 0x94C4CF, 0x294B55, true)
         << make("obsidian", "Обсидиан", "Нейтральный уголь и сдержанный янтарь", 0x222223, 0x1C1C1D, 0x2D2C2D, 0xE8E5DF, 0xB8B2A8, 0x46423D, 0xC8B58D, 0x453E31, true)
         << make("sapphire", "Сапфир", "Насыщенный синий без яркого свечения", 0x101E36, 0x0C172B, 0x192C4B, 0xE2ECFC, 0x9DB3D5, 0x2D4A74, 0x8BB8F5, 0x213F69, true)
         << make("titanium", "Титан", "Холодный металл и серебристый акцент", 0x232830, 0x1B2028, 0x2D3541, 0xE8EDF5, 0xAFBACA, 0x465264, 0xB2C2D8, 0x3C4A5E, true)
         << make("bordeaux", "Бордо", "Тёмный винный и приглушённый розовый", 0x2C1C23, 0x24161D, 0x3C2630, 0xF2E2E8, 0xC3A5B3, 0x61404F, 0xDDA7BC, 0x563344, true);
    return list;
}

} // namespace

const QList<AppearancePalette> &AppearancePalette::all()
{
    // A local static is initialised once, even when threads race for the first call. Being const,
    // the list never reallocates, so references and pointers to its entries hold until the program
    // ends.
    static const QList<AppearancePalette> list = buildList();
    return list;
}

const AppearancePalette *AppearancePalette::find(const QString &id)
{
    // Iterating by reference matters, since the address returned must be that of the shared entry
    // and not of a loop copy.
    for (const AppearancePalette &palette : all()) {
        // The comparison is exact and case-sensitive: "sage" is found, "Sage" is not.
        if (palette.id == id)
            return &palette;
    }
    // Null is an ordinary answer that callers must handle: apply throws on it, load ignores the
    // stored theme, and the skin falls back to its fixed colours.
    return nullptr;
}

QVariantMap AppearancePalette::toVariant() const
{
    // The colour keys up to "accentSoft" are also the role names AppearanceSkin::paletteColor
    // accepts. "onAccent" is computed, not stored: white for "sage", but the background 0x202426
    // for "graphite", which is dark.
    return QVariantMap{{QStringLiteral("id"), id},
                       {QStringLiteral("name"), name},
                       {QStringLiteral("description"), description},
                       {QStringLiteral("background"), background},
                       {QStringLiteral("backgroundAlt"), backgroundAlt},
                       {QStringLiteral("surface"), surface},
                       {QStringLiteral("ink"), ink},
                       {QStringLiteral("muted"), muted},
                       {QStringLiteral("outline"), outline},
                       {QStringLiteral("accent"), accent},
                       {QStringLiteral("accentSoft"), accentSoft},
                       {QStringLiteral("onAccent"), onAccent()},
                       {QStringLiteral("dark"), dark}};
}

} // namespace tessary
