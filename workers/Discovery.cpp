/*
 * Sends a small UDP request through each usable outlet and hands the caller each matching camera
 * reply until the network goes quiet, a stop comes or a time limit runs out. The outlets can come
 * from InterfaceOutlets or be filled from ParseTarget. InitRequest must have prepared the request
 * buffer before Search, which rewrites only its sequence bytes. The caller owns the sequence
 * counter; when it is kept between searches, a late reply to an earlier request fails the
 * comparison in AcceptReply. ReplyTarget turns an accepted reply into the address to connect to.
 */
#include "workers/Discovery.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>

#include "net/Datagram.h"
#include "platform/Clock.h"
#include "workers/Words.h"

namespace discovery {
namespace {

constexpr uint8_t Magic[4] = {'K', 'R', 'A', 'E'};
constexpr uint8_t RequestType = 0x0A;
constexpr uint8_t ReplyType = 0x0B;
// Byte positions within a datagram. Type and sequence sit at the same places in request and reply,
// so one constant serves both directions.
constexpr int TypeOffset = 8;
constexpr int SequenceOffset = 11;
constexpr int CameraAddressOffset = 13;
constexpr int StatusOffset = 23;
constexpr int WebPortOffset = 299;

// The longest single wait. As long as the listening window, so one full wait on a silent network
// ends the search.
constexpr int WaitMs = 2000;
constexpr int SendAttempts = 3;
constexpr uint32_t SendRetryPauseMs = 1000;

// Says once per process when the system caps the receive buffer below a burst's size: replies
// that do not fit are dropped by the kernel unseen.
void WarnIfCapped(const net::DatagramSocket& socket) {
    static std::atomic<bool> warned{false};
    const int have = socket.ReceiveBufferSize();
    // A size of zero or less gives no warning. The exchange comes last, so a socket with enough
    // room does not use up the single warning, and of several threads only the first prints.
    if (have > 0 && have < ReceiveBufferNeeded && !warned.exchange(true)) {
        std::fprintf(stderr,
                     "warning: the discovery receive buffer is capped at %d bytes "
                     "(net.core.rmem_max); replies of a large burst of cameras may be lost\n",
                     have);
    }
}

struct Socket {
    net::DatagramSocket Udp;
    uint16_t Sequence = 0;  // of the request that went out through it
    // Only sockets with this set are listened on.
    bool Sent = false;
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
    // A counter of 0x12345 is stored as 45 23; the higher bits are dropped, so the number on the
    // wire starts again at 0 after 65535.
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
    // The length must be tested before the cast: AcceptReply takes an array of ReplySize bytes and
    // reads well into it.
    if (length != static_cast<size_t>(ReplySize)) return false;
    return AcceptReply(*reinterpret_cast<const uint8_t(*)[ReplySize]>(data), sequence);
}

uint16_t ReplyWebPort(const uint8_t (&reply)[ReplySize]) {
    // Bytes 90 1F give 0x1F90, port 8080.
    return static_cast<uint16_t>(reply[WebPortOffset] | (reply[WebPortOffset + 1] << 8));
}

in_addr ReplyCameraAddress(const uint8_t (&reply)[ReplySize]) {
    in_addr address{};
    // Copied without swapping, since s_addr holds network order too.
    std::memcpy(&address.s_addr, reply + CameraAddressOffset, 4);
    return address;
}

fleet::Target ReplyTarget(const Reply& reply, const std::vector<Outlet>& outlets) {
    fleet::Target target;
    char address[INET_ADDRSTRLEN] = {};
    const in_addr a = ReplyCameraAddress(reply.Datagram);
    inet_ntop(AF_INET, &a, address, sizeof address);
    target.Host = address;
    // Port 0 would give "a.b.c.d:0", which the address rule reads as a host name.
    const uint16_t port = ReplyWebPort(reply.Datagram);
    target.Port = port == 0 ? 80 : port;
    target.Interface = net::InterfaceName(reply.InterfaceIndex);
    if (target.Interface.empty() && reply.OutletIndex < outlets.size()) {
        target.Interface = outlets[reply.OutletIndex].Interface;
    }
    return target;
}

std::string FoundText(size_t count) {
    return "Found " + std::to_string(count) + " Camera";
}

std::string FoundCameras(size_t count) {
    return "Found " + words::Cameras(count);
}

bool Search(const std::vector<Outlet>& outlets, uint32_t& sequence, uint8_t (&request)[RequestSize],
            const StopToken& stop, const std::function<void(const Reply&)>& found,
            uint32_t limitMs) {
    // Without a limit the clock is not read for it.
    const uint32_t start = limitMs > 0 ? platform::GetTickCount() : 0;
    const auto done = [&] {
        return stop.StopRequested() || (limitMs > 0 && platform::GetTickCount() - start >= limitMs);
    };
    // Each socket stays where it was made: the waits hold pointers to them.
    std::vector<std::unique_ptr<Socket>> sockets;
    bool anySent = false;
    for (const Outlet& outlet : outlets) {
        // Added even when Open then fails, so that a socket's position stays its outlet's index,
        // which Reply::OutletIndex relies on.
        sockets.push_back(std::make_unique<Socket>());
        Socket& s = *sockets.back();
        if (!s.Udp.Open(outlet.BindLocal ? &outlet.LocalAddress : nullptr, ReceiveBufferBytes)) {
            continue;
        }
        WarnIfCapped(s.Udp);
        for (int attempt = 0; attempt < SendAttempts; ++attempt) {
            if (done()) return anySent;
            ++sequence;
            SetRequestSequence(request, sequence);
            if (outlet.DestinationValid &&
                s.Udp.SendTo(outlet.Destination, outlet.Port, request, sizeof request)) {
                s.Sent = true;
                // The number differs per outlet: from a counter of 0, a first outlet that sends at
                // once has 1, and a second that fails twice has 4. Replies are therefore checked
                // against their own socket's number.
                s.Sequence = static_cast<uint16_t>(sequence & 0xFFFFu);
                anySent = true;
                break;
            }
            platform::Sleep(SendRetryPauseMs);
        }
    }
    if (!anySent || done()) return anySent;

    // The two lists run in parallel: listening[k] is the socket at index[k]. If the second of
    // three outlets sent nothing, index is 0, 2.
    std::vector<const net::DatagramSocket*> listening;
    std::vector<size_t> index;
    for (size_t i = 0; i < sockets.size(); ++i) {
        if (!sockets[i]->Sent) continue;
        listening.push_back(&sockets[i]->Udp);
        index.push_back(i);
    }
    std::vector<bool> readable;
    uint8_t datagram[ReplySize];
    // Taken after the last send, so retries on a slow outlet do not shorten the window.
    uint32_t windowStart = platform::GetTickCount();
    while (!done() && platform::GetTickCount() - windowStart < ListenWindowMs) {
        int waitMs = WaitMs;
        if (limitMs > 0) {
            const uint32_t elapsed = platform::GetTickCount() - start;
            // With a limit of 5000 and 4500 elapsed the wait is 500 ms. The inner min keeps the
            // unsigned subtraction from wrapping once the limit has passed: 5100 elapsed gives 0.
            waitMs =
                static_cast<int>(std::min<uint32_t>(WaitMs, limitMs - std::min(elapsed, limitMs)));
        }
        const int n = net::WaitReadable(listening, waitMs, stop, readable);
        // A failed wait ends the listening, but the result is still true because a request went
        // out.
        if (n < 0) break;
        for (size_t k = 0; k < listening.size(); ++k) {
            if (!readable[k]) continue;
            int interfaceIndex = 0;
            const long length =
                sockets[index[k]]->Udp.Receive(datagram, sizeof datagram, interfaceIndex);
            if (length != static_cast<long>(sizeof datagram)) continue;
            // Renewed before the reply is tested, so one answering another request also keeps the
            // window open.
            windowStart = platform::GetTickCount();
            if (!AcceptReply(datagram, sockets[index[k]]->Sequence)) continue;
            // The Reply refers to the shared buffer, which the next receive overwrites: found must
            // copy whatever it keeps.
            found(Reply{datagram, index[k], interfaceIndex});
        }
    }
    return true;
}

std::vector<Outlet> InterfaceOutlets(const std::vector<std::string>& names, uint16_t port,
                                     std::vector<std::string>& missing) {
    std::vector<Outlet> outlets;
    for (const net::BroadcastInterface& fit : net::BroadcastInterfaces()) {
        if (!names.empty() && std::find(names.begin(), names.end(), fit.Name) == names.end()) {
            continue;
        }
        Outlet outlet;
        outlet.BindLocal = true;
        outlet.LocalAddress = fit.Local;
        outlet.Destination = fit.Broadcast;
        outlet.Interface = fit.Name;
        outlet.Port = port;
        outlets.push_back(outlet);
    }
    for (const std::string& name : names) {
        // Checked against the outlets built, so an interface that exists but cannot broadcast
        // counts as missing too. Names are added to whatever missing already holds.
        const bool present = std::any_of(outlets.begin(), outlets.end(),
                                         [&](const Outlet& o) { return o.Interface == name; });
        if (!present) missing.push_back(name);
    }
    return outlets;
}

bool ParseTarget(const char* text, std::string& host, uint16_t& port) {
    if (text == nullptr || text[0] == '\0') return false;
    // Splitting at the last colon leaves any earlier one in the address part, which inet_pton then
    // refuses.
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
        // Tested after each digit, so value never passes 655359 and cannot overflow however long
        // the text is.
        if (value > 65535) return false;
    }
    if (value == 0) return false;
    host = address;
    port = static_cast<uint16_t>(value);
    return true;
}

}  // namespace discovery
