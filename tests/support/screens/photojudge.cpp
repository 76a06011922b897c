#include "photojudge.h"

#include <QColor>
#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace tessary::test {

namespace {

const QStringList kButtonRoles = {QStringLiteral("push button"), QStringLiteral("toggle button")};
// Dialogs, pop-ups, drawers and the lists of drop-downs are read out as dialogs, menus as
// pop-up menus.
const QStringList kBodyRoles = {QStringLiteral("dialog"), QStringLiteral("popup menu")};
const QString kSwitchRole = QStringLiteral("check box");
const QString kToolTipRole = QStringLiteral("tool tip");

// A label a person reads at a glance stands out by 3 : 1 at its strongest pixel (the
// design asks 4.5 : 1 of its texts; antialiased strokes seldom reach their full colour).
// A faded, disabled button still shows what it is, by about 1.6 : 1; an undrawn one not at
// all (1.0–1.2 : 1).
constexpr double kEnabledLabel = 3.0;
constexpr double kFadedLabel = 1.5;
constexpr double kSwitchStates = 3.0;
// A tooltip is read, not glanced at: its words stand out from its body by the reading
// contrast. Its text is small and sharp, so its strongest pixels reach their full colour.
constexpr double kToolTipText = 4.5;
// A tooltip's rounded corners show the page; they are left out of its body.
constexpr int kToolTipCorner = 4;
// Colours this close count as one: a body's fill drawn by the renderer is exact.
constexpr int kSameColour = 6;
// The share of a body's inner line that may be ragged (short runs of changing colour, as
// glyph edges of the page's text showing through make), and of its edge that may look like
// the body itself.
constexpr double kRaggedShare = 0.04;
constexpr double kPlainEdgeShare = 0.2;
// How far beyond a body's edge the page is seen without the body's shadow.
constexpr int kBeyond = 10;

double luminance(QRgb colour)
{
    const auto channel = [](int value) {
        const double c = value / 255.0;
        return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(qRed(colour)) + 0.7152 * channel(qGreen(colour)) + 0.0722 * channel(qBlue(colour));
}

bool same(QRgb one, QRgb other)
{
    return std::abs(qRed(one) - qRed(other)) <= kSameColour && std::abs(qGreen(one) - qGreen(other)) <= kSameColour
           && std::abs(qBlue(one) - qBlue(other)) <= kSameColour;
}

QRgb pixel(const QImage &image, int x, int y)
{
    return image.pixel(x, y) | 0xFF000000u;
}

QRgb mostCommon(const QImage &image, const QRect &area)
{
    std::unordered_map<QRgb, int> counts;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x)
            ++counts[pixel(image, x, y)];
    }
    return std::max_element(counts.begin(), counts.end(), [](auto &a, auto &b) { return a.second < b.second; })->first;
}

QString describe(const ScreenNode &node)
{
    return QStringLiteral("%1 \"%2\" at %3,%4 %5x%6")
        .arg(node.role, node.name)
        .arg(node.rect.x())
        .arg(node.rect.y())
        .arg(node.rect.width())
        .arg(node.rect.height());
}

// The colours along a line of pixels.
QList<QRgb> line(const QImage &image, QPoint from, QPoint step, int length)
{
    QList<QRgb> colours;
    for (int index = 0; index < length; ++index) {
        const QPoint at = from + step * index;
        if (image.rect().contains(at))
            colours << pixel(image, at.x(), at.y());
    }
    return colours;
}

// How many pixels of the line lie in runs of fewer than three alike: what text crossing the
// line leaves, while a body's fill and the bands of a highlighted entry make long runs.
int ragged(const QList<QRgb> &colours)
{
    int count = 0;
    for (int start = 0; start < colours.size();) {
        int end = start + 1;
        while (end < colours.size() && same(colours[end], colours[start]))
            ++end;
        if (end - start < 3)
            count += end - start;
        start = end;
    }
    return count;
}

QRgb mostCommon(const QList<QRgb> &colours)
{
    std::unordered_map<QRgb, int> counts;
    for (QRgb colour : colours)
        ++counts[colour];
    return std::max_element(counts.begin(), counts.end(), [](auto &a, auto &b) { return a.second < b.second; })->first;
}

} // namespace

QStringList PhotoJudge::roles()
{
    return kButtonRoles + kBodyRoles + QStringList{kSwitchRole, kToolTipRole};
}

QStringList PhotoJudge::layers()
{
    return kBodyRoles;
}

