#pragma once

#include <QJsonObject>
#include <QString>

namespace tessary::test {

// Which control a test looks for, the way a person or a screen reader does: by its role
// ("push button", "slider", "text", "list item", "radio button" …) and the name it is read
// out with, optionally inside another control and the n-th of several alike.
class ScreenQuery
{
public:
    // A node of this role and exactly this name.
    static ScreenQuery of(const QString &role, const QString &name);
    // Any node of this role.
    static ScreenQuery ofRole(const QString &role);

    ScreenQuery named(const QString &name) const;
    ScreenQuery containing(const QString &part) const;
    ScreenQuery described(const QString &description) const;
    // Only inside the first showing node that `outer` finds.
    ScreenQuery in(const ScreenQuery &outer) const;
    ScreenQuery at(int index) const;

    QJsonObject json() const { return _json; }
    QString text() const;

private:
    QJsonObject _json;
};

} // namespace tessary::test
