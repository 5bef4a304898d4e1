#pragma once
// Reading and judging an HTTP answer from a camera, or from a proxy in front of it, without
// waiting on a connection that the peer keeps open: an answer is complete as soon as its head
// has ended (CR LF CR LF) and the body it declares has arrived. Time limits are deadlines on the
// replaceable clock (platform::GetTickCount): each read waits at most what is left, so a peer
// sending a byte now and then cannot stretch the read beyond its limit.
//
// The CGI query and the firmware upload read and judge their answers by rules of their own,
// kept side by side here: QueryAnswer and UploadAnswer.
#include <cstdint>
#include <string_view>

#include "net/Stream.h"
#include "net/WSocket.h"

// The outcome of one camera transaction.
enum TQueryResult : int32_t {
    qrConnectFailed = 5,
    qrOk = 20,
    qrSendFailed = 24,
    qrNoResponse = 25,
    qrBadResponse = 26,
};

namespace camera {

// Why a connection over TLS was refused before any request went (qrConnectFailed).
enum class TlsFault {
    None,
    Proxy,                  // the proxy refused or did not answer CONNECT
    Handshake,              // the TLS handshake failed
    CertificateChanged,     // not the certificate known or pinned for the camera
    CertificateNotTrusted,  // unknown, not verified, or no way to trust it
};

}  // namespace camera

namespace camera {

// A time limit counted from a start on the replaceable clock; wrap-safe.
class Deadline {
  public:
    // Starts now.
    explicit Deadline(uint32_t limitMs);
    Deadline(uint32_t startTick, uint32_t limitMs) : start_(startTick), limit_(limitMs) {}
    // Milliseconds since the start.
    uint32_t Elapsed() const;
    // Elapsed() >= the limit.
    bool Passed() const;
    // What is left, in microseconds; 0 once passed.
    int64_t LeftUs() const;

  private:
    uint32_t start_;
    uint32_t limit_;
};

// One read of at most room bytes into dest, waiting (in real time) no longer than what is left
// of deadline; once it has passed, only bytes already waiting are taken. Returns the count
// (> 0), 0 when nothing came in time, -1 when the peer has closed the connection or the read
// failed. room <= 0 reads nothing and returns 0.
int ReceiveWithin(TWSocket& socket, char* dest, int room, const Deadline& deadline);

// Bytes of the head at the start of bytes, its closing CR LF CR LF included; 0 while the head
// has not ended.
int HeadLength(std::string_view bytes);

// The value of head's first Content-Length field: the name in any case at the start of a line,
// then ':', blanks, decimal digits (at most 18), blanks up to the line end. -1 when there is no
// such field or its value is not of that form.
int64_t ContentLength(std::string_view head);

// The status code of the status line at the start of bytes ("HTTP/<version> <3 digits>", then
// a blank or the line's end); 0 while that line has not ended with CR LF, or is not of that
// form.
int StatusCode(std::string_view bytes);

enum class AnswerEnd {
    Complete,  // the head ended and the body it declares is in
    Refused,   // the rule refused the answer as soon as its head had ended
    Closed,    // the peer closed the connection (or a read failed) first
    Deadline,  // a deadline passed first
    Full,      // the buffer filled first
};

struct AnswerRead {
    int Received = 0;            // bytes stored from the start of the buffer
    int HeadLength = 0;          // 0: the head has not ended
    int HeadReceived = 0;        // bytes in when the head had ended
    int64_t ContentLength = -1;  // the body length the rule read from the ended head; -1: none
    AnswerEnd End = AnswerEnd::Closed;
};

// How one kind of transaction reads its answer and judges it.
struct AnswerRule {
    // The head's deadline, from the start of the read.
    uint32_t HeadLimitMs;
    // 0: the head's deadline holds for the whole answer. Otherwise a body not yet in when the
    // head ends gets a deadline of its own, from then.
    uint32_t BodyLimitMs;
    // Bytes of an unended head read once its deadline has passed came too late: the read ends
    // there, the head unended.
    bool LateHeadIsLost;
    // Called once when the head has ended, with every byte received so far: the length of the
    // body it declares, -1 when it declares none (the answer then ends when the peer closes),
    // or Refused to end the read at once.
    int64_t (*BodyLength)(std::string_view received, int headLength, int capacity);
    // The verdict (a TQueryResult) on the bytes read.
    int (*Judge)(std::string_view received, const AnswerRead& read);

    static constexpr int64_t Refused = -2;
};

// The CGI query's rule: the head within 8 s (bytes after that are too late), the body the
// head declares within 8 s more. AcceptQueryAnswer decides at the head's end; an accepted
// answer whose body stopped short still counts when part of it came after the head's reads.
extern const AnswerRule QueryAnswer;
// The firmware upload's rule: the whole answer within one 5 s deadline, complete at a
// Content-Length field; AcceptUploadAnswer judges whatever came, and nothing at all is no
// answer.
extern const AnswerRule UploadAnswer;

// The query's acceptance, on an answer whose head has ended (headLength > 0: its bytes, CR LF
// CR LF included). received holds every byte read so far, the head and any body behind it.
// They must hold "200", must not hold "Request failed", and must hold "Content-Length: " with a
// number after it (read as strtol reads it, ending at the end of received or a zero byte) above
// 0 whose body fits capacity bytes with the head. Returns qrOk and sets bodyLength, otherwise
// qrBadResponse with bodyLength 0.
int AcceptQueryAnswer(std::string_view received, int headLength, int capacity, int& bodyLength);
// The upload's acceptance: the bytes received up to the first zero byte hold an ended head and
// "200", and do not hold "Request failed".
bool AcceptUploadAnswer(std::string_view received);

// Reads an answer from socket into buffer[0, capacity) by rule, until, whichever comes first:
//  - it is complete: the head has ended and, when the rule read a body length from it, that
//    many body bytes follow it; the read ends at once, even on a connection the peer keeps
//    open, and bytes beyond the answer that came in the same read stay in the buffer;
//  - the rule refuses it at the head's end;
//  - the peer closes the connection: an answer without a length ends this way;
//  - a deadline passes (each read waits at most what is left);
//  - capacity bytes are in.
// Reads of an unended head take at most 1024 bytes. Nothing is written beyond the bytes
// received. The bytes are returned whatever the end; rule.Judge gives the verdict.
AnswerRead ReadAnswer(TWSocket& socket, char* buffer, int capacity, const AnswerRule& rule);
// The same from a stream (the plain connection or TLS over it).
AnswerRead ReadAnswer(net::Stream& stream, char* buffer, int capacity, const AnswerRule& rule);

}  // namespace camera
