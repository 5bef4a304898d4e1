#include "cli/ExitStatus.h"

#include <algorithm>

namespace cli {

int ExitStatus(const std::vector<fleet::Record>& records, bool interrupted, bool dryRun) {
    if (interrupted) return kExitInterrupted;
    if (std::any_of(records.begin(), records.end(),
                    [](const fleet::Record& r) { return r.Why == fleet::Reason::Paused; })) {
        return kExitPaused;
    }
    const auto ok = std::count_if(records.begin(), records.end(), [&](const fleet::Record& r) {
        // A dry run's camera of another product, or one the catalog has nothing for, was read
        // and planned: left out is its plan.
        const bool planned =
            r.Result == fleet::Outcome::Planned ||
            (r.Result == fleet::Outcome::Skipped &&
             (r.Why == fleet::Reason::OtherProduct || r.Why == fleet::Reason::NoPackage));
        return r.Result == fleet::Outcome::Success || r.Result == fleet::Outcome::Current ||
               (dryRun && planned);
    });
    if (ok == 0) return kExitAllFailed;
    return static_cast<size_t>(ok) == records.size() ? kExitSuccess : kExitSomeFailed;
}

}  // namespace cli
