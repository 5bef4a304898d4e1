#include "net/Stream.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

namespace net {

int PlainStream::Send(const void* data, int length) {
    return socket_.Send(data, length) == length ? length : -1;
}

bool PlainStream::Hold(bool on) {
    const int value = on ? 1 : 0;
    setsockopt(socket_.Sock, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
    return true;
}

int PlainStream::WaitAnswerSign(int64_t waitUs) {
    const int revents = socket_.WaitEvents(POLLIN | POLLRDHUP, waitUs);
    return revents < 0 ? -1 : revents > 0 ? 1 : 0;
}

int PlainStream::ReceiveWithin(void* buffer, int size, int64_t waitUs) {
    if (socket_.Sock == -1) return -1;
    if (size <= 0) return 0;
    // A wait of 0 still takes what is already there.
    if (!socket_.WaitReadable(waitUs)) return 0;
    // Readable: the bytes are there, or the peer has closed (recv gives 0), or an error.
    const int n = socket_.Receive(buffer, size, 0);
    return n > 0 ? n : -1;
}

}  // namespace net
