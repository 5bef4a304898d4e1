#pragma once
// The exit statuses of tarnwick-cli and the one a run's records add up to.
#include <vector>

#include "workers/Record.h"

namespace cli {

constexpr int kExitSuccess = 0;
constexpr int kExitSomeFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitAllFailed = 3;
constexpr int kExitNotWritten = 4;  // the report could not be written completely
constexpr int kExitPaused = 5;      // the run paused after its first wave
constexpr int kExitInterrupted = 130;

// 0 when every camera succeeded or was current; kExitInterrupted after a stop; kExitPaused when
// the run paused after its first wave; kExitAllFailed
// when none did (or there was none); else (some failed or were skipped) kExitSomeFailed. A dry
// run's planned cameras and those of another product count as its successes.
int ExitStatus(const std::vector<fleet::Record>& records, bool interrupted, bool dryRun = false);

}  // namespace cli
