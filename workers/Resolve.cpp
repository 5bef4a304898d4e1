#include "workers/Resolve.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "net/Lookup.h"
#include "platform/Clock.h"

namespace resolve {
namespace {

// The dotted form of a numeric IPv4 address as the camera connection reads it, so both agree
// on the camera.
std::optional<std::string> Numeric(const std::string& host) {
    std::string dotted;
    if (!net::DottedIPv4(host.c_str(), dotted)) return std::nullopt;
    return dotted;
}

// What the lookups share with the caller; it outlives a caller that stopped waiting.
struct Shared {
    explicit Shared(Lookup l, std::vector<std::string> n)
        : lookup(std::move(l)), names(std::move(n)), results(names.size()) {}
    struct Result {
        bool done = false;
        bool ok = false;
        std::string address;
        std::string error;
    };
    const Lookup lookup;
    const std::vector<std::string> names;
    std::atomic<size_t> next{0};
    // The caller stopped waiting: no further name is looked up.
    std::atomic<bool> abandoned{false};
    std::mutex mu;
    std::vector<Result> results;  // under mu
    size_t left = 0;              // under mu
};

void LookUp(const std::shared_ptr<Shared>& shared) {
    for (size_t i;
         !shared->abandoned.load() && (i = shared->next.fetch_add(1)) < shared->names.size();) {
        Shared::Result result;
        result.ok = shared->lookup(shared->names[i], result.address, result.error);
        result.done = true;
        // In the one dotted form, so that equal addresses compare equal.
        if (result.ok) {
            if (auto numeric = Numeric(result.address)) {
                result.address = *numeric;
            } else {
                result.ok = false;
                result.error = "not an IPv4 address: " + result.address;
            }
        }
        std::lock_guard<std::mutex> lock(shared->mu);
        shared->results[i] = std::move(result);
        --shared->left;
    }
}

}  // namespace

bool SystemLookup(const std::string& host, std::string& address, std::string& error) {
    return net::FirstIPv4(host.c_str(), address, error);
}

std::vector<Resolved> ResolveAll(const std::vector<camera::Address>& endpoints,
                                 const Options& options) {
    std::vector<Resolved> resolved(endpoints.size());
    // Dotted addresses at once; each distinct name once, whatever its port.
    std::vector<std::string> names;
    std::map<std::string, size_t> nameIndex;
    std::vector<size_t> nameOf(endpoints.size(), SIZE_MAX);
    for (size_t i = 0; i < endpoints.size(); ++i) {
        if (auto numeric = Numeric(endpoints[i].Host)) {
            resolved[i].Address = *numeric;
            continue;
        }
        const auto [it, added] = nameIndex.try_emplace(endpoints[i].Host, names.size());
        if (added) names.push_back(endpoints[i].Host);
        nameOf[i] = it->second;
    }

    if (!names.empty()) {
        auto shared =
            std::make_shared<Shared>(options.Resolver ? options.Resolver : SystemLookup, names);
        shared->left = names.size();
        std::vector<std::thread> threads;
        const size_t count = std::clamp<size_t>(options.Parallel, 1, names.size());
        for (size_t t = 0; t < count; ++t) threads.emplace_back([shared] { LookUp(shared); });

        // Waits in short steps of the replaceable clock, so that a test's fake time runs the
        // whole timeout at once.
        const uint32_t start = platform::GetTickCount();
        const char* unfinished = kTimedOut;
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(shared->mu);
                if (shared->left == 0) break;
            }
            if (options.Stop.StopRequested()) {
                unfinished = kStopped;
                break;
            }
            const uint32_t elapsed = platform::GetTickCount() - start;
            if (elapsed >= options.TimeoutMs) break;
            // Most lookups are over in a few milliseconds; a slow one is looked at less often.
            const uint32_t step = elapsed < 100 ? 5 : 50;
            platform::Sleep(std::min<uint32_t>(step, options.TimeoutMs - elapsed));
        }

        std::vector<Shared::Result> results;
        {
            std::lock_guard<std::mutex> lock(shared->mu);
            results = shared->results;
            if (shared->left > 0) {
                // A lookup cannot be cut off: its thread ends on its own, with what it shares,
                // and starts no other.
                shared->abandoned.store(true);
                for (auto& t : threads) t.detach();
            }
        }
        for (auto& t : threads) {
            if (t.joinable()) t.join();
        }
        for (size_t i = 0; i < endpoints.size(); ++i) {
            if (nameOf[i] == SIZE_MAX) continue;
            const Shared::Result& r = results[nameOf[i]];
            if (!r.done) {
                resolved[i].Error = unfinished;
            } else if (r.ok) {
                resolved[i].Address = r.address;
            } else {
                resolved[i].Error = r.error.empty() ? "Name lookup failed" : r.error;
            }
        }
    }

    std::map<std::pair<std::string, int32_t>, size_t> first;
    for (size_t i = 0; i < endpoints.size(); ++i) {
        if (!resolved[i].Ok()) continue;
        const auto [it, added] = first.try_emplace({resolved[i].Address, endpoints[i].Port}, i);
        if (!added) resolved[i].DuplicateOf = it->second;
    }
    return resolved;
}

std::string SameCameraMessage(const camera::Address& first) {
    return "Same camera as " + first.Host + ":" + std::to_string(first.Port);
}

}  // namespace resolve
