#pragma once
// The discovery exchange: one request datagram out of one or more sockets, then every reply
// that passes the acceptance tests until the network has been quiet for the listening window.
// No window and no Qt: the window's finder and the command line both run it.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "net/Stop.h"
#include "workers/Target.h"

namespace discovery {
constexpr int RequestSize = 29;
constexpr int ReplySize = 541;
constexpr uint16_t DefaultPort = 62720;
// The search ends once this long passes without a reply-sized datagram.
constexpr uint32_t ListenWindowMs = 2000;
// The receive buffer asked for: a burst of 1000 replies arriving at once takes about 1000
// kernel buffers of 2 KiB each on Linux (541 bytes of payload in a 2 KiB allocation), so
// 4 MiB (the kernel doubles the value asked for) holds them with room to spare.
constexpr int ReceiveBufferBytes = 2 * 1024 * 1024;
// Below this effective size (the kernel's report) a burst of 1000 replies may not fit.
constexpr int ReceiveBufferNeeded = 1000 * 2304;

// Writes the fixed fields of a request (sequence 0) into buf.
void InitRequest(uint8_t (&buf)[RequestSize]);
// Stores the low 16 bits of counter as the request's sequence, low byte first.
void SetRequestSequence(uint8_t (&buf)[RequestSize], uint32_t counter);
// Tests 2 to 5 on a 541-byte datagram: magic, message type 11, status 0, sequence.
bool AcceptReply(const uint8_t (&reply)[ReplySize], uint16_t sequence);
// The whole acceptance: only a datagram of exactly ReplySize bytes can pass.
bool AcceptDatagram(const uint8_t* data, size_t length, uint16_t sequence);
// The reply's web port (low byte first).
uint16_t ReplyWebPort(const uint8_t (&reply)[ReplySize]);
// The camera's IPv4 address as carried in the reply (network byte order).
in_addr ReplyCameraAddress(const uint8_t (&reply)[ReplySize]);

// Where one request goes out.
struct Outlet {
    // When set, the socket is bound to this local address first, so the request leaves
    // through its interface and the replies to it arrive on this socket.
    bool BindLocal = false;
    in_addr LocalAddress{};
    // A label for the caller (the interface's name); not used by the exchange.
    std::string Interface;
    in_addr Destination{};
    uint16_t Port = DefaultPort;
    // False: nothing is sent through this outlet (a destination that is not an address).
    bool DestinationValid = true;
};

// A reply that passed the tests, and the outlet whose request it answered.
struct Reply {
    const uint8_t (&Datagram)[ReplySize];
    size_t OutletIndex;
    // The interface it arrived on (0 when unknown).
    int InterfaceIndex;
};

// The camera a reply names: its dotted address, its web port (a reply's port 0 means the usual
// 80) and the interface the reply came in on (by its index, else the outlet's label).
fleet::Target ReplyTarget(const Reply& reply, const std::vector<Outlet>& outlets);

// "Found <count> Camera": the one-camera window's status line of a search, as it has always read.
std::string FoundText(size_t count);
// "Found 1 camera", "Found 3 cameras": the newer front ends' words for the same.
std::string FoundCameras(size_t count);

// Runs one search. Each outlet gets its own UDP socket with broadcast allowed and a receive
// buffer sized for a burst; up to three send attempts, 1 s apart, each with the next sequence
// number (so sequence counts every attempt). Then every reply-sized datagram restarts the
// listening window and each accepted one goes to found, on the calling thread, in arrival
// order. A stop requested through stop ends the search at once, in any wait. limitMs > 0 ends
// it that long after its start (on the replaceable clock) at the latest. Returns false when no
// request went out (no socket, or every outlet failed its three attempts).
bool Search(const std::vector<Outlet>& outlets, uint32_t& sequence, uint8_t (&request)[RequestSize],
            const StopToken& stop, const std::function<void(const Reply&)>& found,
            uint32_t limitMs = 0);

// The up, broadcast-capable IPv4 interfaces (loopback excluded) as outlets aimed at each
// one's broadcast address; only those named in names when names is not empty. A named
// interface that is missing or unfit is reported in missing.
std::vector<Outlet> InterfaceOutlets(const std::vector<std::string>& names, uint16_t port,
                                     std::vector<std::string>& missing);

// Reads "host:port" or "host" (DefaultPort) where host is a dotted IPv4 address; false,
// leaving the outputs unchanged, when the text is empty, the host is not such an address or
// the port is not 1 to 65535.
bool ParseTarget(const char* text, std::string& host, uint16_t& port);
}  // namespace discovery
