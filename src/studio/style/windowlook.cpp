#include "windowlook.h"

#include "controlaccessibility.h"

#include <QFont>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QStringList>

namespace tessary {

namespace {

// The course's type family is not shipped; it maps onto the sans-serif fonts at hand.
void mapCourseFont()
{
    QStringList substitutes;
    substitutes << QStringLiteral("Noto Sans") << QStringLiteral("DejaVu Sans") << QStringLiteral("Liberation Sans");
    QFont::insertSubstitutions(QStringLiteral("CourseSans"), substitutes);
}

// The program's windows are flat forms and lists: Qt Quick's software renderer draws them
// with a fraction of the memory and start-up time OpenGL takes, which on a computer without
// a graphics driver is Mesa's rasteriser with its LLVM compiler (about 80 MiB and half a
// second before the first picture). The style draws every control with plain items, which
// this renderer shows. A renderer chosen through Qt's own variables still wins.
void chooseRenderer()
{
    if (qEnvironmentVariableIsSet("QT_QUICK_BACKEND") || qEnvironmentVariableIsSet("QSG_RHI_BACKEND"))
        return;
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
}

} // namespace

const char *WindowLook::styleName()
{
    return "Tessary.Style";
}

void WindowLook::prepare()
{
    QQuickStyle::setStyle(QString::fromLatin1(styleName()));
    mapCourseFont();
    chooseRenderer();
    ControlAccessibility::install();
}

} // namespace tessary
