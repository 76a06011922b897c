#pragma once

#include "common/failure.h"
#include "common/json.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <set>
#include <utility>
#include <vector>

namespace tessary {

// A progress text that is not JSON or not progress of this format.
class ProgressFormatFailure : public Failure
{
public:
    using Failure::Failure;
};

// The learner's self-reported progress through the course. Sets and maps keep the order
// in which entries were added.
class Progress
{
public:
    QStringList exercises;                                // lessons whose exercise is done
    std::vector<std::pair<QString, std::set<int>>> checks;  // ticked acceptance checks
    QStringList challenges;                               // lessons whose own task is done
    std::vector<std::pair<QString, QString>> notes;       // the learner's note per lesson
    QString lastLesson = QStringLiteral("L01");
    QString os = QStringLiteral("Linux");

    // Throws ProgressFormatFailure with the first rule the text breaks.
    static Progress parse(const QByteArray &text);
    Json toJson() const;
    QByteArray toCompactJson() const;
    QByteArray toIndentedJson() const;   // the export form

    static bool isLessonId(const QString &id);
    static constexpr int kNoteLimit = 10000;   // UTF-16 code units, as an editor counts them

    void addExercise(const QString &id);
    void addChallenge(const QString &id);
    std::set<int> &checksOf(const QString &id);   // created empty at first use
    const std::set<int> *findChecks(const QString &id) const;
    void setNote(const QString &id, const QString &text);
    QString note(const QString &id) const;

    bool operator==(const Progress &) const = default;
};

} // namespace tessary
