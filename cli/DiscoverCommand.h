#pragma once
// tarnwick-cli discover: the cameras on the local networks, and with --info their versions.
#include <string>
#include <vector>

#include "cli/Options.h"
#include "cli/ReportStream.h"
#include "workers/Discovery.h"
#include "workers/Target.h"

namespace cli {

// Finds the cameras: to each of Targets, else out of every fit interface (or the named ones), or
// to the destination of TARNWICK_DISCOVERY_TARGET when it is set. Each camera once, in the order
// of the replies. A broadcast search that finds nothing says so on stderr (NothingFoundHint).
std::vector<fleet::Target> Discover(const DiscoverOptions& options);

// The line for a broadcast search that found nothing: the interfaces and broadcast addresses
// tried (none: no fit interface), and that option (--target, or --discover-target for a fleet
// command) reaches what a broadcast cannot.
std::string NothingFoundHint(const std::vector<discovery::Outlet>& outlets,
                             const std::string& option = "--target");

// Lists them in the chosen format on report; the exit status.
int RunDiscover(const Request& request, ReportStream& report);

}  // namespace cli
