#pragma once
// TWSocket: one blocking IPv4 TCP client connection with connect time-outs, timed reads and
// draining. Waits are in microseconds; SendTimeout and ReceiveTimeout in milliseconds.
#include <netinet/in.h>

#include <cstdint>

#include "net/Stop.h"

class TWSocket {
  public:
    // A stop requested through stop ends every wait (name lookup, connect, send, read) at once,
    // as a failure.
    explicit TWSocket(StopToken stop = {});
    virtual ~TWSocket();
    TWSocket(const TWSocket&) = delete;
    TWSocket& operator=(const TWSocket&) = delete;

    // timeout in microseconds; negative for a plain blocking connect. A dotted address longer
    // than HostText holds (the address parser ignores text after white space) is kept as its
    // normalised address.
    bool Connect(int port, const char* host, int64_t timeout, int family, int type);
    void Close();
    // length <= 0: the text length of data. Sends every byte unless an error occurs.
    int Send(const void* data, int length);
    // wait > 0: waits that long for input first and returns 0 if none came.
    int Receive(void* buffer, int size, int64_t wait);
    // Reads until size bytes are in, a read yields nothing, or 150 reads were made.
    int ReceiveAll(void* buffer, int size, int64_t wait);
    void Drain();
    bool HasPendingInput();
    bool SetNonBlocking(int value);
    bool SetReceiveTimeout(int ms);
    bool SetSendTimeout(int ms);
    // wait in microseconds, taken whole; a negative wait does not wait. Signals do not cut the
    // wait short.
    bool WaitReadable(int64_t wait);
    // Writable means established: a failed connection attempt yields false.
    bool WaitWritable(int64_t wait);
    // Waits up to wait microseconds for events (errors and hang-ups are always reported): the
    // revents, 0 when none came in time, -1 when the wait failed or a stop came.
    int WaitEvents(short events, int64_t wait);
    // Bytes handed to the kernel that the peer has not acknowledged yet (sent or still queued);
    // -1 when that cannot be told.
    int64_t Unacknowledged() const;
    // The token that ends this socket's waits, for a stream over it.
    StopToken Stop() const { return stop_; }

    sockaddr_in PeerAddress{};
    int Sock = -1;
    char HostText[64] = {};
    int Protocol = 0;
    int Family = 0;
    int SocketType = 0;
    int SendTimeout = 30000;
    int ReceiveTimeout = 30000;
    int NonBlocking = 0;

  private:
    int WakeFd() const { return stop_.Fd(); }

    StopToken stop_;
};
