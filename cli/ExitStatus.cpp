#include "cli/ExitStatus.h"

#include <algorithm>

namespace cli {

int ExitStatus(const std::vector<fleet::Record>& records, bool interrupted) {
    if (interrupted) return kExitInterrupted;
    const auto ok = std::count_if(records.begin(), records.end(), [](const fleet::Record& r) {
        return r.Result == fleet::Outcome::Success || r.Result == fleet::Outcome::Current;
    });
    if (ok == 0) return kExitAllFailed;
    return static_cast<size_t>(ok) == records.size() ? kExitSuccess : kExitSomeFailed;
}

}  // namespace cli
