/*
 * Settles what the camera names alone can tell before a run. Entries with an equal host and port
 * are reduced to the first one, and the names are looked up in one batch whose results line up
 * with targets by index.
 */
#include "workers/Settle.h"

#include <algorithm>

#include "workers/Resolve.h"

namespace fleet {

std::vector<Target> Unique(const std::vector<Target>& targets) {
    std::vector<Target> unique;
    for (const Target& t : targets) {
        // The scheme is not compared: http and https entries on one host and port count as the
        // same camera.
        const bool seen = std::any_of(unique.begin(), unique.end(), [&](const Target& u) {
            return u.Host == t.Host && u.Port == t.Port;
        });
        if (!seen) unique.push_back(t);
    }
    return unique;
}

std::vector<std::optional<Settled>> SettleByName(std::vector<Target>& targets, StopToken stop) {
    // Slices each Target down to its camera::Address, so the interface does not go into the
    // lookup.
    const std::vector<camera::Address> endpoints(targets.begin(), targets.end());
    resolve::Options options;
    options.Stop = stop;
    const std::vector<resolve::Resolved> resolved = resolve::ResolveAll(endpoints, options);
    std::vector<std::optional<Settled>> settled(targets.size());
    for (size_t i = 0; i < targets.size(); ++i) {
        targets[i].Resolved = resolved[i].Address;
        Settled s;
        if (!resolved[i].Ok()) {
            s.Result = Outcome::Failure;
            s.Message = resolved[i].Error;
            s.Why = Reason::LookupFailed;
        } else if (resolved[i].DuplicateOf) {
            s.Result = Outcome::Skipped;
            s.Why = Reason::SameCamera;
            s.Message = resolve::SameCameraMessage(endpoints[*resolved[i].DuplicateOf]);
        } else {
            // Leaves the entry empty, which tells the caller that this camera is still to be
            // worked on.
            continue;
        }
        settled[i] = s;
    }
    return settled;
}

}  // namespace fleet
