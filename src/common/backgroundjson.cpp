#include "common/backgroundjson.h"

#include <QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>
#include <memory>

namespace tessary {

QCoro::Task<Json> parseJsonInBackground(QByteArray bytes)
{
    if (bytes.size() < kBackgroundJsonBytes)
        co_return tryParseJson(bytes);
    // Handed back behind a pointer: the future gives out copies, and copying the value
    // would cost the window as much as parsing it.
    QFuture<std::shared_ptr<Json>> parsing
        = QtConcurrent::run([bytes] { return std::make_shared<Json>(tryParseJson(bytes)); });
    const std::shared_ptr<Json> value = co_await parsing;
    co_return std::move(*value);
}

} // namespace tessary
