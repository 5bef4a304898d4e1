#pragma once
// tarnwick-cli info, update and reset: one runner, the command's action chosen by the caller.
#include <cstdio>
#include <vector>

#include "cli/Options.h"
#include "cli/ReportStream.h"
#include "workers/Fleet.h"

namespace cli {

// Runs the cameras and shows their progress on progress: live lines redrawn in place on a
// terminal, else one plain line per change (part of the report when progress is its stream).
// Returns the records at the end.
std::vector<fleet::Record> RunFleet(fleet::Options options, std::vector<fleet::Target> targets,
                                    FILE* progress, ReportStream& report);

// Works action on the cameras common names and writes the report; the exit status.
int RunCommand(fleet::Action action, const Common& common, fleet::Options options,
               ReportStream& report);

}  // namespace cli
