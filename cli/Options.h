#pragma once
// The command line: its commands and options (CLI11), and the checks that need more than one
// option.
#include <optional>
#include <string>
#include <vector>

#include "cli/Writers.h"
#include "plan/Plan.h"

namespace cli {

// A usage error found after parsing; the run ends with kExitUsage and the text on stderr.
using UsageError = plan::Refusal;

// Which cameras a command works on, and how the report is written.
struct Common {
    std::vector<std::string> Hosts;
    bool Discover = false;
    // ADDR[:PORT] each: where --discover sends its request instead of broadcasting.
    std::vector<std::string> DiscoverTargets;
    const Writer* Output = &Writers()[0];
};

struct DiscoverOptions {
    double TimeoutSeconds = 10;
    std::vector<std::string> Interfaces;
    // ADDR[:PORT] each: the request goes there instead of out as a broadcast.
    std::vector<std::string> Targets;
    // The option that gave Targets, for a usage error.
    std::string TargetOption = "--target";
    bool Info = false;
};

enum class Command { Discover, Info, Update, Reset, Report };

// What the command line asks for.
struct Request {
    Command Chosen = Command::Info;
    Common Cameras;
    DiscoverOptions Discovery;
    // Every choice of info, update and reset (discover --info takes the accounts).
    plan::Choices Choices;
    std::string ReportPath;  // report FILE
};

// The --help footer: exit statuses and where passwords come from.
extern const char* const kExitText;

// Reads argv into request. An exit status when the run ends here (help, version, a usage error,
// each printed); nothing when the command is to run.
std::optional<int> ParseCommandLine(int argc, char** argv, Request& request);

}  // namespace cli