double PhotoJudge::contrast(QRgb one, QRgb other)
{
    const double a = luminance(one);
    const double b = luminance(other);
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

QRgb PhotoJudge::fill(const QImage &image, const QRect &area)
{
    const QRect inside = area.intersected(image.rect());
    return inside.isEmpty() ? QRgb(0) : mostCommon(image, inside);
}

QRect PhotoJudge::ink(const QImage &image, const QRect &area, double ratio)
{
    const QRect inside = area.intersected(image.rect());
    if (inside.isEmpty())
        return {};
    const QRgb fill = mostCommon(image, inside);
    QRect marks;
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        for (int x = inside.left(); x <= inside.right(); ++x) {
            if (contrast(fill, pixel(image, x, y)) >= ratio)
                marks |= QRect(x, y, 1, 1);
        }
    }
    return marks;
}

double PhotoJudge::standOut(const QImage &image, const QRect &area)
{
    const QRect inside = area.intersected(image.rect());
    if (inside.isEmpty())
        return 1.0;
    const QRgb fill = mostCommon(image, inside);
    double strongest = 1.0;
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        for (int x = inside.left(); x <= inside.right(); ++x)
            strongest = std::max(strongest, contrast(fill, pixel(image, x, y)));
    }
    return strongest;
}

QStringList PhotoJudge::judgeStates(const QString &name, const QImage &rest, const QImage &hovered, const QImage &held)
{
    struct Look
    {
        const char *state;
        QImage image;
        QRect inside;
        QRgb fill = 0;
    };
    QList<Look> looks{{"at rest", rest, {}, 0}, {"under the pointer", hovered, {}, 0}, {"held down", held, {}, 0}};
    QStringList faults;
    for (Look &look : looks) {
        look.image = look.image.convertToFormat(QImage::Format_RGB32);
        // Clear of the control's edge and rounded corners, where the page or an outline shows.
        const int rim = std::max(2, look.image.height() / 5);
        look.inside = look.image.rect().adjusted(4, rim, -4, -rim);
        if (look.inside.isEmpty()) {
            faults << QStringLiteral("%1: no picture %2").arg(name, QLatin1String(look.state));
            return faults;
        }
        look.fill = fill(look.image, look.inside);
        const double words = standOut(look.image, look.inside);
        if (words < kReadable) {
            faults << QStringLiteral("%1 %2: its words stand out from its fill %3 by only %4 : 1 (at least %5 : 1 wanted)")
                          .arg(name, QLatin1String(look.state), QColor(look.fill).name())
                          .arg(words, 0, 'f', 2)
                          .arg(kReadable, 0, 'f', 1);
        }
    }
    for (int index = 1; index < looks.size(); ++index) {
        const double change = contrast(looks[index - 1].fill, looks[index].fill);
        if (change < kStateChange) {
            faults << QStringLiteral("%1 %2 looks as it does %3: its fill moves %4 → %5, only %6 : 1 (at least %7 : 1 wanted)")
                          .arg(name, QLatin1String(looks[index].state), QLatin1String(looks[index - 1].state),
                               QColor(looks[index - 1].fill).name(), QColor(looks[index].fill).name())
                          .arg(change, 0, 'f', 2)
                          .arg(kStateChange, 0, 'f', 2);
        }
    }
    return faults;
}

QStringList PhotoJudge::judge(const QImage &photograph, QPoint origin, const QList<ScreenNode> &nodes)
{
    const QImage image = photograph.convertToFormat(QImage::Format_RGB32);
    // The last body opened lies on top of every other.
    int top = -1;
    for (int index = 0; index < nodes.size(); ++index) {
        if (kBodyRoles.contains(nodes[index].role))
            top = index;
    }
    const auto onTop = [&](const ScreenNode &node) {
        for (int layer = node.layer; layer >= 0 && layer < nodes.size(); layer = nodes[layer].layer) {
            if (layer == top)
                return true;
        }
        return false;
    };
    QStringList faults;
    for (const ScreenNode &node : nodes) {
        const QRect area = node.rect.translated(-origin);
        // Only what the photograph holds whole, and is big enough to hold a label.
        if (area.width() < 8 || area.height() < 8 || !image.rect().contains(area))
            continue;
        if (kBodyRoles.contains(node.role))
            faults << judgeBody(image, area, node);
        else if (top >= 0 && !onTop(node))
            continue;
        else if (kButtonRoles.contains(node.role))
            faults << judgeButton(image, area, node);
        else if (node.role == kSwitchRole)
            faults << judgeSwitch(image, area, node);
        else if (node.role == kToolTipRole)
            faults << judgeToolTip(image, area, node);
    }
    return faults;
}

