// A long message's text cut into the parts the conversation list draws one by one: the
// parts give back the text whole, end where a reader expects a break, and do not depend on
// how the text arrived.

#include "studio/messageparts.h"

#include <QStringList>
#include <gtest/gtest.h>

#include <random>

using namespace tessary;

namespace {

QString joined(const MessageParts &parts)
{
    QString text;
    for (qsizetype index = 0; index < parts.count(); ++index)
        text += parts.part(index);
    return text;
}

QStringList all(const MessageParts &parts)
{
    QStringList list;
    for (qsizetype index = 0; index < parts.count(); ++index)
        list << parts.part(index);
    return list;
}

QString paragraphs(int count, int words)
{
    QString text;
    for (int paragraph = 0; paragraph < count; ++paragraph) {
        for (int word = 0; word < words; ++word)
            text += QStringLiteral("слово%1 ").arg(word % 10);
        text += QLatin1Char('\n');
    }
    return text;
}

} // namespace

TEST(MessagePartsTest, PartsGiveTheTextBackAndEndAtABreak)
{
    struct Case
    {
        const char *name;
        QString text;
    };
    // A character of two code units (an emoji) right at the hardest cut.
    QString emojiAtCut = QString(MessageParts::kLongest - 1, QLatin1Char('x')) + QStringLiteral("😀") + QStringLiteral("хвост");
    const Case cases[] = {
        {"empty", QString()},
        {"short", QStringLiteral("Готово.")},
        {"paragraphs", paragraphs(40, 30)},
        {"one long line with spaces", paragraphs(1, 3000)},
        {"no space at all", QString(5 * MessageParts::kLongest + 7, QChar(0x0436))},
        {"a line break as the last character", paragraphs(3, 200)},
        {"a two-unit character at the cut", emojiAtCut},
    };
    for (const Case &each : cases) {
        SCOPED_TRACE(each.name);
        MessageParts parts;
        parts.reset(each.text);
        EXPECT_EQ(joined(parts), each.text);
        ASSERT_GE(parts.count(), 1);
        for (qsizetype index = 0; index + 1 < parts.count(); ++index) {
            const QString part = parts.part(index);
            EXPECT_GE(part.size(), MessageParts::kShortest - 1) << index;
            EXPECT_LE(part.size(), MessageParts::kLongest) << index;
            EXPECT_FALSE(part.back().isHighSurrogate()) << "a character cut in two, part " << index;
            if (each.text.contains(QLatin1Char(' '))) {
                EXPECT_TRUE(part.endsWith(QLatin1Char('\n')) || part.endsWith(QLatin1Char(' '))) << index;
            }
        }
        EXPECT_FALSE(parts.part(parts.count() - 1).isEmpty() && !each.text.isEmpty()) << "an empty last part";
    }
}

TEST(MessagePartsTest, ATextThatGrowsPieceByPieceHasThePartsOfTheWholeText)
{
    const QString text = paragraphs(30, 40) + paragraphs(1, 900) + QString(4500, QChar(0x044B)) + paragraphs(5, 12);
    MessageParts whole;
    whole.reset(text);
    ASSERT_GT(whole.count(), 10);
    for (const int seed : {1, 2, 3}) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        MessageParts grown;
        grown.reset(QString());
        for (qsizetype at = 0; at < text.size();) {
            const qsizetype piece = std::min<qsizetype>(text.size() - at, 1 + random() % 60);
            const qsizetype partsBefore = grown.count();
            grown.append(QStringView(text).sliced(at, piece));
            at += piece;
            // Only the open part changes: what was closed stays as it was.
            ASSERT_GE(grown.count(), partsBefore);
            for (qsizetype index = 0; index + 1 < partsBefore; ++index)
                ASSERT_EQ(grown.part(index), whole.part(index)) << "at " << at;
        }
        EXPECT_EQ(all(grown), all(whole));
    }
}

// The list holds a message's text only as its parts: whether the controller's text still
// opens with it is read from them, including where a change lies inside a later part or
// splits a character of several bytes.
TEST(MessagePartsTest, TellsWhetherATextInUtf8OpensWithIt)
{
    MessageParts parts;
    const QString text = paragraphs(20, 300);
    parts.reset(text);
    ASSERT_GT(parts.count(), 3);
    const std::string utf8 = text.toStdString();
    std::string changedLate = utf8;
    changedLate[utf8.size() - 10] = '#';
    struct Case
    {
        const char *name;
        std::string other;
        std::size_t bytes;
        bool opens;
    };
    const std::vector<Case> cases{
        {"the same text", utf8, utf8.size(), true},
        {"the text lengthened", utf8 + "ещё", utf8.size(), true},
        {"a byte changed in the last part", changedLate, utf8.size(), false},
        {"a byte changed in the first part", "Х" + utf8.substr(2), utf8.size(), false},
        {"cut inside a character", utf8.substr(0, utf8.size() - 3), utf8.size(), false},
        {"a wrong length told", utf8, utf8.size() - 1, false},
    };
    for (const Case &one : cases)
        EXPECT_EQ(parts.opens(one.other, one.bytes), one.opens) << one.name;
    MessageParts empty;
    empty.reset(QString());
    EXPECT_TRUE(empty.opens("любой", 0));
    EXPECT_FALSE(empty.opens("любой", 1));
}
