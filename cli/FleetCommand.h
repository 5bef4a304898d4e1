#pragma once
// tarnwick-cli info, update and reset: one runner, the command's action chosen by the caller.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "cli/Options.h"
#include "cli/ReportStream.h"
#include "plan/Plan.h"
#include "workers/Record.h"

namespace cli {

// Starts run and shows its progress on progress: live lines redrawn in place on a terminal,
// else one plain line per change (part of the report when progress is its stream). Ctrl-C
// stops it. Returns the records at the end.
std::vector<fleet::Record> RunFleet(plan::Run& run, FILE* progress, ReportStream& report);

// Works the chosen command on the cameras common names and writes the report; the exit status.
// Every name is resolved first: a later entry for the same address and port is skipped, a name
// that does not resolve fails its camera.
int RunCommand(const Request& request, ReportStream& report);

using plan::JournalRecords;
using plan::Resumed;

// Each camera's last state in a journal: the report of that run (report FILE).
int RunReport(const Request& request, ReportStream& report);

}  // namespace cli
