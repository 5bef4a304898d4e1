#pragma once
// Reading an HTTP answer from a camera, or from a proxy in front of it, without waiting on a
// connection that the peer keeps open: an answer is complete as soon as its head has ended
// (CR LF CR LF) and the body its Content-Length declares has arrived. Time limits are deadlines
// on the replaceable clock (platform::GetTickCount): each read waits at most what is left, so a
// peer sending a byte now and then cannot stretch the read beyond its limit.
#include <cstdint>
#include <string_view>

#include "net/WSocket.h"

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

enum class AnswerEnd {
    Complete,  // the head ended and the body its Content-Length declares is in
    Closed,    // the peer closed the connection (or a read failed) first
    Deadline,  // the deadline passed first
    Full,      // the buffer filled first
};

struct AnswerRead {
    int Received = 0;            // bytes stored from the start of the buffer
    int HeadLength = 0;          // 0: the head has not ended
    int64_t ContentLength = -1;  // of the ended head; -1 when it declares none (or not yet ended)
    AnswerEnd End = AnswerEnd::Closed;
};

// Reads an HTTP answer from socket into buffer[0, size) until, whichever comes first:
//  - it is complete: the head has ended and, when the head declares a Content-Length, that
//    many body bytes follow it; the read ends at once, even on a connection the peer keeps
//    open, and bytes beyond the answer that came in the same read stay in the buffer;
//  - the peer closes the connection: an answer without Content-Length ends this way;
//  - limitMs have passed on the replaceable clock since the call (each read waits at most
//    what is left);
//  - size bytes are in.
// Nothing is written beyond the bytes received: the caller zero-fills the buffer when it wants
// a terminator, and passes one byte less than the buffer holds to keep room for it. The bytes
// received are returned whatever the end; judging them is the caller's business.
AnswerRead ReadAnswer(TWSocket& socket, char* buffer, int size, uint32_t limitMs);

}  // namespace camera
