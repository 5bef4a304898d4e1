/*
 * Runs TLS client connections over a TWSocket with OpenSSL and keeps sessions for later
 * resumption. Either form of Handshake prepares the SSL object, and Connect then drives the
 * handshake and records the certificate's fingerprint and, with a CA file, the verification
 * result. The caller passes its verdict to Judged; with a shared context, sessions that arrive
 * earlier wait in pending_ until then. Handshake, reads and writes run on a non-blocking socket
 * and wait in WaitFor, which a stop can end.
 */
#include "net/Tls.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <poll.h>

#include <cctype>
#include <cerrno>
#include <chrono>

#include "net/Poll.h"
#include "platform/NoSigpipe.h"

namespace net {
namespace {

using SteadyClock = std::chrono::steady_clock;

using platform::NoSigpipe;

// TLS's largest record payload: held sends go out in records of this size.
constexpr size_t kRecordBytes = 16384;

// A negative wait counts as 0: the deadline is now.
SteadyClock::time_point After(int64_t us) {
    return SteadyClock::now() + std::chrono::microseconds(us < 0 ? 0 : us);
}

std::string OpenSslError(const char* what) {
    std::string text = what;
    // Takes the oldest queued error as the reason; the rest are cleared below so that they cannot
    // be taken for a later call's failure.
    const unsigned long e = ERR_get_error();
    if (e != 0) {
        char reason[256];
        ERR_error_string_n(e, reason, sizeof reason);
        text += ": ";
        text += reason;
    }
    ERR_clear_error();
    return text;
}

bool IsIpAddress(const std::string& host) {
    in_addr v4{};
    in6_addr v6{};
    return inet_pton(AF_INET, host.c_str(), &v4) == 1 ||
           inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

// At most this many sessions are kept for a peer: OpenSSL's server sends two TLS 1.3 tickets
// a connection.
constexpr size_t kSessionsPerPeer = 4;

}  // namespace

TlsClientContext::TlsClientContext(const std::string& caFile) : caFile_(caFile) {
    ERR_clear_error();
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
        error_ = OpenSslError("cannot set up TLS");
        SSL_CTX_free(ctx);
        return;
    }
    // As TlsStream's own context: verification is recorded, the caller judges.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    if (!caFile.empty() && SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr) != 1) {
        error_ = OpenSslError(("cannot read the CA file " + caFile).c_str());
        SSL_CTX_free(ctx);
        return;
    }
    // Sessions are kept here, by peer, not in OpenSSL's cache: a peer's sessions are kept only
    // once its certificate was trusted.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    // OpenSSL calls this when a session arrives, which in TLS 1.3 is after the handshake, during a
    // later read.
    SSL_CTX_sess_set_new_cb(ctx, &TlsStream::NewSession);
    // Set last: the error returns above free ctx and leave just error_ behind.
    ctx_ = ctx;
}

TlsClientContext::~TlsClientContext() {
    // The map holds one reference to each session in it.
    for (auto& [key, sessions] : sessions_) {
        for (SSL_SESSION* session : sessions) SSL_SESSION_free(session);
    }
    SSL_CTX_free(ctx_);
}

// Hands out the newest session for key, or null. The caller owns one reference and must free it.
SSL_SESSION* TlsClientContext::Take(const std::string& key) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = sessions_.find(key);
    if (found == sessions_.end() || found->second.empty()) return nullptr;
    std::deque<SSL_SESSION*>& sessions = found->second;
    SSL_SESSION* session = sessions.back();
    // A TLS 1.3 ticket is meant for a single use, so it leaves the map and its reference passes to
    // the caller. An older session can be resumed repeatedly: it stays, and the caller gets a
    // reference of its own.
    if (SSL_SESSION_get_protocol_version(session) >= TLS1_3_VERSION) {
        sessions.pop_back();
    } else {
        SSL_SESSION_up_ref(session);
    }
    return session;
}

// Takes over the caller's reference. A fifth session for the same key pushes out the oldest.
void TlsClientContext::Keep(const std::string& key, SSL_SESSION* session) {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::deque<SSL_SESSION*>& sessions = sessions_[key];
    sessions.push_back(session);
    while (sessions.size() > kSessionsPerPeer) {
        SSL_SESSION_free(sessions.front());
        sessions.pop_front();
    }
}

