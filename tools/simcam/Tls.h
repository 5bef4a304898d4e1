#pragma once
// The camera's HTTPS: TLS ended in front of the plain web side, which serves the other end of
// a socket pair as it serves any connection.
#include <functional>
#include <string>

typedef struct ssl_ctx_st SSL_CTX;

namespace simcam {

// A server context with the certificate (chain) and key in PEM files, TLS 1.2 or later; null
// with error set when they cannot be read or do not match.
SSL_CTX* MakeTlsContext(const std::string& certFile, const std::string& keyFile,
                        std::string& error);
void FreeTlsContext(SSL_CTX* ctx);

// Accepts TLS on netFd and moves bytes between it and plainFd until both directions have ended
// (the client closed, or the plain side shut its end), a failure, or wakeFd turns readable.
// Closes neither descriptor; shuts plainFd's write side when the client stops sending. Returns
// false with error set when the handshake failed. handshaken, when set, is told the server name
// the client asked for (empty: none) once the handshake is done, before any byte is relayed.
bool RelayTls(SSL_CTX* ctx, int netFd, int plainFd, int wakeFd, std::string& error,
              const std::function<void(const std::string&)>& handshaken = {});

}  // namespace simcam
