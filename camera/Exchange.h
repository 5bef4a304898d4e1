#pragma once
// One HTTP transaction with a camera, or with the proxy in front of it: connect, send the head
// and an optional body, read the answer under its rule's deadlines, judge it, close. The CGI
// query (THttpCGI::Query) and the firmware upload both run through it.
#include <cstdint>
#include <string>
#include <string_view>

#include "camera/Answer.h"
#include "camera/KnownCameras.h"
#include "net/WSocket.h"

namespace camera {

// How long a connection to the camera (or the proxy) may take to be established.
inline constexpr int64_t ConnectWaitUs = 5000000;

// The body of a request, piece by piece.
class BodySource {
  public:
    enum class Step { Piece, End, Abandon };
    virtual ~BodySource() = default;
    // The next piece, sent with one send (an empty one is skipped); End once the body is
    // whole; Abandon ends the transaction there, unanswered (qrSendFailed).
    virtual Step Next(std::string_view& piece) = 0;
    // The piece Next gave last was handed to the connection whole.
    virtual void Sent() {}
    // Once the connection is ready (TLS trusted), before the head (which may carry the body's
    // first bytes) goes: false ends the transaction there with nothing sent (qrSendFailed).
    virtual bool Beginning() { return true; }
    // Of the bytes handed to the connection so far, at most pending have not been acknowledged
    // by the peer; told every few KiB and while the last ones are on their way.
    virtual void Unacknowledged(uint64_t /*pending*/) {}
    // The peer has acknowledged every byte of the request; before the answer is awaited.
    virtual void Delivered() {}
};

struct ExchangeResult {
    // qrConnectFailed, qrSendFailed (a send failed or the body was abandoned), or the rule's
    // verdict on the answer.
    int Result = qrConnectFailed;
    // The answer's HTTP status code (StatusCode); 0 when none came.
    int Status = 0;
    AnswerRead Read;
    // Over TLS: why the connection failed (qrConnectFailed), and the certificate's fingerprint.
    std::string Error;
    TlsFault Fault = TlsFault::None;
    std::string Fingerprint;
    // Over TLS: the handshake resumed an earlier session of the camera.
    bool Resumed = false;
    // With a body: Beginning() agreed and the request began to go out (some of it may have
    // reached the peer); the peer acknowledged all of it.
    bool Began = false;
    bool Delivered = false;
};

// A transaction over TLS: the camera's host and port (the server name, the name its
// certificate is checked for, and its key in the known cameras), whether the connection goes
// to a proxy that is asked to CONNECT to the camera first, and how the certificate is trusted.
struct TlsTarget {
    std::string_view Host;
    int32_t Port = 443;
    bool Tunnel = false;
    const TlsTrust* Trust = nullptr;
};

// How long the TLS handshake, and a proxy's answer to CONNECT, may take.
inline constexpr int64_t TlsHandshakeWaitUs = 10000000;

// Connects socket to host:port within ConnectWaitUs and drops any input already waiting; sends
// head with one send, then the body's pieces, one send each (corked from the first piece to
// the end of the body, so that small pieces leave in full segments). With a body, the answer's
// deadlines start only once the peer has acknowledged the whole request: until then a peer
// whose queue makes no progress for the send limit fails the transaction (qrSendFailed), and
// a sign of an answer or of the connection's end goes to the answer at once. Zero-fills
// buffer[0, capacity) and reads the answer into it by rule; judges it; drains and closes the
// connection. head may lie in buffer: it has gone out before the buffer is filled.
// With tls, the head and body go inside TLS once the certificate is trusted; a certificate
// not trusted, a refused CONNECT or a failed handshake is qrConnectFailed with Error set.
ExchangeResult Exchange(TWSocket& socket, const char* host, int32_t port, std::string_view head,
                        BodySource* body, const AnswerRule& rule, char* buffer, int capacity,
                        const TlsTarget* tls = nullptr);

}  // namespace camera