void TlsClientContext::Forget(const std::string& key) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = sessions_.find(key);
    if (found == sessions_.end()) return;
    for (SSL_SESSION* session : found->second) SSL_SESSION_free(session);
    sessions_.erase(found);
}

// Brings a SHA-256 fingerprint into the form Connect stores in fingerprint_, upper-case pairs
// joined by colons, so that the two compare as strings: "ab12..." becomes "AB:12:...". Colons in
// the input are skipped wherever they stand; any other character that is not a hex digit gives an
// empty string.
std::string NormalFingerprint(const std::string& text) {
    std::string digits;
    for (const char c : text) {
        if (c == ':') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
        digits += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // 32 bytes make 64 digits.
    if (digits.size() != 64) return {};
    std::string out;
    for (size_t i = 0; i < digits.size(); i += 2) {
        if (!out.empty()) out += ':';
        out += digits.substr(i, 2);
    }
    return out;
}

TlsStream::TlsStream(TWSocket& socket) : socket_(socket) {}

TlsStream::~TlsStream() {
    // Sessions still here were never judged, so this stream owns their references.
    for (SSL_SESSION* session : pending_) SSL_SESSION_free(session);
    if (ssl_ != nullptr) SSL_free(ssl_);
    // Set only by the Handshake that makes its own context; a shared one is left to its owner.
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
}

// Turns the result of a failed SSL call into a wait: 1 means repeat the call, 0 that the time ran
// out, -1 that the stream failed or was stopped. It must directly follow that call, because
// SSL_get_error also reads the thread's error queue.
int TlsStream::WaitFor(int rc, int64_t waitUs) {
    const int e = SSL_get_error(ssl_, rc);
    short events = 0;
    if (e == SSL_ERROR_WANT_READ) {
        events = POLLIN;
    } else if (e == SSL_ERROR_WANT_WRITE) {
        events = POLLOUT;
    } else {
        if (e == SSL_ERROR_ZERO_RETURN) {
            error_ = "the camera closed the TLS connection";
        } else if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
            error_ = "the connection was closed during TLS";
        } else {
            error_ = OpenSslError("TLS failed");
        }
        ERR_clear_error();
        return -1;
    }
    const int revents = PollFor(socket_.Sock, events, waitUs < 0 ? 0 : waitUs, socket_.Stop().Fd());
    if (revents < 0) {
        error_ = "stopped";
        return -1;
    }
    // error_ is left alone on a time-out; Connect sets its own text for it.
    if (revents == 0) return 0;
    // An error or hang-up is left for the next call to find.
    return socket_.Stop().StopRequested() ? -1 : 1;
}

bool TlsStream::Handshake(const std::string& host, const std::string& caFile, int64_t waitUs) {
    // A stream does one handshake: once ssl_ is set, another is refused.
    if (socket_.Sock == -1 || ssl_ != nullptr) {
        error_ = "no connection for TLS";
        return false;
    }
    ERR_clear_error();
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (ctx_ == nullptr || SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION) != 1) {
        error_ = OpenSslError("cannot set up TLS");
        return false;
    }
    // Verification runs and is recorded, but the handshake never stops for it: the caller
    // judges the certificate (fingerprint or CA) and says why it refused.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    if (!caFile.empty() && SSL_CTX_load_verify_locations(ctx_, caFile.c_str(), nullptr) != 1) {
        error_ = OpenSslError(("cannot read the CA file " + caFile).c_str());
        return false;
    }
    ssl_ = SSL_new(ctx_);
    // A null ssl_ is caught in Connect. Without a CA file there is nothing to verify against, so
    // the host check is left out.
    return Connect(host, !caFile.empty(), waitUs);
}

bool TlsStream::Handshake(const std::string& host, TlsClientContext& context,
                          const std::string& sessionKey, int64_t waitUs) {
    if (socket_.Sock == -1 || ssl_ != nullptr) {
        error_ = "no connection for TLS";
        return false;
    }
    if (!context.Valid()) {
        error_ = context.Error();
        return false;
    }
    ERR_clear_error();
    ssl_ = SSL_new(context.Get());
    if (ssl_ == nullptr) {
        error_ = OpenSslError("cannot set up TLS");
        return false;
    }
    // These three are set before Connect because NewSession may run during the handshake and finds
    // the stream through the app data. The pointer is kept, so context must outlive its use by
    // this stream.
    shared_ = &context;
    sessionKey_ = sessionKey;
    SSL_set_app_data(ssl_, this);
    if (SSL_SESSION* session = context.Take(sessionKey); session != nullptr) {
        SSL_set_session(ssl_, session);
        // SSL_set_session took a reference of its own; this drops the one from Take.
        SSL_SESSION_free(session);
    }
    if (!Connect(host, !context.CaFile().empty(), waitUs)) return false;
    // The server may decline the offered session and do a full handshake instead.
    resumed_ = SSL_session_reused(ssl_) == 1;
    return true;
}

