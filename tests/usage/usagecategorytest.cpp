// The request categories: the two word patterns over code points after full lower-casing,
// the ASCII word boundary of the technical words, the journal's own user text and the
// file-name fallback.
#include "usage/usagecategory.h"

#include <gtest/gtest.h>
#include <optional>

using namespace tessary;

namespace {

// Checks how a request is sorted into "coding" or "household", from single phrases up to a whole
// conversation. _usageCategorySignal judges one text and may find nothing;
// usageConversationOperation takes the last text with a signal and turns to the file names when
// none has one. usageOperation judges file names alone, and _usageUserText extracts the user's
// words from a journal message. The helpers none() and is() spell the two kinds of expected
// result.
std::optional<QString> none()
{
    return std::nullopt;
}

std::optional<QString> is(const char *category)
{
    return QString::fromLatin1(category);
}

} // namespace

TEST(UsageCategory, SignalsFollowTheTwoPatterns)
{
    // "й", a blank and the filler lie between the stem "сдела" and "сайт".
    const QString farSite = QStringLiteral("Сделай ") + QString(98, QLatin1Char('x')) + QStringLiteral("сайт");
    // One filler letter more puts 101 characters between the stems, one past the longest gap that
    // still matches.
    const QString tooFarSite = QStringLiteral("Сделай ") + QString(99, QLatin1Char('x')) + QStringLiteral("сайт");
    // Cyrillic letters take two bytes each in UTF-8: a window counted in bytes would end
    // after 50 of these letters instead of 100.
    const QString cyrillicWindow = QStringLiteral("Сделай ") + QString(93, QChar(0x0436)) + QStringLiteral(" сайт");
    // Many rows come in pairs around one edge: the same verb with a technical and a plain object,
    // "API" as a word and inside "rapid", git after an underscore and before a hyphen, and 48
    // against 49 filler letters for a shorter window.
    const struct
    {
        QString text;
        // Empty means that neither pattern matched. At this level there is no default category;
        // that comes only with the conversation.
        std::optional<QString> expected;
    } cases[] = {
        {QStringLiteral("Сделай, пожалуйста, новую кнопку на сайте"), is("coding")},
        {QStringLiteral("Напиши письмо арендодателю"), is("household")},
        {QStringLiteral("Почини микрофон"), is("coding")},
        {QStringLiteral("Почини кран"), none()},
        {QStringLiteral("Fix the API docs"), is("coding")},
        {QStringLiteral("rapid"), none()},
        {QStringLiteral("ПЕРЕДЕЛАЙ ИНТЕРФЕЙС"), is("coding")},
        {QStringLiteral("ОБНОВИ ВЁРСТКУ и Ёлку: СБОРКУ"), is("coding")},
        // "Ё" lower-cases to "ё": "счЁт" is the household stem "счёт".
        {QStringLiteral("Подготовь СЧЁТ для клиента"), is("household")},
        {QStringLiteral("Найди\n\n\tрецепт"), is("household")},
        {QStringLiteral("Перевод\u00A0договора"), is("household")},
        {QStringLiteral("бытовуха"), is("household")},
        {QStringLiteral("Сделай код и напиши письмо"), is("coding")},   // both: coding first
        {QStringLiteral("python"), is("coding")},
        {QStringLiteral("pythonic"), none()},
        {QStringLiteral("мой_git"), none()},
        {QStringLiteral("гит: git!"), is("coding")},
        {QStringLiteral("git-репозиторий"), is("coding")},
        {farSite, is("coding")},
        {tooFarSite, none()},
        {cyrillicWindow, is("coding")},
        {QStringLiteral("Исправь ") + QString(48, QLatin1Char('z')) + QStringLiteral("доступ"), is("coding")},
        {QStringLiteral("Исправь ") + QString(49, QLatin1Char('z')) + QStringLiteral("доступ"), none()},
        {QString(), none()},
    };
    // The text is printed on failure because the rows have no names.
    for (const auto &each : cases)
        EXPECT_EQ(_usageCategorySignal(each.text), each.expected) << each.text.toStdString();
}

TEST(UsageCategory, ConversationTakesTheLastSignalElseTheFiles)
{
    // The closing thanks carry no signal and are skipped, so the recipe decides. It beats both the
    // earlier coding request and main.py, which would each give "coding".
    EXPECT_EQ(usageConversationOperation({QStringLiteral("Сделай сайт"), QStringLiteral("найди рецепт"),
                                          QStringLiteral("спасибо")},
                                         {QStringLiteral("main.py")}),
              QStringLiteral("household"));
    // A greeting has no signal, so the file decides, and its extension matches in capitals too.
    EXPECT_EQ(usageConversationOperation({QStringLiteral("привет")}, {QStringLiteral("src/main.PY")}),
              QStringLiteral("coding"));
    EXPECT_EQ(usageConversationOperation({QStringLiteral("привет")}, {QStringLiteral("notes.txt")}),
              QStringLiteral("household"));
    // With neither texts nor files the answer is "household", not an empty result.
    EXPECT_EQ(usageConversationOperation({}, {}), QStringLiteral("household"));
    EXPECT_EQ(usageOperation({QStringLiteral("a/app.TSX")}), QStringLiteral("coding"));
    // The extension must end the name exactly. A regular expression's "$" may also match before a
    // final line break, which would wrongly make this "coding".
    EXPECT_EQ(usageOperation({QStringLiteral("script.py\n")}), QStringLiteral("household"));
    // ".pyc" only begins with a known extension and ".cs" is not at the end, so neither file
    // counts as code.
    EXPECT_EQ(usageOperation({QStringLiteral("archive.pyc"), QStringLiteral("site.cs.bak")}), QStringLiteral("household"));
}

TEST(UsageCategory, JournalUserTextLeavesOutTheAgentsOwnBlocks)
{
    // The content is taken as any JSON value, so that the test can also pass one that is not an
    // array.
    const auto message = [](Json content) {
        return Json::object({{"type", "message"}, {"role", "user"}, {"content", std::move(content)}});
    };
    // The blanks and line break before the tag must not hide the agent's block. With nothing else
    // in the message the result is empty, not an empty string.
    const Json onlyContext = message(Json::array({Json::object({{"type", "input_text"}, {"text", "  \n<environment_context>cwd</environment_context>"}})}));
    EXPECT_EQ(_usageUserText(onlyContext), std::nullopt);
    // Only the second and third parts survive, joined by a line break. The first is the agent's
    // block behind a byte order mark, the image part is left out despite its text, and the last
    // has a number for text.
    const Json withTask = message(Json::array({
        Json::object({{"type", "input_text"}, {"text", "\xEF\xBB\xBF# AGENTS.md instructions for /work"}}),
        Json::object({{"type", "input_text"}, {"text", "Сделай сайт"}}),
        Json::object({{"type", "text"}, {"text", "и кнопку"}}),
        Json::object({{"type", "input_image"}, {"text", "x"}}),
        Json::object({{"type", "input_text"}, {"text", 5}}),
    }));
    EXPECT_EQ(_usageUserText(withTask), QStringLiteral("Сделай сайт\nи кнопку"));
    // The content stays the same, so only the role can cause the empty result.
    Json assistant = withTask;
    assistant["role"] = "assistant";
    EXPECT_EQ(_usageUserText(assistant), std::nullopt);
    // Content given as a plain string, or an array in place of the message, yields no text and
    // must not throw.
    EXPECT_EQ(_usageUserText(message(Json("text"))), std::nullopt);
    EXPECT_EQ(_usageUserText(Json::array()), std::nullopt);
}
