/*
 * Builds a node search as a JSON object: each refining call copies the query, sets one key and
 * returns the copy, so a shared query can be narrowed several ways, and text() writes it as
 * compact JSON.
 */
#include "screenquery.h"

#include <QJsonDocument>

namespace tessary::test {

ScreenQuery ScreenQuery::of(const QString &role, const QString &name)
{
    return ofRole(role).named(name);
}

ScreenQuery ScreenQuery::ofRole(const QString &role)
{
    ScreenQuery query;
    query._json.insert("role", role);
    return query;
}

ScreenQuery ScreenQuery::named(const QString &name) const
{
    ScreenQuery copy = *this;
    // Inserting replaces an existing key, so named("A").named("B") looks for "B" alone.
    copy._json.insert("name", name);
    return copy;
}

ScreenQuery ScreenQuery::containing(const QString &part) const
{
    ScreenQuery copy = *this;
    copy._json.insert("contains", part);
    return copy;
}

ScreenQuery ScreenQuery::described(const QString &description) const
{
    ScreenQuery copy = *this;
    copy._json.insert("description", description);
    return copy;
}

ScreenQuery ScreenQuery::in(const ScreenQuery &outer) const
{
    ScreenQuery copy = *this;
    // The outer query goes in whole, including its own "within".
    copy._json.insert("within", outer._json);
    return copy;
}

ScreenQuery ScreenQuery::at(int index) const
{
    ScreenQuery copy = *this;
    copy._json.insert("index", index);
    return copy;
}

QString ScreenQuery::text() const
{
    return QString::fromUtf8(QJsonDocument(_json).toJson(QJsonDocument::Compact));
}

} // namespace tessary::test
