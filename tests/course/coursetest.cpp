/*
 * Checks how a course is read from JSON, both from the shipped asset and from small texts written
 * in the tests. Course::fromJson parses a text and loadFile does the same for a path; each lesson
 * then derives its checks and its prompt from its cards. Content that breaks the format ends in a
 * Failure whose message gives the reason, and the tests compare that message word for word.
 */
#include "common/failure.h"
#include "course/course.h"
#include "course/progress.h"
#include "tempdir.h"

#include <QRegularExpression>
#include <gtest/gtest.h>

using namespace tessary;
using tessary::test::TempDir;

namespace {

// Returns the message of the failure, or a marker when the content loads, so a case that wrongly
// succeeds shows up as a plain mismatch of texts.
QString loadFailure(const QByteArray &content)
{
    try {
        Course::fromJson(content);
    } catch (const Failure &failure) {
        return failure.message();
    }
    return QStringLiteral("<loaded>");
}

} // namespace

TEST(Course, ShippedAssetHoldsTheEightLessonsOfTheRoute)
{
    const Course course = Course::loadFile(QStringLiteral(TESSARY_ASSETS_DIR "/course.json"));
    EXPECT_FALSE(course.version().isEmpty());
    // An ASSERT, because the loop below indexes eight lessons and must not run on a shorter list.
    ASSERT_EQ(course.lessons().size(), 8);
    for (int index = 0; index < 8; ++index) {
        const Lesson &lesson = course.lessons()[index];
        // The ids follow the order of the lessons: index 0 is L01 and index 7 is L08.
        EXPECT_EQ(lesson.id(), QStringLiteral("L0%1").arg(index + 1));
        EXPECT_FALSE(lesson.goal().isEmpty()) << index;
        EXPECT_FALSE(lesson.why().isEmpty()) << index;
        EXPECT_FALSE(lesson.prompt().isEmpty()) << index;
        // Progress stores ticks 0..9 only.
        EXPECT_GE(lesson.checks().size(), 1) << index;
        EXPECT_LE(lesson.checks().size(), 10) << index;
    }
    EXPECT_TRUE(course.data().contains("sources"));
}

TEST(Course, ChecksAndPromptFollowCardOrder)
{
    // The checklist without items adds nothing, and the items of the explain card are not checks.
    // The two real checklists therefore give a to c and then d and e, and the two prompt codes are
    // joined by a blank line.
    const Course course = Course::fromJson(R"({"version":"1","lessons":[
        {"id":"L01","goal":"g","why":"w","cards":[
          {"type":"checklist","items":["a","b","c"]},
          {"type":"prompt","code":"first"},
          {"type":"checklist"},
          {"type":"explain","items":["not a check"]},
          {"type":"checklist","items":["d","e"]},
          {"type":"prompt","code":"second"}]},
        {"id":"L02","goal":"g","why":"w","cards":[{"type":"explain","text":"t"}]}]})");
    ASSERT_EQ(course.lessons().size(), 2);
    const Lesson &first = course.lessons()[0];
    EXPECT_EQ(first.checks(), (QStringList{"a", "b", "c", "d", "e"}));
    EXPECT_EQ(first.prompt(), "first\n\nsecond");
    // Deriving checks and prompt leaves the cards as they are, the empty checklist included.
    EXPECT_EQ(first.cards().size(), 6u);
    const Lesson &second = course.lessons()[1];
    EXPECT_TRUE(second.checks().isEmpty());
    EXPECT_EQ(second.prompt(), "");
}

TEST(Course, ReferenceSectionsMayBeAbsent)
{
    // A version and a list of lessons are enough, and the list may be empty.
    const Course course = Course::fromJson(R"({"version":"2.0.0","lessons":[]})");
    EXPECT_EQ(course.version(), "2.0.0");
    EXPECT_TRUE(course.lessons().isEmpty());
    EXPECT_FALSE(course.data().contains("intro"));
}

TEST(Course, BrokenContentFailsWithAReason)
{
    struct Case
    {
        const char *content;
        const char *reason;
    };
    // One case for each reason: text cut short, a root that is no object, a version that is not a
    // string, lessons missing or not an array, and a lesson that is not an object. The message
    // counts lessons from 1, so the string at index 1 is reported as lesson 2.
    const std::vector<Case> cases = {
        {R"({"version":"1","lessons":[)", "неверный JSON"},
        {R"(["version"])", "ожидался объект"},
        {R"({"version":2,"lessons":[]})", "нет версии курса"},
        {R"({"version":"1"})", "нет списка занятий"},
        {R"({"version":"1","lessons":{}})", "нет списка занятий"},
        {R"({"version":"1","lessons":[{"id":"L01"},"L02"]})", "занятие 2 не является объектом"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(loadFailure(c.content), QStringLiteral("Файл курса повреждён: ") + QString::fromUtf8(c.reason))
            << c.content;
    }
}

TEST(Course, MissingAssetNamesThePath)
{
    TempDir dir;
    try {
        Course::loadFile(dir.file("course.json"));
        // Without this line a load that threw nothing would pass the test unnoticed.
        FAIL() << "a missing course loaded";
    } catch (const Failure &failure) {
        EXPECT_TRUE(failure.message().contains(dir.file("course.json")));
    }
}
