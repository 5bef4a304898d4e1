#pragma once
// Which cameras of a list are one and the same: every name resolved to its IPv4 address, and an
// entry with the address and port of an earlier one marked as its duplicate, so that no camera
// is sent its package twice. A name that does not resolve fails its own entry, not the list.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "camera/Address.h"
#include "net/Stop.h"

namespace resolve {

inline constexpr const char* kTimedOut = "Name lookup timed out";
inline constexpr const char* kStopped = "Name lookup stopped";

struct Resolved {
    std::string Address;                // dotted IPv4; empty when the lookup failed
    std::optional<size_t> DuplicateOf;  // the first entry with the same address and port
    std::string Error;                  // why the lookup failed; empty when it did not
    bool Ok() const { return Error.empty(); }
};

// One name's lookup: true with its dotted IPv4 address, or false with the resolver's message.
using Lookup =
    std::function<bool(const std::string& host, std::string& address, std::string& error)>;

// The camera connection's own lookup (net::FirstIPv4): the first address of its answer; the
// resolver's message on failure. A "scheme://" before the name is skipped.
bool SystemLookup(const std::string& host, std::string& address, std::string& error);

struct Options {
    size_t Parallel = 16;  // lookups at once
    // For the whole list, on the replaceable clock (platform/Clock.h). A lookup not done by then
    // fails with kTimedOut; its thread is left to end on its own, as a lookup cannot be cut off.
    uint32_t TimeoutMs = 15000;
    Lookup Resolver;  // empty: SystemLookup
    StopToken Stop;   // ends the wait; what is not resolved by then fails with kStopped
};

// One result per camera, in the same order, for each Host as given (Resolved is not read). A
// dotted address (as the camera connection reads it: "127.1" is 127.0.0.1) is taken as it is,
// without a lookup; each distinct name is looked up once.
std::vector<Resolved> ResolveAll(const std::vector<camera::Address>& cameras,
                                 const Options& options = {});

// What a later duplicate is reported with: "Same camera as localhost:18951".
std::string SameCameraMessage(const camera::Address& first);

}  // namespace resolve
