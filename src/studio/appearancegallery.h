#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

namespace tessary {

class AppearanceController;
struct AppearancePalette;

// The appearance gallery: the twenty palettes as cards with a small picture each, one
// click to apply (and store) a palette, and a sample conversation in the selected palette
// in a computer or a phone shape. The screen finds the window's AppearanceController
// (AppearanceScope) and sets it here; without one, a click only explains where to go.
class AppearanceGallery : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_MOC_INCLUDE("studio/appearancecontroller.h")
    Q_PROPERTY(tessary::AppearanceController *controller READ controller WRITE setController NOTIFY controllerChanged)
    Q_PROPERTY(qreal width READ width WRITE setWidth NOTIFY layoutChanged)
    Q_PROPERTY(int cardsPerRow READ cardsPerRow NOTIFY layoutChanged)
    Q_PROPERTY(qreal cardWidth READ cardWidth NOTIFY layoutChanged)
    Q_PROPERTY(qreal gap READ gap CONSTANT)
    Q_PROPERTY(QVariantList cards READ cards NOTIFY changed)
    Q_PROPERTY(int selectedIndex READ selectedIndex NOTIFY changed)
    Q_PROPERTY(QString selectedName READ selectedName NOTIFY changed)
    Q_PROPERTY(QString selectedDescription READ selectedDescription NOTIFY changed)
    Q_PROPERTY(QVariantMap sampleTheme READ sampleTheme NOTIFY changed)
    Q_PROPERTY(bool phonePreview READ phonePreview WRITE setPhonePreview NOTIFY changed)
    Q_PROPERTY(bool progressExpanded READ progressExpanded WRITE setProgressExpanded NOTIFY changed)
    Q_PROPERTY(QString progressToggleText READ progressToggleText NOTIFY changed)
    Q_PROPERTY(QString progressToggleIcon READ progressToggleIcon NOTIFY changed)
    Q_PROPERTY(qreal sampleWidth READ sampleWidth WRITE setSampleWidth NOTIFY layoutChanged)
    Q_PROPERTY(qreal textScale READ textScale WRITE setTextScale NOTIFY layoutChanged)
    Q_PROPERTY(bool sampleWide READ sampleWide NOTIFY layoutChanged)
    Q_PROPERTY(qreal sampleMaxWidth READ sampleMaxWidth NOTIFY changed)
    Q_PROPERTY(QVariantMap sample READ sample CONSTANT)
    Q_PROPERTY(QVariantMap keys READ keys CONSTANT)
    Q_PROPERTY(QString pageTitle READ pageTitle CONSTANT)

public:
    explicit AppearanceGallery(QObject *parent = nullptr);

    AppearanceController *controller() const;
    void setController(AppearanceController *controller);

    // The width the cards flow in.
    qreal width() const { return _width; }
    void setWidth(qreal width);
    int cardsPerRow() const { return cardsPerRowFor(_width); }
    qreal cardWidth() const { return cardWidthFor(_width); }
    static qreal gap() { return 10; }
    // 5 from 1050 pixels, 3 from 600, 2 from 340, else 1; never 4.
    static int cardsPerRowFor(qreal width);
    static qreal cardWidthFor(qreal width);

    // One map per palette, in list order: "key", "id", "name", "description", "dark",
    // "kind" ("Тёмная"/"Светлая"), "applied", and "miniature" with the picture's colours.
    QVariantList cards() const;
    int selectedIndex() const { return _selected; }
    QString selectedName() const;
    QString selectedDescription() const;
    // The sample's own theme: the colour roles generated from the palette's accent and
    // brightness with the palette's colours laid over them, its text style and its frame.
    QVariantMap sampleTheme() const;
    static QVariantMap sampleThemeOf(const AppearancePalette &palette);

    bool phonePreview() const { return _phone; }
    void setPhonePreview(bool phone);
    bool progressExpanded() const { return _progressExpanded; }
    void setProgressExpanded(bool expanded);
    QString progressToggleText() const;
    QString progressToggleIcon() const;

    // The width the sample is given and the window's text scaling (1 = none).
    qreal sampleWidth() const { return _sampleWidth; }
    void setSampleWidth(qreal width);
    qreal textScale() const { return _textScale; }
    void setTextScale(qreal scale);
    // Only the wide sample has its two side columns.
    bool sampleWide() const { return isWideSample(_phone, _sampleWidth, _textScale); }
    static bool isWideSample(bool phone, qreal width, qreal textScale);
    qreal sampleMaxWidth() const { return _phone ? 390 : 1200; }

    // The sample conversation's texts.
    static QVariantMap sample();
    // The stable identifiers of the gallery's controls.
    static QVariantMap keys();
    static QString cardKey(const QString &paletteId) { return QStringLiteral("appearance-") + paletteId; }
    static QString pageTitle() { return QStringLiteral("Варианты оформления"); }

    // A click on the card of the palette at `index`.
    Q_INVOKABLE void choose(int index);
    Q_INVOKABLE void toggleProgress() { setProgressExpanded(!_progressExpanded); }
    // Ends the gallery: late answers no longer change it.
    Q_INVOKABLE void dispose();

    QCoro::Task<> doChoose(int index);

    static QString noControllerText();
    static QString notSavedText();
    static constexpr int messageMs = 4000;

Q_SIGNALS:
    void controllerChanged();
    void layoutChanged();
    void changed();
    // A message at the bottom of the window for `ms` milliseconds.
    void message(const QString &text, int ms);

private:
    void followTheme();

    QPointer<AppearanceController> _controller;
    qreal _width = 0;
    qreal _sampleWidth = 0;
    qreal _textScale = 1;
    int _selected = 0;
    bool _phone = false;
    bool _progressExpanded = true;
    bool _disposed = false;
};

} // namespace tessary
