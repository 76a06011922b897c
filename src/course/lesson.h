#pragma once

#include "common/json.h"

#include <QString>
#include <QStringList>
#include <memory>

namespace tessary {

// One lesson of the course, read from the course's own JSON (shared, not copied) each
// time a getter is called.
class Lesson
{
public:
    Lesson(std::shared_ptr<const Json> course, std::size_t index);

    const Json &data() const;
    QString id() const;
    QString goal() const;
    QString why() const;
    Json cards() const;          // a new array of the card objects, in file order
    QStringList checks() const;  // the items of every "checklist" card, in order
    QString prompt() const;      // the "code" of every "prompt" card, joined by a blank line

private:
    std::shared_ptr<const Json> _course;
    std::size_t _index = 0;
};

} // namespace tessary
