/*
 * Sends and receives IPv4 datagrams and lists the interfaces a broadcast can leave through. Open
 * makes the descriptor that the other methods need; without it they report failure. WaitReadable
 * polls several sockets together with the stop's descriptor, and Receive then takes a datagram
 * without blocking, along with the index of the interface it came in on. InterfaceName turns that
 * index into a name.
 */
#include "net/Datagram.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace net {

DatagramSocket::~DatagramSocket() {
    if (fd_ >= 0) close(fd_);
}

bool DatagramSocket::Open(const in_addr* local, int receiveBuffer) {
    // A second Open fails and leaves the first descriptor in use, so none is leaked.
    if (fd_ >= 0) return false;
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd_ < 0) return false;
    const int on = 1;
    // Linux takes the time-outs as a timeval.
    const timeval second{1, 0};
    bool ready = setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) == 0 &&
                 setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &second, sizeof second) == 0 &&
                 setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &second, sizeof second) == 0;
    // Neither the buffer size nor IP_PKTINFO changes ready: if they fail, the socket still works
    // with a smaller buffer or with interface index 0.
    if (ready) {
        // SO_RCVBUFFORCE needs CAP_NET_ADMIN; without it the system's limit caps the size.
        if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &receiveBuffer, sizeof receiveBuffer) !=
            0) {
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        }
        setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    }
    if (ready && local != nullptr) {
        sockaddr_in address{};
        // The port stays 0, so the kernel picks a free one.
        address.sin_family = AF_INET;
        address.sin_addr = *local;
        ready = bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    if (!ready) {
        // Back to -1, so that the destructor does not close the descriptor again and a later Open
        // may try anew.
        close(fd_);
        fd_ = -1;
    }
    return ready;
}

int DatagramSocket::ReceiveBufferSize() const {
    int have = 0;
    socklen_t length = sizeof have;
    // Linux doubles the size it was asked for and reports the doubled value: 65536 reads back as
    // 131072.
    if (fd_ < 0 || getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &have, &length) != 0) return 0;
    return have;
}

bool DatagramSocket::SendTo(in_addr destination, uint16_t port, const void* data, size_t size) {
    if (fd_ < 0) return false;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr = destination;
    const ssize_t n =
        sendto(fd_, data, size, 0, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
    return n == static_cast<ssize_t>(size);
}

long DatagramSocket::Receive(void* buffer, size_t size, int& interfaceIndex) {
    interfaceIndex = 0;
    if (fd_ < 0) return -1;
    iovec part{buffer, size};
    // Read through cmsghdr pointers below, hence the alignment; CMSG_SPACE counts the header and
    // padding too.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // MSG_TRUNC: the datagram's true length.
    const ssize_t n = recvmsg(fd_, &message, MSG_TRUNC | MSG_DONTWAIT);
    if (n < 0) return -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info{};
            // Copied, since CMSG_DATA need not be aligned for an in_pktinfo.
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            interfaceIndex = info.ipi_ifindex;
        }
    }
    // May exceed size: a 600-byte datagram read into 512 bytes returns 600 with 512 stored. 0 is
    // an empty datagram, not a missing one.
    return static_cast<long>(n);
}

int WaitReadable(const std::vector<const DatagramSocket*>& sockets, int ms, const StopToken& stop,
                 std::vector<bool>& readable) {
    // Done before the first return, so readable matches sockets in size whatever the result.
    readable.assign(sockets.size(), false);
    if (stop.StopRequested()) return -1;
    std::vector<pollfd> fds;
    for (const DatagramSocket* s : sockets) fds.push_back(pollfd{s->Fd(), POLLIN, 0});
    // poll skips a negative descriptor: a token without one is only asked before the wait.
    fds.push_back(pollfd{stop.Fd(), POLLIN, 0});
    const int n = poll(fds.data(), fds.size(), ms);
    // The stop's entry is the last one and is looked at first, so a stop wins over datagrams that
    // came at the same time.
    if (fds.back().revents != 0) return -1;
    // A wait cut short by a signal also ends here, as 0 before ms has passed.
    if (n <= 0) return 0;
    int count = 0;
    for (size_t i = 0; i < sockets.size(); ++i) {
        readable[i] = (fds[i].revents & POLLIN) != 0;
        if (readable[i]) ++count;
    }
    return count;
}

std::vector<BroadcastInterface> BroadcastInterfaces() {
    std::vector<BroadcastInterface> found;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return found;
    for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        // The list has one entry per address, so an interface with two IPv4 addresses is found
        // twice; an entry without an address has a null ifa_addr.
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
        const unsigned flags = a->ifa_flags;
        if ((flags & IFF_UP) == 0 || (flags & IFF_BROADCAST) == 0 || (flags & IFF_LOOPBACK) != 0) {
            continue;
        }
        BroadcastInterface entry;
        entry.Name = a->ifa_name;
        entry.Local = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
        if (a->ifa_broadaddr != nullptr && a->ifa_broadaddr->sa_family == AF_INET) {
            entry.Broadcast = reinterpret_cast<const sockaddr_in*>(a->ifa_broadaddr)->sin_addr;
        }
        // An address configured without a broadcast address (getifaddrs then reports none, or
        // the address itself): the subnet's own.
        if ((entry.Broadcast.s_addr == INADDR_ANY ||
             entry.Broadcast.s_addr == entry.Local.s_addr) &&
            a->ifa_netmask != nullptr) {
            const in_addr_t mask =
                reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr;
            entry.Broadcast.s_addr = (entry.Local.s_addr & mask) | ~mask;
        }
        found.push_back(entry);
    }
    freeifaddrs(list);
    return found;
}

std::string InterfaceName(int index) {
    char name[IF_NAMESIZE] = {};
    // Indexes start at 1, so the 0 that Receive gives for an unknown interface yields an empty
    // name.
    if (index <= 0 || if_indextoname(static_cast<unsigned>(index), name) == nullptr) return "";
    return name;
}

}  // namespace net
