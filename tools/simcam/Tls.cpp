/*
 * Builds an OpenSSL server context from PEM files and relays one connection between a TLS socket
 * and a plain one. The relay runs in the calling thread: it finishes the handshake, reports the
 * requested server name, then loops over poll, moving one buffer at a time in either direction.
 * Two flags record which side may still send, and the loop ends when both are down, on a failure
 * or on a wake-up. OpenSSL's error queue belongs to the thread, so it is emptied before the SSL
 * calls whose result is examined.
 */
#include "tools/simcam/Tls.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <span>

#include "platform/NoSigpipe.h"

namespace simcam {
namespace {

using platform::NoSigpipe;

// Takes the oldest queued OpenSSL error as the reason and drops the rest, so that they cannot
// colour a later call. With an empty queue the text is just what.
std::string LastError(const char* what) {
    std::string text = what;
    if (const unsigned long e = ERR_get_error(); e != 0) {
        char reason[256];
        ERR_error_string_n(e, reason, sizeof reason);
        text = text + ": " + reason;
    }
    ERR_clear_error();
    return text;
}

// Waits for events on fd or the wake-up; false on wake-up or error.
bool WaitFor(int fd, short events, int wakeFd) {
    for (;;) {
        pollfd p[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
        const int rc = poll(p, wakeFd >= 0 ? 2 : 1, -1);
        if (rc < 0 && errno == EINTR) continue;
        // A hang-up or error on fd also counts as ready: the caller's next read or write then
        // reports it. Without a wakeFd, p[1].revents keeps its initial 0.
        return rc > 0 && p[1].revents == 0;
    }
}

// Waits for what OpenSSL asked after rc; false when the call failed for good.
bool Retry(SSL* ssl, int rc, int fd, int wakeFd) {
    // SSL_get_error also looks at the error queue, so this must directly follow the failed call,
    // with the queue cleared before that call.
    const int e = SSL_get_error(ssl, rc);
    if (e == SSL_ERROR_WANT_READ) return WaitFor(fd, POLLIN, wakeFd);
    if (e == SSL_ERROR_WANT_WRITE) return WaitFor(fd, POLLOUT, wakeFd);
    return false;
}

bool WritePlain(int fd, const char* data, size_t size) {
    // A stream socket may take only part of the data, so the rest is offered again until nothing
    // is left.
    while (size > 0) {
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

SSL_CTX* MakeTlsContext(const std::string& certFile, const std::string& keyFile,
                        std::string& error) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
        error = LastError("cannot set up TLS");
    } else if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1) {
        error = LastError(("cannot read the certificate " + certFile).c_str());
    } else if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        error = LastError(("cannot read the key " + keyFile).c_str());
    } else if (SSL_CTX_check_private_key(ctx) != 1) {
        error = LastError("the key does not match the certificate");
    } else {
        return ctx;
    }
    // Also reached when SSL_CTX_new failed; SSL_CTX_free accepts null.
    SSL_CTX_free(ctx);
    return nullptr;
}

void FreeTlsContext(SSL_CTX* ctx) {
    SSL_CTX_free(ctx);
}

bool RelayTls(SSL_CTX* ctx, int netFd, int plainFd, int wakeFd, std::string& error,
              const std::function<void(const std::string&)>& handshaken) {
    const NoSigpipe noSigpipe;
    SSL* ssl = SSL_new(ctx);
    if (ssl == nullptr || SSL_set_fd(ssl, netFd) != 1) {
        error = LastError("cannot set up TLS");
        SSL_free(ssl);
        return false;
    }
    // Non-blocking, so that a silent client makes OpenSSL return to the poll, where wakeFd can
    // interrupt. The flag stays set after the return.
    fcntl(netFd, F_SETFL, fcntl(netFd, F_GETFL) | O_NONBLOCK);
    for (;;) {
        ERR_clear_error();
        const int rc = SSL_accept(ssl);
        if (rc == 1) break;
        if (!Retry(ssl, rc, netFd, wakeFd)) {
            error = LastError("TLS handshake failed");
            SSL_free(ssl);
            return false;
        }
    }
    if (handshaken) {
        const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        handshaken(name != nullptr ? name : "");
    }
    constexpr size_t kRelayBuffer = 64 * 1024;
    const auto storage = std::make_unique_for_overwrite<char[]>(kRelayBuffer);
    const std::span<char> buf(storage.get(), kRelayBuffer);
    bool clientOpen = true;  // the client may still send
    bool plainOpen = true;   // the plain side may still answer
    while (clientOpen || plainOpen) {
        // Bytes OpenSSL holds already are not seen by poll.
        if (clientOpen && SSL_pending(ssl) == 0) {
            pollfd p[3] = {
                {netFd, POLLIN, 0}, {plainOpen ? plainFd : -1, POLLIN, 0}, {wakeFd, POLLIN, 0}};
            const int rc = poll(p, wakeFd >= 0 ? 3 : 2, -1);
            if (rc < 0 && errno == EINTR) continue;
            if (rc < 0 || p[2].revents != 0) break;
            if (p[0].revents == 0 && p[1].revents == 0) continue;
            if (p[1].revents != 0) goto answer;
        } else if (!clientOpen) {
            if (!WaitFor(plainFd, POLLIN, wakeFd)) break;
            goto answer;
        }
        {
            size_t n = 0;
            ERR_clear_error();
            const int rc = SSL_read_ex(ssl, buf.data(), buf.size(), &n);
            if (rc == 1) {
                // The client's bytes have nowhere to go, but an answer already under way is still
                // relayed.
                if (!WritePlain(plainFd, buf.data(), n)) clientOpen = false;
            } else {
                const int e = SSL_get_error(ssl, rc);
                if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
                    clientOpen = false;
                    // Passes the client's end of stream on. After a proper TLS close the answer
                    // can still follow.
                    shutdown(plainFd, SHUT_WR);
                    // Nobody reads an answer any more.
                    if (e != SSL_ERROR_ZERO_RETURN) break;
                }
            }
            continue;
        }
    answer : {
        const ssize_t n = recv(plainFd, buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            plainOpen = false;
            ERR_clear_error();
            // Sends the TLS close notice; the client may go on sending until it closes too.
            SSL_shutdown(ssl);
            continue;
        }
        size_t done = 0;
        bool failed = false;
        while (done < static_cast<size_t>(n)) {
            size_t written = 0;
            ERR_clear_error();
            const int rc =
                SSL_write_ex(ssl, buf.data() + done, static_cast<size_t>(n) - done, &written);
            if (rc == 1) {
                done += written;
            } else if (!Retry(ssl, rc, netFd, wakeFd)) {
                failed = true;
                break;
            }
        }
        if (failed) break;
    }
    }
    ERR_clear_error();
    SSL_free(ssl);
    return true;
}

}  // namespace simcam
