#pragma once

#include "common/json.h"
#include "course/lesson.h"

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QString>
#include <memory>

namespace tessary {

// The offline beginner course, read once from "course.json" of the asset bundle.
class Course
{
public:
    Course() = default;

    // Reads the asset beside the executable; throws Failure when it cannot.
    static QCoro::Task<Course> load();
    static Course loadFile(const QString &path);
    static Course fromJson(const QByteArray &bytes);
    // "assets/course.json" in the folder of the running program.
    static QString assetPath();

    QString version() const { return _version; }
    const QList<Lesson> &lessons() const { return _lessons; }
    // The whole file, for the memo library's "intro", "appendices" and "sources".
    const Json &data() const;

private:
    std::shared_ptr<const Json> _data;
    QString _version;
    QList<Lesson> _lessons;
};

} // namespace tessary
