#pragma once

#include <QList>
#include <QString>
#include <QVariantMap>

namespace tessary {

// The trainer's fixed table of the eight lessons by position: number, title, subtitle and
// icon. The course file gives each lesson its id and content; this table its name.
class LessonTitles
{
public:
    QString number;     // "01" … "08"
    QString title;
    QString subtitle;
    QString icon;       // a Material icon name

    static const QList<LessonTitles> &all();
    static constexpr int kCount = 8;
    // The entry at `position`, or an empty one outside the table.
    static LessonTitles at(int position);
    QVariantMap toVariant() const;
};

} // namespace tessary
