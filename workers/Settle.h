#pragma once
// What is known of the cameras before a run: duplicates, names that do not resolve, and what
// an earlier run's journal tells.
#include <optional>
#include <string>
#include <vector>

#include "net/Stop.h"
#include "workers/Reason.h"
#include "workers/Record.h"
#include "workers/Target.h"

namespace fleet {

// Drops later duplicates (same host and port), keeping the order.
std::vector<Target> Unique(const std::vector<Target>& targets);

// A camera settled before the run (a duplicate, a failed lookup, done in an earlier run).
struct Settled {
    Outcome Result = Outcome::Skipped;
    std::string Message;  // of Why
    std::string Version;
    std::string VersionAfter;
    std::string Product;
    std::string Build;
    // Written to the journal: false for what the journal already holds.
    bool Journal = true;
    Reason Why = Reason::None;
};

// What the names alone settle before a run: a later entry for a camera already listed is
// skipped (`Same camera as …`), a name that does not resolve fails; none for the others. Each
// name is looked up once, here: a resolved target's Address is set, for the run's connections.
std::vector<std::optional<Settled>> SettleByName(std::vector<Target>& targets, StopToken stop);

// What an earlier run's journal tells of a camera whose package may have arrived.
struct Earlier {
    // The camera had the whole body (delivered, or it answered the upload).
    bool Delivered = false;
    // Its version read before that upload; empty when none was read.
    std::string Version;
};

}  // namespace fleet
