/*
 * Turns a JSON description of an accessibility node into a ScreenNode; missing text fields become
 * empty strings and missing coordinates 0.
 */
#include "screennode.h"

#include <QJsonArray>

namespace tessary::test {

ScreenNode ScreenNode::from(const QJsonObject &node)
{
    ScreenNode result;
    // Even an empty object gives a node that tests true.
    result.found = true;
    result.role = node.value("role").toString();
    result.name = node.value("name").toString();
    result.description = node.value("description").toString();
    result.text = node.value("text").toString();
    result.rect = QRect(node.value("x").toInt(), node.value("y").toInt(), node.value("width").toInt(),
                        node.value("height").toInt());
    for (const QJsonValue &state : node.value("states").toArray())
        result.states << state.toString();
    if (node.contains("value"))
        result.value = node.value("value").toDouble();
    const QJsonArray selection = node.value("selection").toArray();
    if (selection.size() == 2)
        result.selection = std::make_pair(selection.at(0).toInt(), selection.at(1).toInt());
    // 0 is a valid list position, so a missing layer becomes -1.
    result.layer = node.value("layer").toInt(-1);
    return result;
}

} // namespace tessary::test