QStringList PhotoJudge::judgeButton(const QImage &image, const QRect &area, const ScreenNode &node) const
{
    // The rim is left out: a hover's or a neighbour's edge may touch it.
    const double ratio = standOut(image, area.adjusted(2, 2, -2, -2));
    const double wanted = node.has(QStringLiteral("enabled")) ? kEnabledLabel : kFadedLabel;
    if (ratio >= wanted)
        return {};
    return {QStringLiteral("%1: its label stands out from its fill by only %2 : 1 (at least %3 : 1 wanted)")
                .arg(describe(node))
                .arg(ratio, 0, 'f', 2)
                .arg(wanted, 0, 'f', 1)};
}

QStringList PhotoJudge::judgeToolTip(const QImage &image, const QRect &area, const ScreenNode &node) const
{
    const double ratio = standOut(image, area.adjusted(kToolTipCorner, kToolTipCorner, -kToolTipCorner, -kToolTipCorner));
    if (ratio >= kToolTipText)
        return {};
    return {QStringLiteral("%1: its words stand out from its body by only %2 : 1 (at least %3 : 1 wanted)")
                .arg(describe(node))
                .arg(ratio, 0, 'f', 2)
                .arg(kToolTipText, 0, 'f', 1)};
}

QStringList PhotoJudge::judgeBody(const QImage &image, const QRect &area, const ScreenNode &node) const
{
    if (area.width() < 40 || area.height() < 40)
        return {};
    // The side that faces the page: a drawer along the window's left edge opens to its right.
    const bool leftSide = area.left() >= kBeyond;
    if (!leftSide && area.right() >= image.width() - kBeyond)
        return {};
    const int step = leftSide ? -1 : 1;
    const int inner = leftSide ? area.left() + 4 : area.right() - 4;
    const int edge = leftSide ? area.left() - 1 : area.right() + 1;
    const int beyond = (leftSide ? area.left() : area.right()) + step * kBeyond;
    // Clear of rounded corners.
    const int top = area.top() + 12;
    const int length = area.height() - 24;
    const QList<QRgb> inside = line(image, QPoint(inner, top), QPoint(0, 1), length);
    const QList<QRgb> border = line(image, QPoint(edge, top), QPoint(0, 1), length);
    const QList<QRgb> page = line(image, QPoint(beyond, top), QPoint(0, 1), length);
    if (inside.isEmpty() || border.size() != inside.size() || page.size() != inside.size())
        return {};
    QStringList faults;
    const QRgb body = mostCommon(inside);
    // Where the body is missing, the page (dimmed, under a modal one) shows inside it as it
    // shows beyond it: glyphs of its text, or a band of its own colour where the body's
    // colour is another.
    int seeThrough = 0;
    for (int index = 0; index < inside.size(); ++index)
        seeThrough += !same(body, page[index]) && same(inside[index], page[index]) ? 1 : 0;
    if (ragged(inside) > kRaggedShare * inside.size() || seeThrough > kRaggedShare * inside.size())
        faults << QStringLiteral("%1: no solid body; what lies behind it shows through along its edge (%2 of %3 "
                                 "pixels ragged, %4 the page's own)")
                      .arg(describe(node))
                      .arg(ragged(inside))
                      .arg(inside.size())
                      .arg(seeThrough);
    const int plain = int(std::count_if(border.begin(), border.end(), [&](QRgb colour) { return same(colour, body); }));
    if (plain > kPlainEdgeShare * border.size())
        faults << QStringLiteral("%1: no visible edge; its body runs into what lies beside it").arg(describe(node));
    return faults;
}

QStringList PhotoJudge::judgeSwitch(const QImage &image, const QRect &area, const ScreenNode &node)
{
    QStringList faults;
    const double ratio = standOut(image, area);
    if (ratio < (node.has(QStringLiteral("enabled")) ? kEnabledLabel : kFadedLabel))
        faults << QStringLiteral("%1: no knob or track to see (%2 : 1)").arg(describe(node)).arg(ratio, 0, 'f', 2);
    if (node.name.isEmpty())
        return faults;
    const int state = node.has(QStringLiteral("checked")) ? 1 : 0;
    std::array<QImage, 2> &looks = _switches[node.name];
    looks[state] = image.copy(area);
    const QImage &other = looks[1 - state];
    if (other.isNull() || other.size() != area.size())
        return faults;
    double strongest = 1.0;
    for (int y = 0; y < other.height(); ++y) {
        for (int x = 0; x < other.width(); ++x)
            strongest = std::max(strongest, contrast(pixel(other, x, y), pixel(looks[state], x, y)));
    }
    if (strongest < kSwitchStates)
        faults << QStringLiteral("%1: on and off differ by only %2 : 1 (at least %3 : 1 wanted)")
                      .arg(describe(node))
                      .arg(strongest, 0, 'f', 2)
                      .arg(kSwitchStates, 0, 'f', 1);
    return faults;
}

} // namespace tessary::test
