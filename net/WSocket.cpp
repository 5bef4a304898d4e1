#include "net/WSocket.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "net/Lookup.h"
#include "net/Poll.h"

namespace {

using net::PollFor;
using SteadyClock = std::chrono::steady_clock;

// The socket's pending error (and clears it); a failed query counts as an error.
int PendingError(int fd) {
    int err = 0;
    socklen_t len = sizeof(err);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno != 0 ? errno : EIO;
    return err;
}

// Writable in the sense of a connection in progress: established, with no error pending. Linux
// marks a refused attempt writable (with POLLERR), so the pending error decides.
bool WaitEstablished(int fd, int64_t wait, int wakeFd) {
    const int revents = PollFor(fd, POLLOUT, wait, wakeFd);
    if (revents <= 0 || !(revents & POLLOUT)) return false;
    return PendingError(fd) == 0;
}

bool SetTimeoutOption(int fd, int option, int ms) {
    if (fd == -1 || ms < 0) return false;
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return setsockopt(fd, SOL_SOCKET, option, &tv, sizeof(tv)) == 0;
}

}  // namespace

// No socket-layer start-up is needed here, and SIGPIPE is avoided per call (MSG_NOSIGNAL)
// rather than by changing the process-wide disposition.
TWSocket::TWSocket(StopToken stop) : stop_(stop) {}

// The users close before destroying; closing here too keeps a forgotten connection from leaking
// its descriptor.
TWSocket::~TWSocket() {
    Close();
}

bool TWSocket::Connect(int port, const char* host, int64_t timeout, int family, int type) {
    if (Sock != -1 || host == nullptr) return false;

    char address[sizeof(HostText)];
    std::string dotted;
    if (net::DottedIPv4(host, dotted)) {
        // The parser ignores whatever follows the address after white space, so a longer text
        // than HostText holds still names one address: keep that address, normalised.
        std::snprintf(address, sizeof(address), "%s",
                      std::strlen(host) < sizeof(address) ? host : dotted.c_str());
    } else {
        // A stop ends the wait for the name; the lookup itself ends on its own.
        std::string found;
        std::string error;
        if (net::LookUp(host, stop_, found, error) != net::LookupEnd::Found) return false;
        std::snprintf(address, sizeof(address), "%s", found.c_str());
    }

    std::snprintf(HostText, sizeof(HostText), "%s", address);
    Family = family;
    SocketType = type;
    PeerAddress = sockaddr_in{};
    PeerAddress.sin_family = static_cast<sa_family_t>(family);
    PeerAddress.sin_port = htons(static_cast<uint16_t>(port));
    PeerAddress.sin_addr.s_addr = inet_addr(HostText);

    Sock = socket(family, type | SOCK_CLOEXEC, Protocol);
    if (Sock < 0) {
        Sock = -1;
        return false;
    }

    const bool timed = timeout >= 0;
    if (timed) SetNonBlocking(1);

    if (connect(Sock, reinterpret_cast<const sockaddr*>(&PeerAddress), sizeof(PeerAddress)) != 0) {
        // A blocking connect broken off by a signal goes on in the background, like a
        // non-blocking one in progress.
        const bool pending = errno == EINPROGRESS || errno == EINTR;
        if (!pending || !WaitEstablished(Sock, timed ? timeout : -1, WakeFd())) {
            close(Sock);
            Sock = -1;
            return false;
        }
    }

    if (timed) SetNonBlocking(0);
    SetReceiveTimeout(ReceiveTimeout);
    SetSendTimeout(SendTimeout);
    return true;
}

void TWSocket::Close() {
    if (Sock == -1) return;
    shutdown(Sock, SHUT_RDWR);
    close(Sock);
    Sock = -1;
}

