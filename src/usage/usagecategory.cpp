/*
 * Sorts requests into "coding" or "household" by matching word stems and file extensions. A
 * journal item is first reduced to the person's words by _usageUserText, and _usageCategorySignal
 * then looks for a stem pattern in a text. usageConversationOperation runs that search over a list
 * of texts and hands over to usageOperation when none gives a signal. Apart from the compiled
 * expressions, nothing is kept between calls.
 */
#include "usage/usagecategory.h"

#include <QRegularExpression>
#include <array>

namespace tessary {
namespace {

// Without Unicode properties "\b" is the ASCII word boundary ("rapid" holds no "api"),
// while "." and the counted windows still step over whole code points.
const QString codingPattern = QStringLiteral(
    "(сдела|созда|добав|доработ|улучш|исправ|пофикс|передела|разработ|обнов|измен|почин|реализ|внедр|верн)"
    ".{0,100}"
    "(приложен|программ|сайт|сервис|утилит|интерфейс|кнопк|панел|виджет|функцион|функци|баг|ошибк|код|модул|релиз|сборк)"
    "|кодинг|программирован|рефактор|пофикс"
    "|(?:исправ|почин).{0,50}(микрофон|доступ|связь)"
    "|\\b(api|flutter|javascript|typescript|python|sql|docker|git|debug|frontend|backend)\\b");

// The verb stem must come before the noun stem with at most 80 characters between: "напиши письмо"
// matches through "напиш" and "письм", "письмо напиши" does not. Both patterns are written in
// lower case and rely on the caller to fold the text first.
const QString householdPattern = QStringLiteral(
    "(подготов|напиш|состав|оформ|перевед|перевод|найд|рассчит|покаж|подбер|закаж|купи)"
    ".{0,80}"
    "(договор|документ|письм|рецепт|покуп|поездк|бюджет|накладн|счёт|invoice|расписан)"
    "|бытовуха");

// Context blocks the agent itself puts into the conversation as user items.
constexpr std::array<const char *, 4> insertedBlocks{
    "# AGENTS.md instructions",
    "<environment_context>",
    "<permissions instructions>",
    "<collaboration_mode>",
};

// QRegularExpression compiles lazily on first use; each thread keeps its own copies so
// that audits on a worker never share one with the window's thread.
const QRegularExpression &codingExpression()
{
    thread_local const QRegularExpression expression(codingPattern);
    return expression;
}

const QRegularExpression &householdExpression()
{
    thread_local const QRegularExpression expression(householdPattern);
    return expression;
}

// The white space of the rules' own regular-expression dialect, the byte-order mark
// included.
const QRegularExpression &whiteSpace()
{
    // The trailing "+" turns a whole run into one space, so a run uses up one character of a
    // pattern's window. Line feeds must go too, because "." does not cross them.
    thread_local const QRegularExpression expression(QStringLiteral(
        "[\\t\\n\\x{0B}\\f\\r \\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}\\x{FEFF}]+"));
    return expression;
}

const QRegularExpression &codeFile()
{
    // The "\z" ties the extension to the very end of the name: "main.CPP" matches, while
    // "main.cpp.bak" and "data.json" do not.
    thread_local const QRegularExpression expression(
        QStringLiteral("\\.(dart|py|js|ts|tsx|jsx|html|css|go|rs|cpp|cs)\\z"), QRegularExpression::CaseInsensitiveOption);
    return expression;
}

// QChar::isSpace does not count the byte-order mark, so it is tested separately.
bool isLeadingSpace(QChar character)
{
    return character.isSpace() || character == QChar(0xFEFF);
}

// Looks at the start of the text alone, so a message that quotes one of these markers further on
// still counts as the person's own.
bool insertedByAgent(const QString &text)
{
    qsizetype start = 0;
    while (start < text.size() && isLeadingSpace(text[start]))
        ++start;
    const QStringView rest = QStringView(text).mid(start);
    for (const char *block : insertedBlocks) {
        if (rest.startsWith(QLatin1String(block)))
            return true;
    }
    return false;
}

} // namespace

std::optional<QString> _usageCategorySignal(const QString &text)
{
    QString folded = text.toLower();
    folded.replace(whiteSpace(), QStringLiteral(" "));
    // Coding is tested first and wins when both patterns match: "найди документ и исправь ошибку"
    // gives "coding".
    if (codingExpression().match(folded).hasMatch())
        return QStringLiteral("coding");
    if (householdExpression().match(folded).hasMatch())
        return QStringLiteral("household");
    return std::nullopt;
}

std::optional<QString> _usageUserText(const Json &payload)
{
    if (jsonMember(payload, "type") != Json("message") || jsonMember(payload, "role") != Json("user"))
        return std::nullopt;
    const Json content = jsonMember(payload, "content");
    if (!content.is_array())
        return std::nullopt;
    QStringList texts;
    for (const Json &item : content) {
        const Json type = jsonMember(item, "type");
        if ((type != Json("input_text") && type != Json("text")) || !jsonIsString(item, "text"))
            continue;
        const QString text = jsonString(item, "text");
        if (!insertedByAgent(text))
            texts.append(text);
    }
    if (texts.isEmpty())
        return std::nullopt;
    return texts.join(QLatin1Char('\n'));
}

QString usageConversationOperation(const QStringList &texts, const QStringList &files)
{
    // A text without a signal leaves the earlier one standing. "почини баг" followed by "найди
    // рецепт" and then "спасибо" ends as "household".
    std::optional<QString> last;
    for (const QString &text : texts) {
        if (std::optional<QString> found = _usageCategorySignal(text))
            last = std::move(found);
    }
    return last ? *last : usageOperation(files);
}

QString usageOperation(const QStringList &files)
{
    // One matching name is enough; an empty list falls through to "household".
    for (const QString &file : files) {
        if (codeFile().match(file).hasMatch())
            return QStringLiteral("coding");
    }
    return QStringLiteral("household");
}

} // namespace tessary
