#pragma once

// Reads a long text that a scrolling list shows in pieces (a streamed answer drawn as
// blocks), as a person with a screen reader and a mouse would: the list's scroll bar is
// dragged to its top, then down a little at a time, and at each stop the showing pieces are
// read from the accessibility tree, top to bottom. Pieces seen at two stops are counted
// once, so the text comes out whole and in the order the screen shows it. A window taller
// than the screen's default makes the stops few.

#include "accessiblescreen.h"

#include <QElapsedTimer>
#include <QThread>
#include <algorithm>

namespace tessary::test {

struct ScrolledReading
{
    // The pieces in the order shown, each once.
    QStringList pieces;
    // Why the reading stopped before the end; empty when it reached `last`.
    QString problem;
    int stops = 0;

    QString text() const { return pieces.join(QString()); }
};

// The showing nodes that `piece` finds, top to bottom.
inline QList<ScreenNode> showingPieces(AccessibleScreen &screen, const ScreenQuery &piece)
{
    QList<ScreenNode> nodes = screen.all(piece);
    std::sort(nodes.begin(), nodes.end(), [](const ScreenNode &a, const ScreenNode &b) { return a.rect.y() < b.rect.y(); });
    return nodes;
}

// The text of a piece node as a screen reader says it: its name, which for the studio's
// selectable text is the text itself, line breaks as they were sent.
inline QString readPiece(const ScreenNode &node)
{
    return node.name.isEmpty() ? node.text : node.name;
}

// Reads until the text read ends with `last` (the end of what was sent). `piece` finds the
// list's text pieces; `first` the piece that opens the text.
inline ScrolledReading readScrolledPieces(AccessibleScreen &screen, const ScreenQuery &piece, const ScreenQuery &first,
                                          const QString &last, int maxStops = 20000)
{
    ScrolledReading reading;
    QList<ScreenNode> shown = showingPieces(screen, piece);
    if (shown.isEmpty()) {
        reading.problem = QStringLiteral("no piece of the text shows");
        return reading;
    }
    const auto ends = [&] { return reading.text().endsWith(last); };
    // The list's own scroll bar: the one right of its pieces, spanning the most of them.
    ScreenNode bar;
    for (const ScreenNode &candidate : screen.all(ScreenQuery::ofRole(QStringLiteral("scroll bar")))) {
        if (candidate.rect.left() >= shown.first().rect.right() - 4 && candidate.rect.height() > bar.rect.height())
            bar = candidate;
    }
    if (!screen.look(first, 0)) {
        if (!bar) {
            reading.problem = QStringLiteral("the text's start is out of view and the list has no scroll bar");
            return reading;
        }
        // The list stands at its newest text: its handle is at the bottom of the bar.
        const int x = bar.rect.center().x();
        if (!screen.drag(QPoint(x, bar.rect.bottom() - 2), QPoint(x, bar.rect.top() - 40))
            || !screen.look(first, 10000)) {
            reading.problem = QStringLiteral("dragging the scroll bar to its top did not show the text's start");
            return reading;
        }
    }
    int handle = bar ? bar.rect.top() + 2 : 0;
    int step = 8;
    // Where the pieces stood at the last stop: a stop that moves none of them is the end.
    QList<int> before;
    while (reading.stops < maxStops) {
        ++reading.stops;
        // A drag's scroll settles within a frame or two; read once two looks agree.
        QStringList now;
        QList<int> places;
        for (int look = 0; look < 20; ++look) {
            QStringList texts;
            QList<int> tops;
            for (const ScreenNode &node : showingPieces(screen, piece)) {
                texts << readPiece(node);
                tops << node.rect.top();
            }
            if (tops == places && !texts.isEmpty())
                break;
            now = texts;
            places = tops;
            QThread::msleep(60);
        }
        if (reading.pieces.isEmpty()) {
            reading.pieces = now;
        } else {
            const qsizetype at = now.indexOf(reading.pieces.last());
            if (at < 0) {
                // The stop went past what was read: back, and smaller stops from now on.
                if (step == 1) {
                    reading.problem = QStringLiteral("a scroll step of one pixel skipped a piece");
                    return reading;
                }
                screen.drag(QPoint(bar.rect.center().x(), handle), QPoint(bar.rect.center().x(), handle - step));
                handle -= step;
                step = std::max(1, step / 2);
                continue;
            }
            reading.pieces << now.mid(at + 1);
            // Most of the view was read before: longer stops.
            if (now.size() - at - 1 < std::max<qsizetype>(1, now.size() / 3))
                step = std::min(step * 2, std::max(1, bar.rect.height() / 4));
        }
        if (ends())
            return reading;
        if (!bar || places == before) {
            reading.problem = QStringLiteral("the list's end came before the text's end");
            return reading;
        }
        before = places;
        const int x = bar.rect.center().x();
        screen.drag(QPoint(x, handle), QPoint(x, handle + step));
        handle += step;
    }
    reading.problem = QStringLiteral("not read within %1 stops").arg(maxStops);
    return reading;
}

} // namespace tessary::test
