/*
 * Gives two agent failures their fixed Russian sentences; the timeout also keeps the bare method
 * name, so a caller need not parse it out of the text.
 */
#include "agent/rpcfailure.h"

namespace tessary {

ThreadWriterConflict::ThreadWriterConflict()
    : RpcRefusal(text())
{
}

QString ThreadWriterConflict::text()
{
    return QStringLiteral("Этот чат уже открыт в другом окне Codex или VS Code. Переписку можно читать "
                          "здесь. Чтобы продолжить, завершите задачу и закройте исходный чат в другом "
                          "окне, затем выберите его снова.");
}

RpcTimeout::RpcTimeout(const QString &method)
    : Failure(QStringLiteral("Codex не ответил на запрос «%1» вовремя").arg(method))
    , _method(method)
{
}

} // namespace tessary
