// What the console spends on each view of a published conversation while one answer
// streams: the host publishes the whole conversation at most every 250 ms, and the console
// takes each view in through its conversation history (ConversationScrollback) and its
// message list (PhoneMessageList), as its conversation screen does on every poll.
//
// One answer of `pieces` pieces of 30 characters grows under a short question; a view is
// published every `pieces / 200` pieces (200 views in all). Each view is timed in processor
// time: its parse (the console cannot avoid reading what it was sent), and the model work
// after it. The figures printed are the mean per view over the first and the last tenth of
// the views and their ratio: work that follows only what changed keeps the model's ratio
// near 1, work that rebuilds the conversation grows it with the answer. The host's side is
// timed too: building the view's messages and writing the whole view once.
//
// The run fails when the list's final text is not the whole answer in order, or when a
// figure could not be measured.
//
// Usage: consoleview_bench [--pieces N]...   (default: 2000 20000 50000)

#include "agentflood.h"
#include "common/json.h"
#include "console/conversationscrollback.h"
#include "console/phonemessagelist.h"
#include "voice/speechmessages.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>
#include <vector>

using namespace tessary;

namespace {

constexpr int kViews = 200;
constexpr int kPieceLength = 30;

QString piece(long index)
{
    // Words and a line break now and then, as an answer reads; always 30 characters.
    QString text = QStringLiteral("часть %1 ответа ").arg(index, 7, 10, QLatin1Char('0'));
    text += index % 4 == 3 ? QStringLiteral("\n") : QStringLiteral(" ");
    while (text.size() < kPieceLength)
        text.insert(text.size() - 1, QLatin1Char('.'));
    return text.left(kPieceLength);
}

Json message(const char *role, const char *itemId, const std::string &text, bool streaming)
{
    Json entry = Json::object();
    entry["role"] = role;
    entry["itemId"] = itemId;
    entry["text"] = text;
    if (streaming)
        entry["streaming"] = true;
    return entry;
}

QByteArray view(const std::string &answer, bool streaming)
{
    Json messages = Json::array();
    messages.push_back(message("user", "u-1", "Расскажи подробно.", false));
    messages.push_back(message("assistant", "a-1", answer, streaming));
    Json state = Json::object();
    state["conversation_id"] = "conversation-1";
    state["selected_id"] = "project-1";
    state["messages"] = std::move(messages);
    return compactJsonBytes(state);
}

// The list's rows hold the newest message's parts from row 0 on, its last part first.
QString shownAnswer(const PhoneMessageList &list)
{
    QString text;
    for (int row = 0; row < list.rowCount(); ++row) {
        const QModelIndex at = list.index(row);
        if (list.data(at, PhoneMessageList::PositionRole).toInt() != 1)
            break;
        text.prepend(list.data(at, PhoneMessageList::TextRole).toString());
    }
    return text;
}

struct Tenths
{
    double parse = 0;
    double model = 0;
};

bool runOnce(long pieces)
{
    ConversationScrollback history([] { return std::optional<QString>(QStringLiteral("scope")); },
                                   [](QString) -> QCoro::Task<Json> { co_return Json::object(); });
    PhoneMessageList list;
    const long step = std::max(1L, pieces / kViews);
    std::string answer;
    QString expected;
    std::vector<double> parseTimes;
    std::vector<double> modelTimes;
    for (long index = 0; index < pieces;) {
        for (long end = std::min(pieces, index + step); index < end; ++index) {
            const QString more = piece(index);
            expected += more;
            answer += more.toStdString();
        }
        const QByteArray bytes = view(answer, index < pieces);
        const double started = bench::processorSeconds();
        const Json state = parseJson(bytes);
        const double parsed = bench::processorSeconds();
        history.observe(QStringLiteral("scope"), state);
        list.update(history.messageList());
        const double done = bench::processorSeconds();
        if (started < 0 || parsed < 0 || done < 0)
            return false;
        parseTimes.push_back(parsed - started);
        modelTimes.push_back(done - parsed);
    }
    const auto mean = [](const std::vector<double> &times, std::size_t from, std::size_t to) {
        double sum = 0;
        for (std::size_t at = from; at < to; ++at)
            sum += times[at];
        return sum / double(to - from);
    };
    const std::size_t tenth = std::max<std::size_t>(1, modelTimes.size() / 10);
    const std::size_t count = modelTimes.size();
    const Tenths first{mean(parseTimes, 0, tenth), mean(modelTimes, 0, tenth)};
    const Tenths last{mean(parseTimes, count - tenth, count), mean(modelTimes, count - tenth, count)};

    // The host's side at the answer's full length: the view's messages, then the whole view
    // written out as it is sent.
    Json conversation = Json::array();
    conversation.push_back(message("user", "u-1", "Расскажи подробно.", false));
    conversation.push_back(message("assistant", "a-1", answer, true));
    const double hostStarted = bench::processorSeconds();
    const Json published = speechMessages(conversation, std::nullopt, std::nullopt, false);
    const double built = bench::processorSeconds();
    const QByteArray written = compactJsonBytes(published);
    const double hostDone = bench::processorSeconds();

    const bool complete = shownAnswer(list) == expected;
    const bool measured = first.model > 0 && last.model > 0 && first.parse > 0 && last.parse > 0
                          && hostDone >= built && built >= hostStarted && !written.isEmpty();
    std::printf("pieces %ld (%.2f MB), %zu views\n", pieces, double(answer.size()) / 1e6, count);
    std::printf("  parse per view:  first tenth %.3f ms, last tenth %.3f ms, ratio %.1f\n", first.parse * 1e3,
                last.parse * 1e3, last.parse / first.parse);
    std::printf("  model per view:  first tenth %.3f ms, last tenth %.3f ms, ratio %.1f\n", first.model * 1e3,
                last.model * 1e3, last.model / first.model);
    std::printf("  host per publish at full length: messages %.3f ms, writing %.3f ms (%.2f MB)\n",
                (built - hostStarted) * 1e3, (hostDone - built) * 1e3, double(written.size()) / 1e6);
    std::printf("  final text complete and in order: %s\n", complete ? "yes" : "NO");
    if (!measured)
        std::printf("  FAILED: a figure was not measured\n");
    return complete && measured;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::vector<long> sizes;
    const QStringList arguments = app.arguments();
    for (int at = 1; at + 1 < arguments.size(); ++at) {
        if (arguments[at] == QLatin1String("--pieces"))
            sizes.push_back(arguments[++at].toLong());
    }
    if (sizes.empty())
        sizes = {2000, 20000, 50000};
    bool passed = true;
    for (const long pieces : sizes) {
        if (pieces < kViews) {
            std::printf("pieces %ld: fewer than %d views, nothing measured\n", pieces, kViews);
            passed = false;
            continue;
        }
        passed = runOnce(pieces) && passed;
    }
    return passed ? 0 : 1;
}
