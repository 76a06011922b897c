#pragma once

#include <QJsonObject>
#include <QPoint>
#include <QRect>
#include <QString>
#include <QStringList>
#include <optional>
#include <utility>

namespace tessary::test {

// One node of a program's accessibility tree as the driver read it: its rectangle is in
// screen pixels, so a click at its middle lands where a person would click.
struct ScreenNode
{
    bool found = false;
    QString role;
    QString name;
    QString description;
    QString text;
    QRect rect;
    QStringList states;
    std::optional<double> value;
    std::optional<std::pair<int, int>> selection;
    // Where the node was read in a list of nodes: the position there of the dialog or menu
    // it lies in, or -1.
    int layer = -1;

    explicit operator bool() const { return found; }
    bool has(const QString &state) const { return states.contains(state); }
    QPoint centre() const { return rect.center(); }
    static ScreenNode from(const QJsonObject &node);
};

} // namespace tessary::test
