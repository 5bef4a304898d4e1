#include "net/Tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <cctype>
#include <cerrno>
#include <chrono>

#include "platform/NoSigpipe.h"

namespace net {
namespace {

using SteadyClock = std::chrono::steady_clock;

using platform::NoSigpipe;

// TLS's largest record payload: held sends go out in records of this size.
constexpr size_t kRecordBytes = 16384;

// Waits for events on fd up to the deadline (none: only what is there), ended early by the
// wake descriptor. revents, 0 on time-out, -1 on error or wake-up. Signals do not cut it short.
int PollUntil(int fd, short events, SteadyClock::time_point deadline, int wakeFd) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
        // Rounded up, so that a wait of under a millisecond still waits.
        int ms =
            left.count() > 0 ? static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30)) : 0;
        pollfd pfd[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
        const int rc = poll(pfd, wakeFd >= 0 ? 2 : 1, ms);
        if (rc > 0 && pfd[1].revents != 0) return -1;
        if (rc > 0) return pfd[0].revents;
        if (rc == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

SteadyClock::time_point After(int64_t us) {
    return SteadyClock::now() + std::chrono::microseconds(us < 0 ? 0 : us);
}

std::string OpenSslError(const char* what) {
    std::string text = what;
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

}  // namespace

std::string NormalFingerprint(const std::string& text) {
    std::string digits;
    for (const char c : text) {
        if (c == ':') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
        digits += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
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
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
}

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
    const int revents = PollUntil(socket_.Sock, events, After(waitUs), socket_.Stop().Fd());
    if (revents < 0) {
        error_ = "stopped";
        return -1;
    }
    if (revents == 0) return 0;
    // An error or hang-up is left for the next call to find.
    return socket_.Stop().StopRequested() ? -1 : 1;
}

bool TlsStream::Handshake(const std::string& host, const std::string& caFile, int64_t waitUs) {
    const NoSigpipe noSigpipe;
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
    if (ssl_ == nullptr || SSL_set_fd(ssl_, socket_.Sock) != 1) {
        error_ = OpenSslError("cannot set up TLS");
        return false;
    }
    const bool ip = IsIpAddress(host);
    if (!ip && SSL_set_tlsext_host_name(ssl_, host.c_str()) != 1) {
        error_ = OpenSslError("cannot set the server name");
        return false;
    }
    if (!caFile.empty()) {
        const int set = ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str())
                           : SSL_set1_host(ssl_, host.c_str());
        if (set != 1) {
            error_ = OpenSslError("cannot set the host name to check");
            return false;
        }
    }
    socket_.SetNonBlocking(1);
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
    X509* cert = SSL_get1_peer_certificate(ssl_);
    if (cert == nullptr) {
        error_ = "the camera sent no certificate";
        return false;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const bool digested = X509_digest(cert, EVP_sha256(), md, &length) == 1;
    X509_free(cert);
    if (!digested) {
        error_ = OpenSslError("cannot hash the certificate");
        return false;
    }
    static const char hex[] = "0123456789ABCDEF";
    for (unsigned int i = 0; i < length; ++i) {
        if (i > 0) fingerprint_ += ':';
        fingerprint_ += hex[md[i] >> 4];
        fingerprint_ += hex[md[i] & 15];
    }
    if (!caFile.empty()) {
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
    const size_t whole = rest - rest % kRecordBytes;
    if (whole > 0 && !Write(p + fill, whole)) return -1;
    gathered_.append(p + fill + whole, rest - whole);
    return length;
}

bool TlsStream::Hold(bool on) {
    held_ = on;
    if (on || gathered_.empty()) return true;
    const bool sent = ssl_ != nullptr && Write(gathered_.data(), gathered_.size());
    gathered_.clear();
    return sent;
}

bool TlsStream::Write(const char* p, size_t left) {
    const NoSigpipe noSigpipe;
    while (left > 0) {
        size_t written = 0;
        ERR_clear_error();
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
    return queued < 0 ? -1 : queued + static_cast<int64_t>(gathered_.size());
}

int TlsStream::WaitAnswerSign(int64_t waitUs) {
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
    SSL_shutdown(ssl_);
    ERR_clear_error();
}

}  // namespace net
