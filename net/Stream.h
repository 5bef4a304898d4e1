#pragma once
// The byte stream one transaction reads and writes: the plain connection, or TLS over it.
#include <cstdint>

#include "net/WSocket.h"

namespace net {

class Stream {
  public:
    virtual ~Stream() = default;
    // Sends all of data; the length, or -1 when a send failed or a stop came.
    virtual int Send(const void* data, int length) = 0;
    // One read of at most size bytes, waiting no longer than waitUs (0: takes only what is
    // there). The count (> 0), 0 when nothing came in time, -1 when the peer closed the
    // connection or the read failed. size <= 0 reads nothing and returns 0.
    virtual int ReceiveWithin(void* buffer, int size, int64_t waitUs) = 0;
    // While held, sends may be gathered into fewer, fuller packets or records; releasing sends
    // what was gathered. False when that send failed.
    virtual bool Hold(bool on) = 0;
    // Bytes handed to Send that the peer may not have acknowledged yet, at most as many as are
    // still on their way (an upper bound: what is held, and any framing, counts too); -1 when
    // that cannot be told.
    virtual int64_t Unacknowledged() = 0;
    // Waits up to waitUs for a sign that the peer answered or ended the connection: 1 when one
    // came, 0 when none came in time, -1 when the wait failed or a stop came.
    virtual int WaitAnswerSign(int64_t waitUs) = 0;
    // How long a send may wait for the peer to make room, in milliseconds.
    virtual int SendLimitMs() const = 0;
};

// The connection as it is, with its own waits.
class PlainStream : public Stream {
  public:
    explicit PlainStream(TWSocket& socket) : socket_(socket) {}
    int Send(const void* data, int length) override;
    int ReceiveWithin(void* buffer, int size, int64_t waitUs) override;
    // The kernel gathers (TCP_CORK).
    bool Hold(bool on) override;
    int64_t Unacknowledged() override { return socket_.Unacknowledged(); }
    // Any input, or the peer's end of sending.
    int WaitAnswerSign(int64_t waitUs) override;
    int SendLimitMs() const override { return socket_.SendTimeout; }

  private:
    TWSocket& socket_;
};

}  // namespace net
