#pragma once
// Many cameras at once: the same camera commands and update job as the window, run for a list
// of cameras by a fixed number of worker threads. The front end watches the per-camera records
// and may stop the run at any time. No window and no Qt.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "camera/Address.h"
#include "net/Stop.h"
#include "workers/Target.h"
#include "workers/UpdateJob.h"

namespace fleet {

enum class Action { Info, Update, Reset };

// Where a camera's work stands; Done once its outcome is known.
enum class Stage { Waiting, Connecting, Reading, Uploading, Installing, Verifying, Done };

enum class Outcome { Pending, Success, Failure, Interrupted };

const char* StageName(Stage stage);
const char* OutcomeName(Outcome outcome);

// Drops later duplicates (same host and port), keeping the order.
std::vector<Target> Unique(const std::vector<Target>& targets);

// A camera's record, as the front end sees it.
struct Record {
    Target Camera;
    Stage Phase = Stage::Waiting;
    Outcome Result = Outcome::Pending;
    std::string Model;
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
};

struct Options {
    Action Command = Action::Info;
    std::string PackagePath;
    int Jobs = 4;
    // Update: after the camera reports success, wait for it to come back and compare versions.
    bool Verify = false;
    std::string ExpectVersion;  // empty: any change of version counts
    uint32_t VerifyTimeoutMs = 300000;
    uint32_t VerifyIntervalMs = 3000;
    // The admin account (info, reset, version reads) and the maker account (update).
    std::string AdminUser = "admin";
    std::string AdminPassword;
    std::string MakerUser;
    std::string MakerPassword;
    // The proxy every camera request goes through, as detected once; none: straight to the
    // cameras.
    std::optional<camera::Proxy> Proxy;
};

// Messages of the checks after the restart.
inline constexpr const char* kVersionUnchanged = "Installed, but the version did not change";
inline constexpr const char* kNotBack = "Installed, but the camera did not come back";
inline constexpr const char* kInfoFail = "Read Camera info Fail";
inline constexpr const char* kNotStarted = "Interrupted before it started";

class Runner {
  public:
    // changed is called (from worker threads, one call at a time) whenever a camera's stage or
    // outcome changes; byte and progress counts change without a call. A stop requested through
    // stop (from any thread, or a signal handler) starts no new camera and ends the work in
    // flight at once, in any wait: cameras whose work did not succeed before it are marked
    // Interrupted, never Success.
    Runner(Options options, std::vector<Target> targets, StopToken stop,
           std::function<void(size_t index, const Record& record)> changed = {});
    ~Runner();
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    // Runs every camera, at most Jobs at a time; returns when all have an outcome.
    void Run();
    bool Stopped() const { return stop_.StopRequested(); }

    size_t Size() const { return records_.size(); }
    Record Snapshot(size_t index) const;
    std::vector<Record> Snapshots() const;

  private:
    struct Slot;
    void Work();
    void RunOne(size_t index);
    void SetStage(size_t index, Stage stage);
    void Finish(size_t index, Outcome outcome, const std::string& message);
    // A failure with the HTTP status the camera gave and whose account was used.
    void Fail(size_t index, const std::string& message, int status, bool maker);
    // Model and "<ProdNbr>-<ProdBuild>"; line, when given, gets the window's Camera Info line.
    bool ReadVersion(THttpCGI& cgi, std::string& model, std::string& version,
                     std::string* line = nullptr) const;
    void Verify(size_t index, THttpCGI& admin, const std::string& before);
    void Prepare(THttpCGI& cgi, const Target& target, bool maker) const;

    Options options_;
    std::vector<Record> records_;
    std::vector<std::unique_ptr<Slot>> slots_;
    mutable std::mutex lock_;
    std::mutex callLock_;
    std::function<void(size_t, const Record&)> changed_;
    // Handed to every client and job of the run.
    StopToken stop_;
    std::atomic<size_t> next_{0};
};

}  // namespace fleet
