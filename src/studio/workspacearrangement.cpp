/*
 * Works out how a window's width is shared between two side panes and the dialog, and what the
 * buttons that toggle them say. Preferred widths and the collapsed and focused flags live in the
 * WorkspaceLayout; this class holds the available width, the wide flag and whether there is a
 * project, and computes the rest on demand. The navigation pane is sized first, and the project
 * pane gets what it leaves. Drags and presses go to the layout, whose change signal is passed on
 * as this object's own.
 */
#include "studio/workspacearrangement.h"

#include <algorithm>
#include <cmath>

namespace tessary {

namespace {

constexpr qreal kMinimum = WorkspaceLayout::kMinimumWidth;
constexpr qreal kMaximum = WorkspaceLayout::kMaximumWidth;

// A side pane's limit: what the width leaves after the dialog and the other pane, never
// below the narrowest pane nor above the widest.
qreal limitOf(qreal room)
{
    // With a minimum of 200, a room of 150 or -50 still gives 200. The later clamps rely on this,
    // since std::clamp needs an upper bound that is not below the lower one.
    return std::clamp(room, kMinimum, kMaximum);
}

} // namespace

WorkspaceArrangement::WorkspaceArrangement(QObject *parent)
    : QObject(parent)
{
}

void WorkspaceArrangement::setLayout(WorkspaceLayout *layout)
{
    if (_layout == layout)
        return;
    // Drops the link to the former layout, whose changes would otherwise still be announced here.
    // Before the first layout the connection is empty and this does nothing.
    disconnect(_layoutChanged);
    _layout = layout;
    if (layout)
        _layoutChanged = connect(layout, &WorkspaceLayout::changed, this, &WorkspaceArrangement::changed);
    Q_EMIT changed();
}

void WorkspaceArrangement::setAvailableWidth(qreal width)
{
    // NaN differs even from itself, so the comparison alone would let it through and into the
    // width sums.
    if (std::isnan(width) || width == _availableWidth)
        return;
    _availableWidth = width;
    Q_EMIT changed();
}

void WorkspaceArrangement::setWide(bool wide)
{
    if (wide == _wide)
        return;
    _wide = wide;
    Q_EMIT changed();
}

void WorkspaceArrangement::setHasProject(bool hasProject)
{
    if (hasProject == _hasProject)
        return;
    _hasProject = hasProject;
    Q_EMIT changed();
}

// What the layout's flags allow, whatever the window's width; navigationShown adds the wide
// condition.
bool WorkspaceArrangement::navigationVisible() const
{
    return _layout && !_layout->focused() && !_layout->navigationCollapsed();
}

bool WorkspaceArrangement::projectVisible() const
{
    return _layout && _hasProject && !_layout->focused() && !_layout->secondaryCollapsed();
}

bool WorkspaceArrangement::navigationShown() const
{
    return _wide && navigationVisible();
}

bool WorkspaceArrangement::projectShown() const
{
    return _wide && projectVisible();
}

qreal WorkspaceArrangement::navigationLimit() const
{
    // Reserves the project pane's minimum and not its real width: projectWidth itself depends on
    // navigationWidth, so asking for it here would recurse without end.
    const qreal projectRoom = projectShown() ? kMinimum + kDivider : 0;
    return limitOf(_availableWidth - kDialogMinimum - kDivider - projectRoom);
}

qreal WorkspaceArrangement::navigationWidth() const
{
    // The preference is clamped only as it is read. A narrow window therefore leaves the stored
    // width alone, and the pane grows back when there is room again.
    const qreal preferred = _layout ? _layout->navigationWidth() : WorkspaceLayout::kNavigationDefault;
    return std::clamp(preferred, kMinimum, navigationLimit());
}

qreal WorkspaceArrangement::projectLimit() const
{
    // Uses the navigation pane's real width, so when space is short the project pane gives way
    // first.
    const qreal navigationRoom = navigationShown() ? navigationWidth() + kDivider : 0;
    return limitOf(_availableWidth - kDialogMinimum - kDivider - navigationRoom);
}

qreal WorkspaceArrangement::projectWidth() const
{
    const qreal preferred = _layout ? _layout->secondaryWidth() : WorkspaceLayout::kSecondaryDefault;
    return std::clamp(preferred, kMinimum, projectLimit());
}

qreal WorkspaceArrangement::dialogWidth() const
{
    // A side pane keeps its 200 pixels even when that leaves the dialog less than 420.
    qreal width = _availableWidth;
    if (navigationShown())
        width -= navigationWidth() + kDivider;
    if (projectShown())
        width -= projectWidth() + kDivider;
    return std::max<qreal>(0, width);
}

QString WorkspaceArrangement::navigationHint() const
{
    // In the narrow layout a press asks for the list instead of folding it, so neither of the
    // other hints would fit.
    if (!_wide)
        return QStringLiteral("Список чатов");
    return navigationVisible() ? QStringLiteral("Свернуть список чатов") : QStringLiteral("Развернуть список чатов");
}

QString WorkspaceArrangement::navigationIcon() const
{
    return navigationShown() ? QStringLiteral("chevron_left") : QStringLiteral("view_sidebar");
}

QString WorkspaceArrangement::projectHint() const
{
    return projectShown() ? QStringLiteral("Свернуть сведения о проекте")
                          : QStringLiteral("Развернуть сведения о проекте");
}

QString WorkspaceArrangement::projectIcon() const
{
    return projectShown() ? QStringLiteral("chevron_right") : QStringLiteral("info_outline");
}

QString WorkspaceArrangement::focusHint() const
{
    return _layout && _layout->focused() ? QStringLiteral("Вернуть обычный вид") : QStringLiteral("Развернуть диалог");
}

QString WorkspaceArrangement::focusIcon() const
{
    return _layout && _layout->focused() ? QStringLiteral("fullscreen_exit") : QStringLiteral("fullscreen");
}

void WorkspaceArrangement::dragNavigation(qreal delta)
{
    if (!_layout || std::isnan(delta))
        return;
    const qreal limit = navigationLimit();
    // Starts from the width the limit allows, not from a larger stored one. With 400 stored and a
    // limit of 300, a delta of -10 gives 290; starting from 400 would give 390, clamped back to
    // 300, and the drag would seem stuck.
    const qreal current = std::min(_layout->navigationWidth(), limit);
    _layout->resizeNavigation(std::clamp(current + delta, kMinimum, limit));
}

void WorkspaceArrangement::resetNavigation()
{
    if (_layout)
        _layout->resizeNavigation(WorkspaceLayout::kNavigationDefault);
}

void WorkspaceArrangement::dragProject(qreal delta)
{
    if (!_layout || std::isnan(delta))
        return;
    const qreal limit = projectLimit();
    const qreal current = std::min(_layout->secondaryWidth(), limit);
    // The sign is the reverse of dragNavigation's: a positive delta narrows this pane, so 300 with
    // a delta of 20 becomes 280.
    _layout->resizeSecondary(std::clamp(current - delta, kMinimum, limit));
}

void WorkspaceArrangement::resetProject()
{
    if (_layout)
        _layout->resizeSecondary(WorkspaceLayout::kSecondaryDefault);
}

void WorkspaceArrangement::pressNavigation()
{
    // When not wide, the press only emits a request and leaves the layout's flags as they are.
    if (!_wide)
        Q_EMIT navigationRequested();
    else if (_layout)
        _layout->toggleNavigation();
}

void WorkspaceArrangement::pressProject()
{
    if (!_wide)
        Q_EMIT projectRequested();
    else if (_layout)
        _layout->toggleSecondary();
}

} // namespace tessary