int TWSocket::Send(const void* data, int length) {
    if (Sock == -1) return 0;
    if (length <= 0)
        length =
            data != nullptr ? static_cast<int>(std::strlen(static_cast<const char*>(data))) : 0;
    // One send call may take only part of the data (the send time-out ran out part-way, or a
    // signal came): go on with the rest, or the peer gets a truncated request.
    const auto* p = static_cast<const char*>(data);
    int left = length;
    // With a wake-up, the send time-out is a wait for room that the wake-up can end. The send
    // is tried first and the wait made only when the kernel has no room: a poll before every
    // piece would double the system calls of an upload. A stop already asked sends nothing.
    const bool wakeable = WakeFd() >= 0;
    const int flags = wakeable ? MSG_NOSIGNAL | MSG_DONTWAIT : MSG_NOSIGNAL;
    while (left > 0) {
        if (wakeable && stop_.StopRequested()) {
            errno = ECANCELED;
            return -1;
        }
        const ssize_t n = send(Sock, p, static_cast<size_t>(left), flags);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (wakeable && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                const int revents = PollFor(Sock, POLLOUT, int64_t{SendTimeout} * 1000, WakeFd());
                if (revents <= 0) return -1;
                continue;
            }
            return -1;
        }
        p += n;
        left -= static_cast<int>(n);
    }
    return length;
}

int TWSocket::Receive(void* buffer, int size, int64_t wait) {
    if (Sock == -1 || size <= 0) return 0;
    if (wait > 0 && !WaitReadable(wait)) return 0;
    for (;;) {
        const ssize_t n = recv(Sock, buffer, static_cast<size_t>(size), 0);
        if (n >= 0) return static_cast<int>(n);
        if (errno != EINTR) return -1;
    }
}

int TWSocket::ReceiveAll(void* buffer, int size, int64_t wait) {
    if (size <= 0) return 0;
    auto* p = static_cast<char*>(buffer);
    int stored = 0;
    for (int reads = 0; reads < 150 && stored < size; ++reads) {
        const int n = Receive(p + stored, size - stored, wait);
        if (n <= 0) break;
        stored += n;
    }
    return stored;
}

void TWSocket::Drain() {
    char scratch[256];
    while (HasPendingInput()) {
        if (Receive(scratch, sizeof(scratch), 0) <= 0) break;
    }
}

bool TWSocket::HasPendingInput() {
    if (Sock == -1) return false;
    int pending = 0;
    if (ioctl(Sock, FIONREAD, &pending) != 0) return false;
    return pending > 0;
}

bool TWSocket::SetNonBlocking(int value) {
    if (Sock == -1) return false;
    int on = value != 0 ? 1 : 0;
    if (ioctl(Sock, FIONBIO, &on) != 0) return false;
    NonBlocking = value;
    return true;
}

bool TWSocket::SetReceiveTimeout(int ms) {
    if (!SetTimeoutOption(Sock, SO_RCVTIMEO, ms)) return false;
    ReceiveTimeout = ms;
    return true;
}

bool TWSocket::SetSendTimeout(int ms) {
    if (!SetTimeoutOption(Sock, SO_SNDTIMEO, ms)) return false;
    SendTimeout = ms;
    return true;
}

bool TWSocket::WaitReadable(int64_t wait) {
    if (Sock == -1) return false;
    return PollFor(Sock, POLLIN, wait < 0 ? 0 : wait, WakeFd()) > 0;
}

bool TWSocket::WaitWritable(int64_t wait) {
    if (Sock == -1) return false;
    return WaitEstablished(Sock, wait < 0 ? 0 : wait, WakeFd());
}

int TWSocket::WaitEvents(short events, int64_t wait) {
    if (Sock == -1) return -1;
    return PollFor(Sock, events, wait < 0 ? 0 : wait, WakeFd());
}

int64_t TWSocket::Unacknowledged() const {
    if (Sock == -1) return -1;
    int queued = 0;
    if (ioctl(Sock, SIOCOUTQ, &queued) != 0 || queued < 0) return -1;
    return queued;
}
