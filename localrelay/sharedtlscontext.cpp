#include "localrelay/sharedtlscontext.h"

#include <QSslSocket>
#include <QtNetwork/private/qsslsocket_p.h>

namespace tessary::localrelay {

// A context Qt could not make (a key it refused) is never kept: the next connection tries
// again and fails the same way on its own.
void SharedTlsContext::startServerEncryption(QSslSocket *socket)
{
    if (_context)
        QSslSocketPrivate::checkSettingSslContext(socket, _context);
    socket->startServerEncryption();
    if (!_context)
        _context = QSslSocketPrivate::sslContext(socket);
}

} // namespace tessary::localrelay
