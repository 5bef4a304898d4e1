#pragma once
// TLS (1.2 or later) over a connected TWSocket, as a client. The handshake and every read and
// write wait under the socket's deadlines and end at once on its stop token, as the plain
// waits do. The peer's certificate is not judged here: the stream tells its SHA-256
// fingerprint and, when given a CA file, whether it verifies against it for the host name;
// the caller decides.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/Stream.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_session_st SSL_SESSION;

namespace net {

// What the TLS connections of a run share: one client context, the CA file (when given) read
// into it once, and the sessions of the peers whose certificates their callers trusted, so that
// later connections to the same peer resume instead of handshaking in full. Thread-safe.
class TlsClientContext {
  public:
    // Error() says why the context could not be made (the CA file unreadable).
    explicit TlsClientContext(const std::string& caFile);
    ~TlsClientContext();
    TlsClientContext(const TlsClientContext&) = delete;
    TlsClientContext& operator=(const TlsClientContext&) = delete;

    bool Valid() const { return ctx_ != nullptr; }
    const std::string& Error() const { return error_; }
    const std::string& CaFile() const { return caFile_; }
    SSL_CTX* Get() const { return ctx_; }

    // A session to offer for key, owned by the caller, or null. A TLS 1.3 ticket is handed out
    // once: reusing one lets an observer link the connections.
    SSL_SESSION* Take(const std::string& key);
    // Keeps session (owned by the context from now) for key.
    void Keep(const std::string& key, SSL_SESSION* session);
    // Drops the sessions of key: its peer was not trusted.
    void Forget(const std::string& key);

  private:
    std::string caFile_;
    SSL_CTX* ctx_ = nullptr;
    std::string error_;
    std::mutex mutex_;
    std::map<std::string, std::deque<SSL_SESSION*>> sessions_;
};

class TlsStream : public Stream {
  public:
    // socket must be connected and outlive the stream.
    explicit TlsStream(TWSocket& socket);
    ~TlsStream() override;
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    // Handshakes within waitUs. host goes out as the server name (SNI) unless it is an IP
    // address; with caFile, the chain is verified against it and host is checked against the
    // certificate's names (Verified, VerifyError). False with Error set when the handshake
    // failed, timed out or was stopped.
    bool Handshake(const std::string& host, const std::string& caFile, int64_t waitUs);
    // The same with a shared context (its CA file), offering a session kept for sessionKey.
    // The sessions the peer sends are held until Judged: kept in the context only for a peer
    // trusted, dropped otherwise (with those kept before under the key).
    bool Handshake(const std::string& host, TlsClientContext& context,
                   const std::string& sessionKey, int64_t waitUs);
    void Judged(bool trusted);
    // The handshake resumed an earlier session (the certificate is that session's).
    bool Resumed() const { return resumed_; }

    int Send(const void* data, int length) override;
    int ReceiveWithin(void* buffer, int size, int64_t waitUs) override;
    // Gathers held sends into full records: a record a piece would cost a header, a MAC and a
    // write each.
    bool Hold(bool on) override;
    // What is held, and the connection's queue: its records' framing makes it an upper bound of
    // the data bytes in it.
    int64_t Unacknowledged() override;
    // The peer's end of sending, or an error: input alone is no sign, as records that carry no
    // data (session tickets) may come unasked.
    int WaitAnswerSign(int64_t waitUs) override;
    int SendLimitMs() const override { return socket_.SendTimeout; }
    // Sends close_notify without waiting for the peer's.
    void Shutdown();

    // The peer certificate's SHA-256 as upper-case hex bytes joined by ':'; empty before a
    // handshake.
    const std::string& Fingerprint() const { return fingerprint_; }
    // With a CA file: the chain and host name verified.
    bool Verified() const { return verified_; }
    const std::string& VerifyError() const { return verifyError_; }
    const std::string& Error() const { return error_; }

  private:
    friend class TlsClientContext;
    // Waits for what OpenSSL asked for after a call that gave rc: 1 ready, 0 time-out, -1
    // failed (Error set) or stopped.
    int WaitFor(int rc, int64_t waitUs);
    // Writes all of data as records; false when a write failed or a stop came.
    bool Write(const char* data, size_t length);
    bool Connect(const std::string& host, bool checkHost, int64_t waitUs);
    static int NewSession(SSL* ssl, SSL_SESSION* session);

    TWSocket& socket_;
    bool held_ = false;
    std::string gathered_;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    TlsClientContext* shared_ = nullptr;
    std::string sessionKey_;
    enum class Trust { Unjudged, Trusted, Refused } trust_ = Trust::Unjudged;
    // Sessions that came before the peer was judged.
    std::vector<SSL_SESSION*> pending_;
    bool resumed_ = false;
    std::string fingerprint_;
    bool verified_ = false;
    std::string verifyError_;
    std::string error_;
};

// A certificate fingerprint as Fingerprint() writes it, from any mix of case and ':' (or
// none); empty when text is not 32 hex bytes.
std::string NormalFingerprint(const std::string& text);

}  // namespace net