void TlsStream::Judged(bool trusted) {
    // The first verdict stands; without a shared context there are no sessions to decide on.
    if (shared_ == nullptr || trust_ != Trust::Unjudged) return;
    trust_ = trusted ? Trust::Trusted : Trust::Refused;
    for (SSL_SESSION* session : pending_) {
        if (trusted) {
            // Keep takes over the reference that pending_ held.
            shared_->Keep(sessionKey_, session);
        } else {
            SSL_SESSION_free(session);
        }
    }
    // The references are passed on or freed by now; left in place, the destructor would free them
    // again.
    pending_.clear();
    // Sessions kept from earlier connections to this peer go too, so none is resumed after a
    // refusal.
    if (!trusted) shared_->Forget(sessionKey_);
}

// Returning 1 keeps the reference OpenSSL passes in; returning 0 leaves it to OpenSSL to release.
int TlsStream::NewSession(SSL* ssl, SSL_SESSION* session) {
    auto* self = static_cast<TlsStream*>(SSL_get_app_data(ssl));
    if (self == nullptr || self->shared_ == nullptr || SSL_SESSION_is_resumable(session) != 1) {
        return 0;
    }
    switch (self->trust_) {
        case Trust::Trusted:
            self->shared_->Keep(self->sessionKey_, session);
            return 1;
        case Trust::Unjudged:
            self->pending_.push_back(session);
            return 1;
        case Trust::Refused:
            break;
    }
    return 0;
}

bool TlsStream::Connect(const std::string& host, bool checkHost, int64_t waitUs) {
    const NoSigpipe noSigpipe;
    if (ssl_ == nullptr || SSL_set_fd(ssl_, socket_.Sock) != 1) {
        error_ = OpenSslError("cannot set up TLS");
        return false;
    }
    const bool ip = IsIpAddress(host);
    // The server name extension carries DNS names only, so an IP address is not sent. The check
    // below still covers it, against the certificate's IP entries.
    if (!ip && SSL_set_tlsext_host_name(ssl_, host.c_str()) != 1) {
        error_ = OpenSslError("cannot set the server name");
        return false;
    }
    if (checkHost) {
        const int set = ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str())
                           : SSL_set1_host(ssl_, host.c_str());
        if (set != 1) {
            error_ = OpenSslError("cannot set the host name to check");
            return false;
        }
    }
    // Otherwise SSL_connect would block by itself, out of reach of both the deadline and the stop.
    socket_.SetNonBlocking(1);
    // One deadline for the whole handshake, however many round trips it takes.
    const auto deadline = After(waitUs);
    for (;;) {
        const int rc = SSL_connect(ssl_);
        if (rc == 1) break;
        const auto left =
            std::chrono::duration_cast<std::chrono::microseconds>(deadline - SteadyClock::now());
        const int w = WaitFor(rc, left.count());
        if (w == 0) error_ = "TLS handshake timed out";
        if (w <= 0) return false;
    }
    // A resumed session carries the certificate its full handshake was given.
    X509* cert = SSL_get1_peer_certificate(ssl_);
    if (cert == nullptr) {
        error_ = "the camera sent no certificate";
        return false;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const bool digested = X509_digest(cert, EVP_sha256(), md, &length) == 1;
    X509_free(cert);
    // Each byte takes two digits and a colon, the last one a terminator instead: 32 bytes fill 96
    // characters.
    char hex[EVP_MAX_MD_SIZE * 3];
    if (!digested || OPENSSL_buf2hexstr_ex(hex, sizeof hex, nullptr, md, length, ':') != 1) {
        error_ = OpenSslError("cannot hash the certificate");
        return false;
    }
    fingerprint_ = hex;
    if (checkHost) {
        // Covers the chain and the host name. A bad result still returns true, with verified_
        // false and the reason in verifyError_.
        const long result = SSL_get_verify_result(ssl_);
        verified_ = result == X509_V_OK;
        if (!verified_) verifyError_ = X509_verify_cert_error_string(result);
    }
    return true;
}

