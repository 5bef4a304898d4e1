#pragma once
// tarnwick-cli info, update and reset: one runner, the command's action chosen by the caller.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "cli/Options.h"
#include "cli/ReportStream.h"
#include "workers/Fleet.h"

namespace cli {

// Runs the cameras and shows their progress on progress: live lines redrawn in place on a
// terminal, else one plain line per change (part of the report when progress is its stream).
// Returns the records at the end.
// settled, when not empty, has one entry per target: the cameras not to work on. journalError
// earlier: per target, a camera an earlier run's package may have reached (followed, not sent
// again unless it proves it lacks it). journalError gets why the journal could not be written,
// if it could not.
std::vector<fleet::Record> RunFleet(fleet::Options options, std::vector<fleet::Target> targets,
                                    FILE* progress, ReportStream& report,
                                    const std::vector<std::optional<fleet::Settled>>& settled = {},
                                    const std::vector<std::optional<fleet::Earlier>>& earlier = {},
                                    std::string* journalError = nullptr);

// Works action on the cameras common names and writes the report; the exit status. Every name
// is resolved first: a later entry for the same address and port is skipped, a name that does
// not resolve fails its camera. safety: update's journal, resume and rate.
int RunCommand(fleet::Action action, const Common& common, fleet::Options options,
               ReportStream& report, const Rollout& safety = {});

// What a resumed journal tells of each target: settled gets the cameras done earlier, earlier
// those whose package may have arrived (a began, delivered or sent entry that no failure or
// later try has since shown to be without effect).
void Resumed(const journal::Contents& contents, const std::vector<fleet::Target>& targets,
             std::vector<std::optional<fleet::Settled>>& settled,
             std::vector<std::optional<fleet::Earlier>>& earlier);

// Each camera's last state in a journal: the report of that run (report FILE).
std::vector<fleet::Record> JournalRecords(const journal::Contents& contents);
int RunReport(const Rollout& safety, const Common& common, ReportStream& report);

}  // namespace cli
