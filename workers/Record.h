#pragma once
// What a fleet run says of each camera: the command, where its work stands, its outcome and
// the record the front ends, reports and journal read.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "workers/Reason.h"
#include "workers/Target.h"

namespace fleet {

enum class Action { Info, Update, Reset };

// Where a camera's work stands; Done once its outcome is known.
enum class Stage { Waiting, Connecting, Reading, Uploading, Installing, Verifying, Done };

// Current: already ran the expected version, nothing sent. Skipped: never worked on (a canary
// that failed, a halt, the same camera listed twice, a package for another product). Planned:
// a dry run found that the update would send the camera its package.
enum class Outcome { Pending, Success, Current, Failure, Skipped, Interrupted, Planned };

const char* StageName(Stage stage);
const char* OutcomeName(Outcome outcome);
// The outcome of a name from OutcomeName; nothing for any other text.
std::optional<Outcome> OutcomeFromName(std::string_view name);

// A camera's record, as the front end sees it.
struct Record {
    Target Camera;
    Action Command = Action::Info;
    Stage Phase = Stage::Waiting;
    Outcome Result = Outcome::Pending;
    std::string Model;
    std::string Product;       // ProdNbr
    std::string Build;         // ProdBuild
    std::string Version;       // read before the work (info, or update with verification)
    std::string VersionAfter;  // read after the camera came back from its restart
    std::string Message;
    int32_t Progress = 0;  // the update job's progress number
    uint64_t Bytes = 0;    // package bytes sent
    uint64_t Total = 0;    // package size
    double Seconds = 0;    // from the start of its work to its outcome
    double UploadSeconds = 0;
    // Of a failure: the HTTP status of the camera's last answer (0: none) and the account the
    // refused request carried (the maker's for the upload, else the admin's); no password.
    int HttpStatus = 0;
    bool MakerAccount = false;
    std::string User;
    // That account had no password to send (none set, or an empty one).
    bool NoPassword = false;
    int Attempts = 0;  // tries of the camera in this run; 0 when it was never started
    // How the camera was last asked with credentials it answered: "basic" or "digest"; empty
    // while it never was.
    std::string Auth;
    // Why it ended as it did: decisions go by it, the message is for people.
    Reason Why = Reason::None;
    // The package file names sent (or, in a dry run, to be sent), in order, ", " between them;
    // empty when none.
    std::string Package;
    // The wave of the rollout the camera belongs to; empty while runs have none.
    std::string Wave;
};

// Messages of cameras that were not worked on.
inline constexpr const char* kCanaryFailed = "Not started: the canary failed";
inline constexpr const char* kHaltedPrefix = "Not started: halted after ";
inline constexpr const char* kJournalStopped = "Not started: the journal could not be written";
inline constexpr const char* kDoneEarlier = "done earlier";
inline constexpr const char* kPaused = "Not started: paused after the first wave";
inline constexpr const char* kGoneAfterBake = "Updated, but it did not answer after the bake";

// Messages of the checks after the restart.
inline constexpr const char* kVersionUnchanged = "Installed, but the version did not change";
inline constexpr const char* kNotBack = "Installed, but the camera did not come back";
inline constexpr const char* kInfoFail = "Read Camera info Fail";
inline constexpr const char* kNotStarted = "Interrupted before it started";
inline constexpr const char* kStoppedBeforeBytes = "Interrupted before any package byte was sent";
inline constexpr const char* kStoppedMayHave =
    "Interrupted during the upload; the package may have reached the camera";
inline constexpr const char* kStoppedInstalling =
    "Interrupted after the camera took the whole package; whether it installs it is not known";

// What the run as a whole is doing while its cameras wait: a wave's bake, a wait for the hours
// allowed. What tells the kind; Text is for people; Until: when it is meant to end (wall clock,
// seconds since the epoch; 0: not known). A notice of None ends the one before.
struct Notice {
    enum class Kind { None, Baking, OutsideHours, Paused };
    Kind What = Kind::None;
    std::string Text;
    int64_t Until = 0;
};

}  // namespace fleet
