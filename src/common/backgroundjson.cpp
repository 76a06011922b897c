#include "common/backgroundjson.h"

#include <QCoroFuture>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <memory>

namespace tessary {
namespace {

// Every large text is parsed on this one thread, which never ends. The C library gives
// each thread a heap of its own and keeps what is freed there for that heap's next
// allocations: a value freed on the window's thread goes back to the heap of the thread
// that parsed it. Parses spread over a pool's many threads each left a heap holding a whole
// value, so a window that read a list of tens of thousands again and again grew by that
// much for every new thread it met, and never gave it back; on one thread the next parse
// reuses what the last one freed.
class ParseThread : public QThreadPool
{
public:
    ParseThread()
    {
        setMaxThreadCount(1);
        setExpiryTimeout(-1);
    }
};

Q_GLOBAL_STATIC(ParseThread, parseThread)

} // namespace

QCoro::Task<Json> parseJsonInBackground(QByteArray bytes)
{
    if (bytes.size() < kBackgroundJsonBytes)
        co_return tryParseJson(bytes);
    // Handed back behind a pointer: the future gives out copies, and copying the value
    // would cost the window as much as parsing it.
    QFuture<std::shared_ptr<Json>> parsing
        = QtConcurrent::run(static_cast<QThreadPool *>(parseThread()), [bytes] { return std::make_shared<Json>(tryParseJson(bytes)); });
    const std::shared_ptr<Json> value = co_await parsing;
    co_return std::move(*value);
}

} // namespace tessary
