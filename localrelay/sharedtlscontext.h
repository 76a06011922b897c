#pragma once

#include <memory>

class QSslContext;
class QSslSocket;

namespace tessary::localrelay {

// The one OpenSSL context of the relay's TLS connections. Qt makes a new one for every
// connection otherwise, with every setting of the configuration read and the key and the
// certificate loaded again: more than the rest of the handshake costs. All the relay's
// connections are set up with the same configuration, so they can share the context; each
// still has its own session on it. Qt keeps the last session set up in the context it
// shares, unguarded: sessions are set up on one thread only (TlsHandshakes).
class SharedTlsContext
{
public:
    // Starts the server side of TLS on `socket`, whose configuration is already set: on the
    // shared context once the first connection made it.
    void startServerEncryption(QSslSocket *socket);
    bool made() const { return bool(_context); }

private:
    std::shared_ptr<QSslContext> _context;
};

} // namespace tessary::localrelay
