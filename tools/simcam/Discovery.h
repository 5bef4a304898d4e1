#pragma once
// Discovery: the request and reply datagrams, and the UDP responder that answers for one or more
// cameras bound to the same address.
#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tools/simcam/SimCamera.h"

namespace simcam {

constexpr size_t kDiscoveryRequestSize = 29;
constexpr size_t kDiscoveryReplySize = 541;

// A request: 29 bytes, "KRAE" first, type 0A at offset 8.
bool IsDiscoveryRequest(std::string_view datagram);

// The replies of a camera at `camera` (network order) serving on `webPort` to `request` (one
// that IsDiscoveryRequest accepts), under `mode`: none, one or two datagrams.
std::vector<std::string> DiscoveryReplies(std::string_view request, DiscoveryMode mode,
                                          in_addr camera, int webPort);

// One UDP socket and a thread that hands every datagram to each member in turn and sends the
// replies each returns to the datagram's source, in member order.
class DiscoveryResponder {
  public:
    using Member =
        std::function<std::vector<std::string>(std::string_view datagram, const std::string& from)>;

    DiscoveryResponder() = default;
    ~DiscoveryResponder();
    DiscoveryResponder(const DiscoveryResponder&) = delete;
    DiscoveryResponder& operator=(const DiscoveryResponder&) = delete;

    // Binds address:port (0: any free port). False with errno set and `what` naming the step.
    bool Bind(const std::string& address, uint16_t port, const char*& what);
    void Start(std::vector<Member> members);
    void Stop();
    uint16_t Port() const { return port_; }

  private:
    void Loop();

    int fd_ = -1;
    int wakeRead_ = -1;  // readable once Stop has begun
    int wakeWrite_ = -1;
    uint16_t port_ = 0;
    std::vector<Member> members_;
    std::thread thread_;
};

}  // namespace simcam
