#pragma once
// tarnwick-cli discover: the cameras on the local networks, and with --info their versions.
#include <vector>

#include "cli/Options.h"
#include "cli/ReportStream.h"
#include "workers/Fleet.h"

namespace cli {

// Finds the cameras: out of every fit interface (or the named ones), or to the destination of
// TARNWICK_DISCOVERY_TARGET when it is set. Each camera once, in the order of the replies.
std::vector<fleet::Target> Discover(const DiscoverOptions& options);

// Lists them in the chosen format on report; the exit status.
int RunDiscover(const DiscoverOptions& options, const Common& common, ReportStream& report);

}  // namespace cli
