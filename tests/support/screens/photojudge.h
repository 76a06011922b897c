#pragma once

#include "screennode.h"

#include <QHash>
#include <QImage>
#include <QList>
#include <QPoint>
#include <QRect>
#include <QStringList>
#include <array>

namespace tessary::test {

// Judges a photograph of a screen from its pixels, with the accessibility tree saying what
// is where: what the tree lists a person must also be able to see. A control can be in the
// tree and on no pixel at all (a style's fill left out by the renderer), so every
// photograph a screen test takes is judged here:
// - every showing button's label or icon stands out from the button's own fill (its most
//   common colour): by 3 : 1 when the button is enabled, by 1.5 : 1 when it is faded out;
// - every open dialog, pop-up, menu or drawer has a solid body (one colour along a line
//   just inside its edge, not the page's text showing through) and a visible edge (the
//   body's colour stops at its border);
// - a switch shows its knob, and its two states, once both have been photographed, differ
//   by 3 : 1 somewhere on it;
// - a tooltip's words stand out from its body by 4.5 : 1, as any text a person reads.
// While a dialog, menu or drawer is open, only what lies on the top one is judged: the rest
// is dimmed or covered.
class PhotoJudge
{
public:
    // The faults a person would see; empty when the photograph looks right. `origin` is the
    // photograph's top-left corner on the screen, where the nodes' rectangles are; the nodes
    // are listed in the tree's order, each with its layer (ScreenNode::layer).
    QStringList judge(const QImage &photograph, QPoint origin, const QList<ScreenNode> &nodes);

    // The roles of the nodes the judge looks at, for the one question to the tree.
    static QStringList roles();
    // The roles of what opens over a page: a node inside one of them lies on it.
    static QStringList layers();

    // WCAG's contrast ratio of two colours, from 1 (the same) to 21 (black on white).
    static double contrast(QRgb one, QRgb other);
    // The most common colour of the area: a control's fill, a page's background.
    static QRgb fill(const QImage &image, const QRect &area);
    // The smallest rectangle holding every pixel of the area that stands out from the area's
    // most common colour by `ratio` or more: where its words and marks are drawn. Empty when
    // none does.
    static QRect ink(const QImage &image, const QRect &area, double ratio = 2.0);
    // How far the most different pixel of the area stands out from its most common colour.
    static double standOut(const QImage &image, const QRect &area);

    // A pressable control photographed at rest, under the pointer and held down (each
    // picture the control's own rectangle): a person sees each state arrive, its fill moved
    // from the one before by `kStateChange`, and reads its words on its fill in each by the
    // reading contrast. The faults, named by `name`; empty when the control answers so.
    static QStringList judgeStates(const QString &name, const QImage &rest, const QImage &hovered, const QImage &held);
    // Material's hover wash moves a fill by 1.11–1.27 : 1 on the palettes' fills; a fixed
    // dark wash of 4–6 % moved a dark fill by 1.01–1.06 : 1, which no one sees.
    static constexpr double kStateChange = 1.10;
    static constexpr double kReadable = 4.5;

private:
    QStringList judgeButton(const QImage &image, const QRect &area, const ScreenNode &node) const;
    QStringList judgeBody(const QImage &image, const QRect &area, const ScreenNode &node) const;
    QStringList judgeToolTip(const QImage &image, const QRect &area, const ScreenNode &node) const;
    QStringList judgeSwitch(const QImage &image, const QRect &area, const ScreenNode &node);

    // The last look of each switch in each of its two states, by name.
    QHash<QString, std::array<QImage, 2>> _switches;
};

} // namespace tessary::test
