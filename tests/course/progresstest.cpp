/*
 * Checks how a progress text is parsed, refused and written back. Most cases take one valid JSON
 * text, replace or drop a single member through a helper, and hand the bytes to Progress::parse.
 * Refusals are reduced to their message text, so a whole table of bad inputs can be compared with
 * the wording the parser must give. The remaining tests pin the defaults, the note length limit at
 * its edge, and the order and extra member of the written form.
 */
#include "course/progress.h"

#include <gtest/gtest.h>

using namespace tessary;

namespace {

// A valid progress file in which one member is replaced by `member` (key and value).
QByteArray withMember(const char *key, const QByteArray &value)
{
    // The exercises and the L03 ticks are both out of order here, so the writing test can see them
    // come out sorted.
    Json object = Json::parse(R"({"schema":1,"courseVersion":"2.0.0","exercises":["L02","L01"],
        "checks":{"L03":[2,0]},"challenges":[],"notes":{"L01":"заметка"},"lastLesson":"L03","os":"Linux"})");
    // QByteArray() is null and means "drop this member". An empty but non-null value would instead
    // reach Json::parse, which refuses it.
    if (value.isNull())
        object.erase(key);
    else
        object[key] = Json::parse(value.constBegin(), value.constEnd());
    return compactJsonBytes(object);
}

// Folds both outcomes into one string, so a table row needs a single expected value. Only
// ProgressFormatFailure is caught; an exception of another type leaves the helper and fails the
// test.
QString parseFailure(const QByteArray &text)
{
    try {
        Progress::parse(text);
    } catch (const ProgressFormatFailure &failure) {
        return failure.message();
    }
    return QStringLiteral("<parsed>");
}

} // namespace

TEST(Progress, FreshProgressHasTheDefaults)
{
    const Progress progress;
    EXPECT_TRUE(progress.exercises.isEmpty());
    EXPECT_TRUE(progress.checks.empty());
    EXPECT_EQ(progress.lastLesson, "L01");
    EXPECT_EQ(progress.os, "Linux");
}

TEST(Progress, ParseReportsTheFirstBrokenRule)
{
    const QString version = "Неподдерживаемая версия прогресса";
    const QString format = "Некорректный формат прогресса";
    const QString checks = "Некорректные условия проверки";
    const QString note = "Некорректная заметка";
    const QString lessons = "Некорректный список занятий";
    struct Case
    {
        const char *name;
        QByteArray text;
        QString expected;
    };
    // The message tells which group of rules failed. An array at the top has no schema to read and
    // so counts as a version problem, and 1.0 is refused as a tick although it equals 1.
    const std::vector<Case> cases = {
        {"valid", withMember("os", "\"macOS\""), "<parsed>"},
        {"schema 2", withMember("schema", "2"), version},
        {"other course version", withMember("courseVersion", "\"2.0.1\""), version},
        {"array at the top", "[]", version},
        {"lower-case os", withMember("os", "\"linux\""), format},
        {"last lesson L09", withMember("lastLesson", "\"L09\""), format},
        {"no notes", withMember("notes", QByteArray()), format},
        {"tick 10", withMember("checks", R"({"L01":[10]})"), checks},
        {"tick key L09", withMember("checks", R"({"L09":[1]})"), checks},
        {"tick as a float", withMember("checks", R"({"L01":[1.0]})"), checks},
        {"empty tick list", withMember("checks", R"({"L01":[]})"), "<parsed>"},
        {"note as a number", withMember("notes", R"({"L01":5})"), note},
        {"no exercises", withMember("exercises", QByteArray()), lessons},
        {"exercise L1", withMember("exercises", R"(["L1"])"), lessons},
        {"challenge L9", withMember("challenges", R"(["L09"])"), lessons},
        // An id followed by a line break is not the id.
        {"note key with a line break", withMember("notes", R"({"L01\n":"x"})"), note},
        {"exercise with a line break", withMember("exercises", R"(["L02\n"])"), lessons},
    };
    for (const Case &c : cases)
        EXPECT_EQ(parseFailure(c.text), c.expected) << c.name;
    EXPECT_TRUE(parseFailure("{\"schema\":").startsWith("Неверный JSON"));
    EXPECT_TRUE(parseFailure("").startsWith("Неверный JSON"));
    // A number beyond the range of a double is refused by the JSON reader itself, with an
    // error of another kind than a syntax error: still text that is not JSON.
    const QString huge = "Неверный JSON: число вне допустимого диапазона";
    EXPECT_EQ(parseFailure(R"({"schema":1e400})"), huge);
    // The huge number is put in after the text is built, because withMember parses its value
    // itself and would throw before Progress::parse saw it.
    EXPECT_EQ(parseFailure(withMember("checks", R"({"L01":[1]})").replace("[1]", "[-1e400]")), huge);
}

TEST(Progress, NoteLimitCountsUtf16Units)
{
    // "😀" is two UTF-16 units: 5000 of them are exactly the limit.
    QString atLimit;
    for (int i = 0; i < 5000; ++i)
        atLimit += QString::fromUtf8("😀");
    ASSERT_EQ(atLimit.size(), Progress::kNoteLimit);
    // Going through Json leaves quoting and escaping to the library. The new object replaces the
    // whole notes member, so the L01 note of the base text is gone.
    const auto noteOf = [](const QString &text) {
        Json notes = Json::object();
        notes["L02"] = toStd(text);
        const std::string dumped = notes.dump();
        return withMember("notes", QByteArray(dumped.data(), qsizetype(dumped.size())));
    };
    EXPECT_EQ(Progress::parse(noteOf(atLimit)).note("L02"), atLimit);
    // One more letter makes 10001 units, the first length refused, while 10000 above is still
    // accepted.
    EXPECT_EQ(parseFailure(noteOf(atLimit + "a")), "Некорректная заметка");
}

TEST(Progress, WritesSortedListsAndTheEvidenceKind)
{
    // Parsing drops the second L05 but keeps the order of first appearance; sorting happens only
    // on writing.
    Progress progress = Progress::parse(withMember("exercises", R"(["L05","L02","L05"])"));
    EXPECT_EQ(progress.exercises, (QStringList{"L05", "L02"}));
    // The L03 ticks went in as 2,0 and come out as 0,2. evidenceKind is not in the input and is
    // added by the writer.
    EXPECT_EQ(progress.toCompactJson(),
              R"({"schema":1,"courseVersion":"2.0.0","exercises":["L02","L05"],"checks":{"L03":[0,2]},)"
              R"("challenges":[],"notes":{"L01":"заметка"},"lastLesson":"L03","os":"Linux","evidenceKind":"self_report"})");
    // The export form reads back to the same progress.
    EXPECT_EQ(Progress::parse(progress.toIndentedJson()).toCompactJson(), progress.toCompactJson());
}
