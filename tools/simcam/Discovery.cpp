/*
 * Recognises discovery requests, builds the reply datagrams with optional deliberate defects, and
 * runs the UDP thread that answers. Bind must succeed before Start, because the thread polls the
 * socket and the wake pipe that Bind opens. The thread passes each datagram to the members and
 * sends what they return back to the sender. Stop wakes the thread through the pipe, joins it and
 * only then closes the descriptors, which are the state both sides share.
 */
#include "tools/simcam/Discovery.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace simcam {
namespace {

constexpr size_t kWebPortOffset = 299;

}  // namespace

bool IsDiscoveryRequest(std::string_view datagram) {
    // The size test comes first, so the fixed offsets read here, and offsets 11 and 12 read by
    // DiscoveryReplies, lie inside the datagram.
    return datagram.size() == kDiscoveryRequestSize && datagram.substr(0, 4) == "KRAE" &&
           static_cast<uint8_t>(datagram[8]) == 0x0A;
}

// Fills one zeroed buffer by offset, then applies the defect that the mode asks for. The request
// must have passed IsDiscoveryRequest, since its bytes are indexed without a check.
std::vector<std::string> DiscoveryReplies(std::string_view request, DiscoveryMode mode,
                                          in_addr camera, int webPort) {
    std::string reply(kDiscoveryReplySize, '\0');
    auto at = [&](size_t i) -> char& { return reply[i]; };
    reply.replace(0, 4, "KRAE");
    at(7) = 0x01;
    at(8) = 0x0B;
    at(9) = 0x01;
    // The sequence is little-endian: bytes 00 01 mean 256. OldSequence then echoes 255, as FF 00;
    // a sequence of 0 wraps to 65535.
    uint16_t sequence = static_cast<uint16_t>(static_cast<uint8_t>(request[11]) |
                                              (static_cast<uint8_t>(request[12]) << 8));
    if (mode == DiscoveryMode::OldSequence) --sequence;
    at(11) = static_cast<char>(sequence & 0xFF);
    at(12) = static_cast<char>(sequence >> 8);
    std::memcpy(reply.data() + 13, &camera.s_addr, 4);  // already network order
    std::fill(reply.begin() + 17, reply.begin() + 23, '\xFF');
    if (mode == DiscoveryMode::BadStatus) at(23) = 0x01;
    // Low byte first, unlike the address above: port 8080 (0x1F90) is stored as 90 1F.
    at(kWebPortOffset) = static_cast<char>(webPort & 0xFF);
    at(kWebPortOffset + 1) = static_cast<char>((webPort >> 8) & 0xFF);
    if (mode == DiscoveryMode::WrongLength) reply.resize(kDiscoveryReplySize - 1);

    const int copies = mode == DiscoveryMode::Silent ? 0 : mode == DiscoveryMode::Twice ? 2 : 1;
    return std::vector<std::string>(static_cast<size_t>(copies), reply);
}

DiscoveryResponder::~DiscoveryResponder() {
    Stop();
}

bool DiscoveryResponder::Bind(const std::string& address, uint16_t port, const char*& what) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
        what = "bad bind address";
        // inet_pton leaves errno alone when the text is not an address, so it is set here to keep
        // Bind's promise to the caller.
        errno = EINVAL;
        return false;
    }
    int pipeFds[2];
    // Non-blocking, so the write in Stop cannot hang on a full pipe.
    if (pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        what = "pipe";
        return false;
    }
    wakeRead_ = pipeFds[0];
    wakeWrite_ = pipeFds[1];
    auto fail = [&](const char* step) {
        what = step;
        // The close calls may change errno, so the failing step's value is saved first and put
        // back afterwards. Resetting the descriptors to -1 keeps a later Stop from closing them
        // again.
        const int e = errno;
        if (fd_ >= 0) close(fd_);
        close(wakeRead_);
        close(wakeWrite_);
        fd_ = wakeRead_ = wakeWrite_ = -1;
        errno = e;
        return false;
    };
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return fail("discovery socket");
    const int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        return fail("discovery bind");
    }
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    // Reads back the port actually bound, which the system chooses when the caller asked for port
    // 0.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &len);
    port_ = ntohs(bound.sin_port);
    return true;
}

void DiscoveryResponder::Start(std::vector<Member> members) {
    // The members are stored before the thread exists, so Loop reads them without a lock. Start
    // must not be called again while the thread is joinable: assigning over a joinable std::thread
    // terminates the program.
    members_ = std::move(members);
    thread_ = std::thread([this] { Loop(); });
}

// Can be called repeatedly, and without a Start, because closed descriptors are -1 and the join is
// conditional. It must not run on the responder's own thread, for instance from a member, as it
// joins that thread.
void DiscoveryResponder::Stop() {
    if (wakeWrite_ >= 0) {
        const char byte = 1;
        while (write(wakeWrite_, &byte, 1) < 0 && errno == EINTR) {
        }
    }
    if (thread_.joinable()) thread_.join();
    for (int* fd : {&fd_, &wakeRead_, &wakeWrite_}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

void DiscoveryResponder::Loop() {
    std::array<char, 64> datagram{};
    for (;;) {
        pollfd p[2] = {{wakeRead_, POLLIN, 0}, {fd_, POLLIN, 0}};
        const int r = poll(p, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        // The wake pipe is tested before the socket, so stopping wins over datagrams still
        // waiting. The byte is never read, so the pipe stays readable.
        if (r < 0 || p[0].revents != 0) return;
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        // MSG_TRUNC: the real size of a longer datagram, so that it is not taken for a request.
        ssize_t n = recvfrom(fd_, datagram.data(), datagram.size(), MSG_TRUNC,
                             reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n < 0) continue;
        const std::string_view seen(datagram.data(),
                                    std::min(static_cast<size_t>(n), datagram.size()));
        // An oversized datagram reaches the members as an empty view: if 100 bytes arrive, n is
        // 100 but only 64 are in the buffer. Both views point into that buffer, which the next
        // receive overwrites.
        const std::string_view whole =
            static_cast<size_t>(n) > datagram.size() ? std::string_view() : seen;
        char host[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &from.sin_addr, host, sizeof host);
        const std::string source = std::string(host) + ":" + std::to_string(ntohs(from.sin_port));
        for (const Member& member : members_) {
            for (const std::string& reply : member(whole, source)) {
                sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
                       fromLen);
            }
        }
    }
}

}  // namespace simcam