int TlsStream::Send(const void* data, int length) {
    if (ssl_ == nullptr || length < 0) return -1;
    const auto* p = static_cast<const char*>(data);
    const auto size = static_cast<size_t>(length);
    if (!held_) return Write(p, size) ? length : -1;
    // Strictly less, so gathered_ stays below a full record between calls and the fill below is at
    // least one byte.
    if (gathered_.size() + size < kRecordBytes) {
        gathered_.append(p, size);
        return length;
    }
    // Fill the gathered record and send it; what is left starts the next one.
    const size_t fill = kRecordBytes - gathered_.size();
    gathered_.append(p, fill);
    if (!Write(gathered_.data(), gathered_.size())) return -1;
    gathered_.clear();
    size_t rest = size - fill;
    // With 15000 bytes gathered and 20000 more to send, 1384 fill the first record and 18616
    // remain: 16384 go out directly and 2232 are gathered.
    const size_t whole = rest - rest % kRecordBytes;
    if (whole > 0 && !Write(p + fill, whole)) return -1;
    gathered_.append(p + fill + whole, rest - whole);
    return length;
}

bool TlsStream::Hold(bool on) {
    held_ = on;
    if (on || gathered_.empty()) return true;
    const bool sent = ssl_ != nullptr && Write(gathered_.data(), gathered_.size());
    // Cleared even when the write failed, so a later release does not send these bytes again.
    gathered_.clear();
    return sent;
}

bool TlsStream::Write(const char* p, size_t left) {
    const NoSigpipe noSigpipe;
    while (left > 0) {
        size_t written = 0;
        // An old error left in the queue would make SSL_get_error report a failure where the call
        // merely has to wait.
        ERR_clear_error();
        // After a wait the call is repeated with the same p and left, as OpenSSL requires for a
        // write it has begun.
        const int rc = SSL_write_ex(ssl_, p, left, &written);
        if (rc == 1) {
            p += written;
            left -= written;
            continue;
        }
        // As the plain socket: each wait for room lasts at most the send time-out.
        if (WaitFor(rc, int64_t{socket_.SendTimeout} * 1000) <= 0) return false;
    }
    return true;
}

int64_t TlsStream::Unacknowledged() {
    const int64_t queued = socket_.Unacknowledged();
    // The socket has not seen the gathered bytes yet, so they are added here.
    return queued < 0 ? -1 : queued + static_cast<int64_t>(gathered_.size());
}

int TlsStream::WaitAnswerSign(int64_t waitUs) {
    // Input is no sign here, unlike on the plain stream: it may be a session ticket rather than an
    // answer. Only the peer's end of sending, an error or a hang-up counts.
    const int revents = socket_.WaitEvents(POLLRDHUP, waitUs);
    return revents < 0 ? -1 : revents > 0 ? 1 : 0;
}

int TlsStream::ReceiveWithin(void* buffer, int size, int64_t waitUs) {
    const NoSigpipe noSigpipe;
    if (ssl_ == nullptr) return -1;
    if (size <= 0) return 0;
    const auto deadline = After(waitUs);
    for (;;) {
        size_t n = 0;
        ERR_clear_error();
        // Read before waiting: OpenSSL may already hold decrypted bytes that a poll on the socket
        // cannot see, so a wait of 0 still returns them.
        const int rc = SSL_read_ex(ssl_, buffer, static_cast<size_t>(size), &n);
        if (rc == 1) return static_cast<int>(n);
        const auto left =
            std::chrono::duration_cast<std::chrono::microseconds>(deadline - SteadyClock::now());
        // Records that carry no data (a session ticket) may come first: read on until the
        // deadline.
        const int w = WaitFor(rc, left.count() > 0 ? left.count() : 0);
        if (w < 0) return -1;
        if (w == 0) return 0;
    }
}

void TlsStream::Shutdown() {
    const NoSigpipe noSigpipe;
    if (ssl_ == nullptr) return;
    ERR_clear_error();
    // Sends the closing alert without waiting for the peer's. The result is not looked at, and the
    // queue is cleared so that a failure here does not show up in the thread's next TLS call.
    SSL_shutdown(ssl_);
    ERR_clear_error();
}

}  // namespace net
