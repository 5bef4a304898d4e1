#pragma once
// The command line: its commands and options (CLI11), and the checks that need more than one
// option.
#include <optional>
#include <string>
#include <vector>

#include "camera/Digest.h"
#include "cli/Writers.h"
#include "workers/Fleet.h"

namespace cli {

// A usage error found after parsing; the run ends with kExitUsage and the text on stderr.
struct UsageError {
    std::string Text;
};

// The options of the commands that work on cameras (discover takes the credentials and the
// format).
struct Common {
    std::vector<std::string> Hosts;
    std::string HostsFile;
    bool Discover = false;
    int Jobs = 4;
    std::string User = "admin";
    bool PasswordStdin = false;
    const Writer* Output = &Writers()[0];
    camera::AuthMode Auth = camera::AuthMode::Auto;
    // How https cameras are trusted: a CA file, one pinned fingerprint for each of them, or
    // (neither given) the known cameras, where an unknown one is stored unless RefuseNew.
    std::string TlsCa;
    std::string TlsFingerprint;
    bool TlsRefuseNew = false;
};

struct DiscoverOptions {
    double TimeoutSeconds = 10;
    std::vector<std::string> Interfaces;
    // ADDR[:PORT] each: the request goes there instead of out as a broadcast.
    std::vector<std::string> Targets;
    bool Info = false;
};

// Update's record and pace, and the report command's journal.
struct Rollout {
    std::string Journal;     // --journal: appended to
    std::string Resume;      // --resume: read, then appended to unless --journal names another
    uint64_t LimitRate = 0;  // bytes per second for all uploads together; 0: no limit
    std::string ReportPath;  // report FILE
};

enum class Command { Discover, Info, Update, Reset, Report };

// What the command line asks for.
struct Request {
    Command Chosen = Command::Info;
    Common Cameras;
    DiscoverOptions Discovery;
    fleet::Options Fleet;  // update's package and verification
    Rollout Safety;
};

// The --help footer: exit statuses and where passwords come from.
extern const char* const kExitText;

// Reads argv into request. An exit status when the run ends here (help, version, a usage error,
// each printed); nothing when the command is to run.
std::optional<int> ParseCommandLine(int argc, char** argv, Request& request);

}  // namespace cli
