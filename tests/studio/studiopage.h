#pragma once

// The studio's page as a person sees it: the part of its window below its top bar and its
// tabs, where the wheel turns the page. A control the page has scrolled under the bars is
// still "showing" to the screen reader, but nobody sees it.

#include "accessiblescreen.h"

#include <QThread>
#include <algorithm>

namespace tessary::test {

// The part of the studio's window `frame` below its bar and its tabs.
inline QRect pageBelowBars(AccessibleScreen &screen, const QRect &frame)
{
    QRect page = frame;
    const ScreenNode tabs = screen.look(ScreenQuery::ofRole(QStringLiteral("page tab list")));
    page.setTop(std::max(page.top() + 110, tabs ? tabs.rect.bottom() + 1 : 0));
    return page;
}

// The page below the bars, photographed to `path`: a control the page has scrolled under
// them is not on screen and is not judged as if it were.
inline QImage photographPage(AccessibleScreen &screen, const QRect &page, const QString &path)
{
    QThread::msleep(400);
    return screen.photograph(page, path);
}

} // namespace tessary::test
