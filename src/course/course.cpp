/*
 * Reads the course file, checks its outer shape and builds one lesson per array element. The
 * parsed JSON sits in one shared document that is handed to each lesson with its index. Any check
 * that fails throws, so a partly built course is never returned.
 */
#include "course/course.h"

#include "common/failure.h"
#include "common/statefile.h"

#include <QCoreApplication>

namespace tessary {

namespace {

Failure damaged(const QString &why)
{
    return Failure(QStringLiteral("Файл курса повреждён: %1").arg(why));
}

} // namespace

QString Course::assetPath()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/assets/course.json");
}

QCoro::Task<Course> Course::load()
{
    // The file is read synchronously inside the coroutine; a failure reaches the caller when it
    // awaits the task.
    co_return loadFile(assetPath());
}

Course Course::loadFile(const QString &path)
{
    const auto bytes = StateFile::read(path, QStringLiteral("Файл курса не должен быть ссылкой"), 16 * StateFile::MiB);
    if (!bytes)
        throw Failure(QStringLiteral("Не найден файл курса %1").arg(path));
    return fromJson(*bytes);
}

Course Course::fromJson(const QByteArray &bytes)
{
    auto data = std::make_shared<Json>(parseJson(bytes, QStringLiteral("Файл курса повреждён: неверный JSON")));
    if (!data->is_object())
        throw damaged(QStringLiteral("ожидался объект"));
    const auto version = data->find("version");
    if (version == data->end() || !version->is_string())
        throw damaged(QStringLiteral("нет версии курса"));
    const auto lessons = data->find("lessons");
    if (lessons == data->end() || !lessons->is_array())
        throw damaged(QStringLiteral("нет списка занятий"));
    Course course;
    course._version = fromStd(version->get<std::string>());
    for (std::size_t index = 0; index < lessons->size(); ++index) {
        // Messages count lessons from one: a bad element at index 0 is reported as lesson 1.
        if (!lessons->at(index).is_object())
            throw damaged(QStringLiteral("занятие %1 не является объектом").arg(index + 1));
        course._lessons << Lesson(data, index);
    }
    // Moved only now, because the loop above still passes the pointer to each lesson.
    course._data = std::move(data);
    return course;
}

const Json &Course::data() const
{
    // A default-built course has no document; the static object gives the returned reference
    // something lasting to point to.
    static const Json empty = Json::object();
    return _data ? *_data : empty;
}

} // namespace tessary
