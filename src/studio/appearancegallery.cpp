/*
 * Turns the palette list, the controller's theme and the sizes a screen reports into properties
 * QML can bind to. A click goes from choose to doChoose, which awaits the controller's apply and
 * moves the selection only after the save succeeded. A theme change made elsewhere comes back
 * through followTheme, so the selection keeps up with the shared theme. The setters emit changed
 * for content and layoutChanged for measurements, and bindings depend on the right one being sent.
 * After dispose, clicks, theme changes and late answers no longer move the selection.
 */
#include "studio/appearancegallery.h"

#include "studio/appearancecontroller.h"
#include "studio/appearancepalette.h"
#include "studio/appearanceskin.h"

namespace tessary {

namespace {

// The keys name the parts of the drawn picture, not palette fields: "strip" is backgroundAlt and
// "block" is surface, for example.
QVariantMap miniature(const AppearancePalette &palette)
{
    QVariantMap colours;
    colours.insert(QStringLiteral("background"), palette.background);
    colours.insert(QStringLiteral("outline"), palette.outline);
    colours.insert(QStringLiteral("strip"), palette.backgroundAlt);
    colours.insert(QStringLiteral("bar"), palette.accentSoft);
    colours.insert(QStringLiteral("block"), palette.surface);
    colours.insert(QStringLiteral("line"), palette.accent);
    return colours;
}

// The literals are decoded as UTF-8, which the Cyrillic text and the check marks need.
QStringList texts(std::initializer_list<const char *> lines)
{
    QStringList list;
    for (const char *line : lines)
        list << QString::fromUtf8(line);
    return list;
}

} // namespace

AppearanceGallery::AppearanceGallery(QObject *parent)
    : QObject(parent)
{
}

AppearanceController *AppearanceGallery::controller() const
{
    // The pointer is a QPointer, so this turns null by itself once the controller is destroyed.
    return _controller.data();
}

void AppearanceGallery::setController(AppearanceController *controller)
{
    if (_controller == controller)
        return;
    // Drops the connections from the old controller to this gallery, otherwise its theme changes
    // would still run followTheme.
    if (_controller)
        disconnect(_controller, nullptr, this, nullptr);
    _controller = controller;
    if (_controller)
        connect(_controller, &AppearanceController::themeChanged, this, &AppearanceGallery::followTheme);
    Q_EMIT controllerChanged();
    followTheme();
    // followTheme returns early once disposed; this emission still refreshes the cards for the new
    // controller in that case.
    Q_EMIT changed();
}

void AppearanceGallery::followTheme()
{
    if (_disposed)
        return;
    // No controller or no theme: the selection stays where it is.
    if (_controller && !_controller->theme().isEmpty()) {
        const QList<AppearancePalette> &all = AppearancePalette::all();
        // A theme id that matches no palette leaves the selection unchanged.
        for (int index = 0; index < all.size(); ++index) {
            if (all[index].id == _controller->theme())
                _selected = index;
        }
    }
    // Sent even when the index did not move, because the "applied" flags in cards() depend on the
    // theme as well.
    Q_EMIT changed();
}

void AppearanceGallery::setWidth(qreal width)
{
    // qFuzzyCompare is relative and of no use near zero, where the width starts; adding 1 to both
    // sides makes it work there.
    if (qFuzzyCompare(_width + 1, width + 1))
        return;
    _width = width;
    Q_EMIT layoutChanged();
}

int AppearanceGallery::cardsPerRowFor(qreal width)
{
    // The limits are inclusive and tested from the widest down, so the first match decides.
    if (width >= 1050)
        return 5;
    if (width >= 600)
        return 3;
    if (width >= 340)
        return 2;
    return 1;
}

qreal AppearanceGallery::cardWidthFor(qreal width)
{
    const int count = cardsPerRowFor(width);
    // There is one gap fewer than there are cards: at 1050 pixels five cards share 1050 - 40,
    // which is 202 each.
    return (width - gap() * (count - 1)) / count;
}

QVariantList AppearanceGallery::cards() const
{
    const QString applied = _controller ? _controller->theme() : QString();
    QVariantList list;
    for (const AppearancePalette &palette : AppearancePalette::all()) {
        QVariantMap card;
        card.insert(QStringLiteral("key"), cardKey(palette.id));
        card.insert(QStringLiteral("id"), palette.id);
        card.insert(QStringLiteral("name"), palette.name);
        card.insert(QStringLiteral("description"), palette.description);
        card.insert(QStringLiteral("dark"), palette.dark);
        card.insert(QStringLiteral("kind"), palette.dark ? QStringLiteral("Тёмная") : QStringLiteral("Светлая"));
        // With no controller or no theme no card is marked as applied, although selectedIndex
        // still points at one.
        card.insert(QStringLiteral("applied"), !applied.isEmpty() && palette.id == applied);
        card.insert(QStringLiteral("miniature"), miniature(palette));
        list << card;
    }
    return list;
}

QString AppearanceGallery::selectedName() const
{
    // at() needs a valid index: _selected starts at 0, and choose checks the range before a new
    // one gets here.
    return AppearancePalette::all().at(_selected).name;
}

QString AppearanceGallery::selectedDescription() const
{
    return AppearancePalette::all().at(_selected).description;
}

QVariantMap AppearanceGallery::sampleTheme() const
{
    return sampleThemeOf(AppearancePalette::all().at(_selected));
}

QVariantMap AppearanceGallery::sampleThemeOf(const AppearancePalette &palette)
{
    // The generated scheme has to come first, since the inserts below replace its entries. Roles
    // not replaced, such as "primaryContainer", keep their generated tone.
    QVariantMap theme = AppearanceSkin::seedScheme(palette.accent, palette.dark);
    theme.insert(QStringLiteral("primary"), palette.accent);
    theme.insert(QStringLiteral("surface"), palette.surface);
    theme.insert(QStringLiteral("onSurface"), palette.ink);
    theme.insert(QStringLiteral("onSurfaceVariant"), palette.muted);
    theme.insert(QStringLiteral("outline"), palette.outline);
    theme.insert(QStringLiteral("outlineVariant"), palette.outline);
    // The sample paints with the palette's own colours too.
    theme.insert(QStringLiteral("palette"), palette.toVariant());
    theme.insert(QStringLiteral("text"), palette.ink);
    theme.insert(QStringLiteral("fontFamily"), QStringLiteral("CourseSans"));
    theme.insert(QStringLiteral("fontSize"), 14);
    theme.insert(QStringLiteral("lineHeight"), 1.6);
    theme.insert(QStringLiteral("frameBackground"), palette.background);
    theme.insert(QStringLiteral("frameBorder"), palette.outline);
    theme.insert(QStringLiteral("frameRadius"), 14);
    return theme;
}

void AppearanceGallery::setPhonePreview(bool phone)
{
    if (_phone == phone)
        return;
    _phone = phone;
    // Two signals are needed: sampleMaxWidth is announced by changed, but sampleWide, which also
    // depends on the phone flag, by layoutChanged.
    Q_EMIT changed();
    Q_EMIT layoutChanged();
}

void AppearanceGallery::setProgressExpanded(bool expanded)
{
    if (_progressExpanded == expanded)
        return;
    _progressExpanded = expanded;
    Q_EMIT changed();
}

QString AppearanceGallery::progressToggleText() const
{
    // The text names what a click will do, not the present state.
    return _progressExpanded ? QStringLiteral("Свернуть") : QStringLiteral("Развернуть");
}

QString AppearanceGallery::progressToggleIcon() const
{
    return _progressExpanded ? QStringLiteral("expand-less") : QStringLiteral("expand-more");
}

void AppearanceGallery::setSampleWidth(qreal width)
{
    if (qFuzzyCompare(_sampleWidth + 1, width + 1))
        return;
    _sampleWidth = width;
    Q_EMIT layoutChanged();
}

void AppearanceGallery::setTextScale(qreal scale)
{
    // The scale starts at 1, so it is compared without the offset the widths need.
    if (qFuzzyCompare(_textScale, scale))
        return;
    _textScale = scale;
    Q_EMIT layoutChanged();
}

bool AppearanceGallery::isWideSample(bool phone, qreal width, qreal textScale)
{
    // 14 is the sample's font size from sampleThemeOf. A scale of 1.4 gives 19.6 and still fits
    // the wide form, 1.5 gives 21 and does not.
    return !phone && width >= 780 && 14 * textScale <= 20;
}

QVariantMap AppearanceGallery::sample()
{
    QVariantMap sample;
    const auto put = [&sample](const char *key, const QVariant &value) { sample.insert(QString::fromLatin1(key), value); };
    put("product", QStringLiteral("Тессари"));
    put("badge", QStringLiteral("ПРИМЕР"));
    put("chatsTitle", QStringLiteral("Чаты и проекты"));
    put("activeChat", QStringLiteral("Новый облик приложения"));
    put("otherChat", QStringLiteral("Планы на выходные"));
    put("heading", QStringLiteral("Новый облик приложения"));
    put("userLabel", QStringLiteral("ВЫ"));
    put("userText", QStringLiteral("Хочу спокойный и уютный интерфейс. И чтобы мои сообщения отличались от ответов "
                                   "помощника."));
    put("progressTitle", QStringLiteral("Ход работы"));
    // The step count is part of the text and has to be changed together with the progressSteps
    // list.
    put("progressMeta", QStringLiteral("3 шага · пример"));
    put("progressSteps", texts({"Подобрал мягкие цвета", "Разделил сообщения и действия", "Подготовил вид для телефона"}));
    put("answerLabel", QStringLiteral("ТЕССАРИ · ОТВЕТ"));
    put("answerHeadline", texts({"Больше воздуха.", "Меньше лишнего."}));
    put("answerText", QStringLiteral("Пусть в центре внимания остаётся разговор. Мягкий фон, удобный текст и один "
                                     "спокойный цвет для важных действий."));
    put("answerChecks", texts({"✓ Твои сообщения в отдельной плашке", "✓ Ход работы можно свернуть",
                               "✓ Итоговый ответ легко найти"}));
    put("composerPlaceholder", QStringLiteral("Какая идея у тебя сегодня?"));
    put("toolsTitle", QStringLiteral("Под рукой"));
    put("filesLabel", QStringLiteral("Файлы проекта"));
    put("devices", texts({"Мой компьютер", "Мой телефон"}));
    put("note", QStringLiteral("Сообщения ниже — пример. Выбранная тема уже действует в приложении; переключение не "
                               "отправляет запросы к ИИ."));
    return sample;
}

QVariantMap AppearanceGallery::keys()
{
    // The cards are not listed here; their identifiers come from cardKey and the palette id.
    QVariantMap keys;
    keys.insert(QStringLiteral("selectedName"), QStringLiteral("appearance-selected-name"));
    keys.insert(QStringLiteral("preview"), QStringLiteral("appearance-preview"));
    keys.insert(QStringLiteral("progressToggle"), QStringLiteral("appearance-progress-toggle"));
    keys.insert(QStringLiteral("progressSteps"), QStringLiteral("appearance-progress-steps"));
    keys.insert(QStringLiteral("scroll"), QStringLiteral("appearance-gallery-scroll"));
    return keys;
}

QString AppearanceGallery::noControllerText()
{
    return QStringLiteral("Откройте оформление через настройки приложения, чтобы применить тему.");
}

QString AppearanceGallery::notSavedText()
{
    return QStringLiteral("Тема не сохранена. Проверьте доступ к папке приложения и попробуйте снова.");
}

void AppearanceGallery::choose(int index)
{
    if (index < 0 || index >= AppearancePalette::all().size() || _disposed)
        return;
    // The returned task is dropped on purpose: a QCoro task starts at once and runs on without its
    // handle.
    doChoose(index);
}

QCoro::Task<> AppearanceGallery::doChoose(int index)
{
    if (!_controller) {
        Q_EMIT message(noControllerText(), messageMs);
        co_return;
    }
    // The gallery may be destroyed while the save is pending, so after the await members are
    // reached only through this guarded pointer.
    QPointer<AppearanceGallery> self(this);
    bool saved = true;
    try {
        const QString id = AppearancePalette::all().at(index).id;
        QCoro::Task<> applying = _controller->apply(id);
        co_await applying;
    } catch (const std::exception &) {
        // An unknown theme and a failed write end up here alike, and the user sees one general
        // message for both.
        saved = false;
    }
    // The pointer is tested first, because reading _disposed of a destroyed gallery would be
    // invalid.
    if (!self || self->_disposed)
        co_return;
    if (!saved) {
        Q_EMIT self->message(notSavedText(), messageMs);
        co_return;
    }
    // The controller emits themeChanged before apply finishes, so followTheme has usually set this
    // index already.
    self->_selected = index;
    Q_EMIT self->changed();
}

void AppearanceGallery::dispose()
{
    // A save already under way is not cancelled; the controller completes it and only this gallery
    // ignores the result.
    _disposed = true;
}

} // namespace tessary
