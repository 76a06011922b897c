/*
 * Reads the learner's progress from JSON text and writes it back. `parse` decodes the text, checks
 * the top-level members, then the entries, and fills a local Progress, so a text that breaks a
 * rule throws and yields nothing partial. `toJson` is the counterpart that both text forms start
 * from. Ticks and notes are found by a linear scan that keeps one entry per lesson.
 */
#include "course/progress.h"

#include "common/exactpattern.h"

#include <QRegularExpression>
#include <algorithm>

namespace tessary {

namespace {

// Written by `toJson` and demanded by `checkTopLevel`: a new value here makes progress saved under
// the former one unreadable.
const char kCourseVersion[] = "2.0.0";

[[noreturn]] void fail(const char *text)
{
    throw ProgressFormatFailure(QString::fromUtf8(text));
}

// The depth is checked on the raw text, before the parser builds anything. The handlers run from
// the specific exceptions to their common base; the other order would lose the byte position.
Json decode(const QByteArray &text)
{
    if (!jsonNestingWithin(std::string_view(text.constData(), size_t(text.size()))))
        throw ProgressFormatFailure(QStringLiteral("Неверный JSON: слишком глубокая вложенность"));
    try {
        return Json::parse(text.constBegin(), text.constEnd());
    } catch (const Json::parse_error &error) {
        throw ProgressFormatFailure(QStringLiteral("Неверный JSON (позиция %1)").arg(qulonglong(error.byte)));
    } catch (const Json::out_of_range &) {
        // The reader refuses a number beyond the range of a double ("1e400") this way.
        throw ProgressFormatFailure(QStringLiteral("Неверный JSON: число вне допустимого диапазона"));
    } catch (const Json::exception &) {
        throw ProgressFormatFailure(QStringLiteral("Неверный JSON"));
    }
}

bool isLessonValue(const Json &value)
{
    return value.is_string() && Progress::isLessonId(fromStd(value.get<std::string>()));
}

QStringList lessonSet(const Json &object, const char *key)
{
    const auto found = object.find(key);
    if (found == object.end() || !found->is_array())
        fail("Некорректный список занятий");
    QStringList ids;
    for (const Json &item : *found) {
        if (!isLessonValue(item))
            fail("Некорректный список занятий");
        const QString id = fromStd(item.get<std::string>());
        // A repeated id is dropped, not refused: L02, L01, L02 gives L02, L01.
        if (!ids.contains(id))
            ids << id;
    }
    return ids;
}

// Sorted so that the same set of lessons gives the same list whatever order they were added in.
Json sortedIds(QStringList ids)
{
    std::sort(ids.begin(), ids.end());
    Json list = Json::array();
    for (const QString &id : ids)
        list.push_back(toStd(id));
    return list;
}

bool isMemberOfType(const Json &object, const char *key, bool (Json::*test)() const noexcept)
{
    const auto found = object.find(key);
    return found != object.end() && ((*found).*test)();
}

// Once this returns, `checks` and `notes` are known to be objects, which `parse` relies on when it
// indexes the constant value. The version is judged first, so a text of another version is
// reported as such and not as malformed.
void checkTopLevel(const Json &value)
{
    if (!value.is_object())
        fail("Неподдерживаемая версия прогресса");
    const auto schema = value.find("schema");
    if (schema == value.end() || !schema->is_number() || *schema != 1
        || jsonString(value, "courseVersion") != QLatin1String(kCourseVersion))
        fail("Неподдерживаемая версия прогресса");
    const QString os = jsonString(value, "os");
    if (!isMemberOfType(value, "checks", &Json::is_object) || !isMemberOfType(value, "notes", &Json::is_object)
        || !isMemberOfType(value, "lastLesson", &Json::is_string) || !Progress::isLessonId(jsonString(value, "lastLesson"))
        || !isMemberOfType(value, "os", &Json::is_string)
        || (os != QStringLiteral("Linux") && os != QStringLiteral("Windows") && os != QStringLiteral("macOS")))
        fail("Некорректный формат прогресса");
}

} // namespace

bool Progress::isLessonId(const QString &id)
{
    static const QRegularExpression pattern = exactPattern(QStringLiteral("L0[1-8]"));
    return pattern.match(id).hasMatch();
}

Progress Progress::parse(const QByteArray &text)
{
    const Json value = decode(text);
    checkTopLevel(value);
    Progress progress;
    for (const auto &[key, list] : value["checks"].items()) {
        if (!isLessonId(fromStd(key)) || !list.is_array())
            fail("Некорректные условия проверки");
        std::set<int> ticks;
        for (const Json &tick : list) {
            // Whole numbers from 0 to 9 pass; 3.0 is held as a floating value and refused. The
            // test uses the wide type because 4294967296 cut to an int would become 0 and slip
            // into the range.
            if (!tick.is_number_integer() || tick.get<long long>() < 0 || tick.get<long long>() > 9)
                fail("Некорректные условия проверки");
            ticks.insert(tick.get<int>());
        }
        progress.checksOf(fromStd(key)) = ticks;
    }
    for (const auto &[key, note] : value["notes"].items()) {
        if (!isLessonId(fromStd(key)) || !note.is_string())
            fail("Некорректная заметка");
        const QString text = fromStd(note.get<std::string>());
        // Counted in UTF-16 units after the conversion: 10000 pass, 10001 do not, and an emoji
        // outside the basic plane counts as two.
        if (text.size() > kNoteLimit)
            fail("Некорректная заметка");
        progress.setNote(fromStd(key), text);
    }
    progress.exercises = lessonSet(value, "exercises");
    progress.challenges = lessonSet(value, "challenges");
    progress.lastLesson = jsonString(value, "lastLesson");
    progress.os = jsonString(value, "os");
    return progress;
}

Json Progress::toJson() const
{
    Json object = Json::object();
    object["schema"] = 1;
    object["courseVersion"] = kCourseVersion;
    object["exercises"] = sortedIds(exercises);
    Json checkMap = Json::object();
    for (const auto &[id, ticks] : checks)
        checkMap[toStd(id)] = Json(std::vector<int>(ticks.begin(), ticks.end()));
    object["checks"] = checkMap;
    object["challenges"] = sortedIds(challenges);
    Json noteMap = Json::object();
    for (const auto &[id, text] : notes)
        noteMap[toStd(id)] = toStd(text);
    object["notes"] = noteMap;
    object["lastLesson"] = toStd(lastLesson);
    object["os"] = toStd(os);
    object["evidenceKind"] = "self_report";
    return object;
}

QByteArray Progress::toCompactJson() const
{
    return compactJsonBytes(toJson());
}

QByteArray Progress::toIndentedJson() const
{
    // Strict handling throws on a string that is not valid UTF-8 instead of replacing bytes;
    // letters beyond ASCII are written as they are, not escaped.
    const std::string text = toJson().dump(2, ' ', false, Json::error_handler_t::strict);
    return QByteArray(text.data(), qsizetype(text.size()));
}

void Progress::addExercise(const QString &id)
{
    if (!exercises.contains(id))
        exercises << id;
}

void Progress::addChallenge(const QString &id)
{
    if (!challenges.contains(id))
        challenges << id;
}

// The reference points into the vector: a later call that adds a lesson may move the entries and
// leave it dangling, so use it at once.
std::set<int> &Progress::checksOf(const QString &id)
{
    for (auto &entry : checks) {
        if (entry.first == id)
            return entry.second;
    }
    checks.emplace_back(id, std::set<int>{});
    return checks.back().second;
}

// Null means nothing was stored for the lesson; unlike `checksOf`, the lookup adds no entry.
const std::set<int> *Progress::findChecks(const QString &id) const
{
    for (const auto &entry : checks) {
        if (entry.first == id)
            return &entry.second;
    }
    return nullptr;
}

void Progress::setNote(const QString &id, const QString &text)
{
    for (auto &entry : notes) {
        if (entry.first == id) {
            entry.second = text;
            return;
        }
    }
    notes.emplace_back(id, text);
}

QString Progress::note(const QString &id) const
{
    for (const auto &entry : notes) {
        if (entry.first == id)
            return entry.second;
    }
    return {};
}

} // namespace tessary
