#pragma once

#include <QQuickItem>
#include <QString>

namespace tessary::test {

// The first item named `name` in the visual tree below `root`: items a Repeater or a
// layout makes, and content a piece moves into its own shell, are found by what they
// show in, not by who made them.
inline QQuickItem *findItem(QQuickItem *root, const QString &name)
{
    if (root->objectName() == name)
        return root;
    const auto children = root->childItems();
    for (QQuickItem *child : children) {
        if (QQuickItem *found = findItem(child, name))
            return found;
    }
    return nullptr;
}

} // namespace tessary::test
