#include "workers/Discovery.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform/Clock.h"

namespace discovery {
namespace {

constexpr uint8_t Magic[4] = {'K', 'R', 'A', 'E'};
constexpr uint8_t RequestType = 0x0A;
constexpr uint8_t ReplyType = 0x0B;
constexpr int TypeOffset = 8;
constexpr int SequenceOffset = 11;
constexpr int CameraAddressOffset = 13;
constexpr int StatusOffset = 23;
constexpr int WebPortOffset = 299;

constexpr int WaitMs = 2000;
constexpr int SendAttempts = 3;
constexpr uint32_t SendRetryPauseMs = 1000;

// Socket time-outs of 1000 ms; Linux takes them as a timeval.
bool SetOptions(int sock) {
    const int broadcast = 1;
    if (setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &broadcast, sizeof broadcast) != 0) {
        return false;
    }
    const timeval second{1, 0};
    if (setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &second, sizeof second) != 0) return false;
    return setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &second, sizeof second) == 0;
}

// Sizes the receive buffer for a burst of replies: beyond the system's limit where the process
// may (SO_RCVBUFFORCE needs CAP_NET_ADMIN), else as far as the limit allows. Replies that do
// not fit are dropped by the kernel unseen, so a cap too low is said once per process.
void SizeReceiveBuffer(int sock) {
    const int want = ReceiveBufferBytes;
    if (setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) != 0) {
        setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
    }
    int have = 0;
    socklen_t length = sizeof have;
    if (getsockopt(sock, SOL_SOCKET, SO_RCVBUF, &have, &length) != 0) return;
    static std::atomic<bool> warned{false};
    if (have < ReceiveBufferNeeded && !warned.exchange(true)) {
        std::fprintf(stderr,
                     "warning: the discovery receive buffer is capped at %d bytes "
                     "(net.core.rmem_max); replies of a large burst of cameras may be lost\n",
                     have);
    }
}

struct Socket {
    int Fd = -1;
    uint16_t Sequence = 0;  // of the request that went out through it
    bool Sent = false;
    ~Socket() {
        if (Fd >= 0) close(Fd);
    }
};

}  // namespace

void InitRequest(uint8_t (&buf)[RequestSize]) {
    std::memset(buf, 0, sizeof buf);
    std::memcpy(buf, Magic, sizeof Magic);
    buf[7] = 0x01;  // header constant 00 00 00 01
    buf[TypeOffset] = RequestType;
    buf[9] = 0x01;                   // header word 1, low byte first
    std::memset(buf + 17, 0xFF, 6);  // target id: every camera
}

void SetRequestSequence(uint8_t (&buf)[RequestSize], uint32_t counter) {
    buf[SequenceOffset] = static_cast<uint8_t>(counter & 0xFFu);
    buf[SequenceOffset + 1] = static_cast<uint8_t>((counter >> 8) & 0xFFu);
}

bool AcceptReply(const uint8_t (&reply)[ReplySize], uint16_t sequence) {
    if (std::memcmp(reply, Magic, sizeof Magic) != 0) return false;
    if (reply[TypeOffset] != ReplyType) return false;
    if (reply[StatusOffset] != 0 || reply[StatusOffset + 1] != 0) return false;
    const uint16_t echoed =
        static_cast<uint16_t>(reply[SequenceOffset] | (reply[SequenceOffset + 1] << 8));
    return echoed == sequence;
}

bool AcceptDatagram(const uint8_t* data, size_t length, uint16_t sequence) {
    if (length != static_cast<size_t>(ReplySize)) return false;
    return AcceptReply(*reinterpret_cast<const uint8_t(*)[ReplySize]>(data), sequence);
}

uint16_t ReplyWebPort(const uint8_t (&reply)[ReplySize]) {
    return static_cast<uint16_t>(reply[WebPortOffset] | (reply[WebPortOffset + 1] << 8));
}

in_addr ReplyCameraAddress(const uint8_t (&reply)[ReplySize]) {
    in_addr address{};
    std::memcpy(&address.s_addr, reply + CameraAddressOffset, 4);
    return address;
}

std::string ReplyAddressText(const uint8_t (&reply)[ReplySize]) {
    const uint8_t* a = reply + CameraAddressOffset;
    const int port = ReplyWebPort(reply);
    char text[32];  // "255.255.255.255:65535" fits with room to spare
    // Port 0 is left out too: "a.b.c.d:0" would be read as a host name by the address rule
    // and sent to the resolver, where the address alone means port 80.
    if (port == 80 || port == 0) {
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    } else {
        std::snprintf(text, sizeof text, "%u.%u.%u.%u:%d", a[0], a[1], a[2], a[3], port);
    }
    return text;
}

