#include "camera/Exchange.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>

#include "net/Tls.h"

namespace camera {
namespace {

// Sends all of data; the stream sends every byte unless an error occurs.
bool SendAll(net::Stream& stream, std::string_view data) {
    return stream.Send(data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size());
}

// How many bytes go out between two looks at the connection's queue: a look is a system call,
// too dear for every 1 KiB piece.
constexpr uint64_t kQueueLookBytes = 32 * 1024;
// The longest pause between two looks while the last bytes are on their way; the first looks
// come sooner, for a queue that empties at once.
constexpr int64_t kLongestLookUs = 50000;

// Tells body how much of what went out is still unacknowledged; false when it cannot be told.
bool TellQueue(net::Stream& stream, BodySource& body, int64_t& pending) {
    pending = stream.Unacknowledged();
    if (pending < 0) return false;
    body.Unacknowledged(static_cast<uint64_t>(pending));
    return true;
}

// The body after the head; false when a send failed or the source abandoned it.
bool SendBody(net::Stream& stream, BodySource& body) {
    uint64_t handed = 0;
    uint64_t looked = 0;
    stream.Hold(true);
    for (;;) {
        std::string_view piece;
        const BodySource::Step step = body.Next(piece);
        if (step == BodySource::Step::Abandon) {
            stream.Hold(false);
            return false;
        }
        if (step == BodySource::Step::End) break;
        if (piece.empty()) continue;
        // A failed piece ends the body: nothing after lost data may let the camera judge it.
        if (!SendAll(stream, piece)) return false;
        body.Sent();
        handed += piece.size();
        if (handed - looked >= kQueueLookBytes) {
            looked = handed;
            int64_t pending = 0;
            TellQueue(stream, body, pending);
        }
    }
    return stream.Hold(false);
}

enum class Delivery {
    Delivered,  // the peer acknowledged every byte
    Answering,  // the peer answered, or ended the connection, before that
    Unknown,    // the queue cannot be told: the answer is awaited as it comes
    Failed,     // no progress for the send limit, the wait failed, or a stop came
};

// Waits until the peer has acknowledged everything sent. The queue is looked at now and then
// (nothing signals its emptying); every look that finds it shorter restarts the send limit,
// which runs in real time as a send's own wait for room does.
Delivery AwaitDelivery(net::Stream& stream, BodySource& body) {
    using Steady = std::chrono::steady_clock;
    int64_t shortest = -1;
    Steady::time_point stalledSince{};
    int64_t pauseUs = 1000;
    for (;;) {
        int64_t pending = 0;
        if (!TellQueue(stream, body, pending)) return Delivery::Unknown;
        if (pending == 0) return Delivery::Delivered;
        if (shortest < 0 || pending < shortest) {
            shortest = pending;
            stalledSince = Steady::now();
        } else if (Steady::now() - stalledSince >=
                   std::chrono::milliseconds(std::max(stream.SendLimitMs(), 0))) {
            return Delivery::Failed;
        }
        const int sign = stream.WaitAnswerSign(pauseUs);
        if (sign < 0) return Delivery::Failed;
        if (sign > 0) {
            // The answer may carry the last acknowledgement.
            if (!TellQueue(stream, body, pending)) return Delivery::Answering;
            return pending == 0 ? Delivery::Delivered : Delivery::Answering;
        }
        pauseUs = std::min(pauseUs * 2, kLongestLookUs);
    }
}

// A proxy's answer to CONNECT: a 2xx head, nothing after it (the camera speaks only after the
// client's first TLS record).
int64_t TunnelBodyLength(std::string_view received, int, int) {
    const int status = StatusCode(received);
    return status >= 200 && status < 300 ? 0 : AnswerRule::Refused;
}
int JudgeTunnel(std::string_view received, const AnswerRead& read) {
    return read.End == AnswerEnd::Complete && StatusCode(received) / 100 == 2 ? qrOk
                                                                              : qrBadResponse;
}
constexpr AnswerRule TunnelAnswer{static_cast<uint32_t>(TlsHandshakeWaitUs / 1000), 0, true,
                                  TunnelBodyLength, JudgeTunnel};

std::string HostPort(const TlsTarget& tls) {
    const std::string host(tls.Host);
    // An IPv6 literal keeps its brackets in an authority.
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(tls.Port);
}

// Asks the proxy to CONNECT; empty on success, why not otherwise.
std::string OpenTunnel(TWSocket& socket, const TlsTarget& tls) {
    net::PlainStream plain(socket);
    const std::string authority = HostPort(tls);
    const std::string request =
        "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
    if (!SendAll(plain, request)) return "the proxy took no CONNECT request";
    char answer[1024] = {};
    const int capacity = static_cast<int>(sizeof answer) - 1;
    const AnswerRead read = ReadAnswer(plain, answer, capacity, TunnelAnswer);
    const std::string_view received(answer, static_cast<size_t>(read.Received));
    if (TunnelAnswer.Judge(received, read) == qrOk) return {};
    const int status = StatusCode(received);
    return status != 0 ? "the proxy refused CONNECT (" + std::to_string(status) + ")"
                       : std::string("the proxy did not answer CONNECT");
}

// Whether the camera's certificate is trusted; empty when it is, why not otherwise (fault
// set to its kind).
std::string Judge(const net::TlsStream& stream, const TlsTarget& tls, TlsFault& fault) {
    fault = TlsFault::CertificateNotTrusted;
    if (tls.Trust == nullptr) return "No way to trust the certificate was given";
    const TlsTrust& trust = *tls.Trust;
    if (!trust.CaFile.empty()) {
        return stream.Verified() ? std::string()
                                 : "Certificate not trusted: " + stream.VerifyError();
    }
    if (!trust.PinnedFingerprint.empty()) {
        const std::string pinned = net::NormalFingerprint(trust.PinnedFingerprint);
        if (pinned == stream.Fingerprint()) return {};
        fault = TlsFault::CertificateChanged;
        return "Certificate does not match the pinned one (" + trust.PinnedFingerprint +
               "), it is " + stream.Fingerprint();
    }
    if (trust.Known == nullptr) return "No way to trust the certificate was given";
    const KnownCameras::Verdict v =
        trust.Known->Check(HostPort(tls), stream.Fingerprint(), trust.RefuseFirstContact);
    if (v.Changed) fault = TlsFault::CertificateChanged;
    return v.Error;
}

// Sessions are resumed only under the trust that judged their certificate.
std::string SessionKey(const TlsTarget& tls) {
    const TlsTrust& trust = *tls.Trust;
    return HostPort(tls) + '\n' + trust.CaFile + '\n' + trust.PinnedFingerprint + '\n' +
           (trust.Known != nullptr ? trust.Known->File().string() : std::string()) + '\n' +
           (trust.RefuseFirstContact ? "refuse" : "accept");
}

void Transact(net::Stream& stream, std::string_view head, BodySource* body, const AnswerRule& rule,
              char* buffer, int capacity, ExchangeResult& x) {
    if (body != nullptr) {
        if (!body->Beginning()) {
            x.Result = qrSendFailed;
            return;
        }
        x.Began = true;
    }
    if (!SendAll(stream, head) || (body != nullptr && !SendBody(stream, *body))) {
        x.Result = qrSendFailed;
        return;
    }
    if (body != nullptr) {
        switch (AwaitDelivery(stream, *body)) {
            case Delivery::Failed:
                x.Result = qrSendFailed;
                return;
            case Delivery::Delivered:
                x.Delivered = true;
                body->Delivered();
                break;
            case Delivery::Answering:
            case Delivery::Unknown:
                break;
        }
    }
    std::memset(buffer, 0, static_cast<size_t>(capacity));
    x.Read = ReadAnswer(stream, buffer, capacity, rule);
    const std::string_view received(buffer, static_cast<size_t>(x.Read.Received));
    x.Result = rule.Judge(received, x.Read);
    x.Status = StatusCode(received);
}

}  // namespace

ExchangeResult Exchange(TWSocket& socket, const char* host, int32_t port, std::string_view head,
                        BodySource* body, const AnswerRule& rule, char* buffer, int capacity,
                        const TlsTarget* tls) {
    ExchangeResult x;
    if (!socket.Connect(port, host, ConnectWaitUs, AF_INET, SOCK_STREAM)) return x;
    socket.Drain();
    if (tls == nullptr) {
        net::PlainStream plain(socket);
        Transact(plain, head, body, rule, buffer, capacity, x);
    } else {
        x.Error = tls->Tunnel ? OpenTunnel(socket, *tls) : std::string();
        if (!x.Error.empty()) x.Fault = TlsFault::Proxy;
        std::optional<net::TlsStream> secure;
        // The run's context outlives the stream.
        const std::shared_ptr<net::TlsClientContext> context =
            tls->Trust != nullptr ? tls->Trust->Context() : nullptr;
        if (x.Error.empty()) {
            secure.emplace(socket);
            const std::string host(tls->Host);
            const bool shaken =
                context != nullptr
                    ? secure->Handshake(host, *context, SessionKey(*tls), TlsHandshakeWaitUs)
                    : secure->Handshake(host, std::string(), TlsHandshakeWaitUs);
            if (!shaken) {
                x.Error = "TLS handshake failed: " + secure->Error();
                x.Fault = TlsFault::Handshake;
            } else {
                x.Fingerprint = secure->Fingerprint();
                x.Resumed = secure->Resumed();
                TlsFault fault = TlsFault::None;
                x.Error = Judge(*secure, *tls, fault);
                if (!x.Error.empty()) x.Fault = fault;
                // A resumed session is judged as a full handshake; one not trusted is not kept.
                secure->Judged(x.Error.empty());
            }
        }
        if (x.Error.empty()) {
            Transact(*secure, head, body, rule, buffer, capacity, x);
            secure->Shutdown();
        }
        // The handshake left the socket non-blocking; the plain reads below do not wait.
        socket.SetNonBlocking(0);
    }
    socket.Drain();
    socket.Close();
    return x;
}

}  // namespace camera