bool Search(const std::vector<Outlet>& outlets, uint32_t& sequence, uint8_t (&request)[RequestSize],
            const std::function<bool()>& stop, const std::function<void(const Reply&)>& found,
            int wakeFd) {
    std::vector<Socket> sockets(outlets.size());
    bool anySent = false;
    for (size_t i = 0; i < outlets.size(); ++i) {
        const Outlet& outlet = outlets[i];
        Socket& s = sockets[i];
        s.Fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
        if (s.Fd < 0 || !SetOptions(s.Fd)) continue;
        SizeReceiveBuffer(s.Fd);
        const int on = 1;
        setsockopt(s.Fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
        if (outlet.BindLocal) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_addr = outlet.LocalAddress;
            if (bind(s.Fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
                continue;
            }
        }
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(outlet.Port);
        peer.sin_addr = outlet.Destination;
        for (int attempt = 0; attempt < SendAttempts; ++attempt) {
            if (stop()) return anySent;
            ++sequence;
            SetRequestSequence(request, sequence);
            const ssize_t n = outlet.DestinationValid
                                  ? sendto(s.Fd, request, sizeof request, 0,
                                           reinterpret_cast<const sockaddr*>(&peer), sizeof peer)
                                  : -1;
            if (n == static_cast<ssize_t>(sizeof request)) {
                s.Sent = true;
                s.Sequence = static_cast<uint16_t>(sequence & 0xFFFFu);
                anySent = true;
                break;
            }
            platform::Sleep(SendRetryPauseMs);
        }
    }
    if (!anySent || stop()) return anySent;

    std::vector<pollfd> ready;
    std::vector<size_t> index;
    for (size_t i = 0; i < sockets.size(); ++i) {
        if (!sockets[i].Sent) continue;
        ready.push_back(pollfd{sockets[i].Fd, POLLIN, 0});
        index.push_back(i);
    }
    // poll skips a negative descriptor.
    pollfd wake{wakeFd, POLLIN, 0};
    uint8_t datagram[ReplySize];
    uint32_t windowStart = platform::GetTickCount();
    while (!stop() && platform::GetTickCount() - windowStart < ListenWindowMs) {
        // poll, not select: the descriptors may lie beyond FD_SETSIZE.
        for (pollfd& p : ready) p.revents = 0;
        wake.revents = 0;
        ready.push_back(wake);
        const int n = poll(ready.data(), ready.size(), WaitMs);
        const bool woken = ready.back().revents != 0;
        ready.pop_back();
        if (woken) break;
        if (n <= 0) continue;
        for (size_t k = 0; k < ready.size(); ++k) {
            if ((ready[k].revents & POLLIN) == 0) continue;
            // MSG_TRUNC reports a longer datagram's true length, so that it is not mistaken
            // for a reply-sized one.
            // The receiving interface comes with the datagram (IP_PKTINFO).
            iovec part{datagram, sizeof datagram};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
            msghdr message{};
            message.msg_iov = &part;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            const ssize_t n = recvmsg(ready[k].fd, &message, MSG_TRUNC | MSG_DONTWAIT);
            if (n != static_cast<ssize_t>(sizeof datagram)) continue;
            windowStart = platform::GetTickCount();
            if (!AcceptReply(datagram, sockets[index[k]].Sequence)) continue;
            int interfaceIndex = 0;
            for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                    in_pktinfo info{};
                    std::memcpy(&info, CMSG_DATA(c), sizeof info);
                    interfaceIndex = info.ipi_ifindex;
                }
            }
            found(Reply{datagram, index[k], interfaceIndex});
        }
    }
    return true;
}

std::vector<Outlet> InterfaceOutlets(const std::vector<std::string>& names, uint16_t port,
                                     std::vector<std::string>& missing) {
    std::vector<Outlet> outlets;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) list = nullptr;
    for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
        const unsigned flags = a->ifa_flags;
        if ((flags & IFF_UP) == 0 || (flags & IFF_BROADCAST) == 0 || (flags & IFF_LOOPBACK) != 0) {
            continue;
        }
        const std::string name = a->ifa_name;
        if (!names.empty() && std::find(names.begin(), names.end(), name) == names.end()) {
            continue;
        }
        Outlet outlet;
        outlet.BindLocal = true;
        outlet.LocalAddress = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
        if (a->ifa_broadaddr != nullptr && a->ifa_broadaddr->sa_family == AF_INET) {
            outlet.Destination = reinterpret_cast<const sockaddr_in*>(a->ifa_broadaddr)->sin_addr;
        }
        // An address configured without a broadcast address (getifaddrs then reports none, or
        // the address itself): the subnet's own.
        if ((outlet.Destination.s_addr == INADDR_ANY ||
             outlet.Destination.s_addr == outlet.LocalAddress.s_addr) &&
            a->ifa_netmask != nullptr) {
            const in_addr_t mask =
                reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr;
            outlet.Destination.s_addr = (outlet.LocalAddress.s_addr & mask) | ~mask;
        }
        outlet.Interface = name;
        outlet.Port = port;
        outlets.push_back(outlet);
    }
    if (list != nullptr) freeifaddrs(list);
    for (const std::string& name : names) {
        const bool present = std::any_of(outlets.begin(), outlets.end(),
                                         [&](const Outlet& o) { return o.Interface == name; });
        if (!present) missing.push_back(name);
    }
    return outlets;
}

bool ParseTarget(const char* text, std::string& host, uint16_t& port) {
    if (text == nullptr || text[0] == '\0') return false;
    const char* colon = std::strrchr(text, ':');
    // Requests go only to a dotted IPv4 address: the address parser would read other text as
    // the limited broadcast address.
    const std::string address = colon == nullptr ? std::string(text) : std::string(text, colon);
    in_addr parsed{};
    if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) return false;
    if (colon == nullptr) {
        host = address;
        port = DefaultPort;
        return true;
    }
    if (colon[1] == '\0') return false;
    unsigned long value = 0;
    for (const char* p = colon + 1; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + static_cast<unsigned long>(*p - '0');
        if (value > 65535) return false;
    }
    if (value == 0) return false;
    host = address;
    port = static_cast<uint16_t>(value);
    return true;
}

}  // namespace discovery
