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
#include <string_view>
#include <vector>

#include "camera/Address.h"
#include "camera/Commands.h"
#include "camera/Digest.h"
#include "camera/KnownCameras.h"
#include "net/Stop.h"
#include "workers/Journal.h"
#include "workers/RateLimit.h"
#include "workers/Reason.h"
#include "workers/Target.h"
#include "workers/UpdateJob.h"

namespace fleet {

enum class Action { Info, Update, Reset };

// Where a camera's work stands; Done once its outcome is known.
enum class Stage { Waiting, Connecting, Reading, Uploading, Installing, Verifying, Done };

// Current: already ran the expected version, nothing sent. Skipped: never worked on (a canary
// that failed, a halt, the same camera listed twice, a package for another product).
enum class Outcome { Pending, Success, Current, Failure, Skipped, Interrupted };

const char* StageName(Stage stage);
const char* OutcomeName(Outcome outcome);
// The outcome of a name from OutcomeName; nothing for any other text.
std::optional<Outcome> OutcomeFromName(std::string_view name);

// Drops later duplicates (same host and port), keeping the order.
std::vector<Target> Unique(const std::vector<Target>& targets);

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
    int Attempts = 0;  // tries of the camera in this run; 0 when it was never started
    // How the camera was last asked with credentials it answered: "basic" or "digest"; empty
    // while it never was.
    std::string Auth;
    // Why it ended as it did: decisions go by it, the message is for people.
    Reason Why = Reason::None;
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
    // How credentials go (Basic, as the window sends them, unless set). Auto and Digest: each
    // camera's clients share one session, its scheme learned before any upload.
    camera::AuthMode Auth = camera::AuthMode::Basic;
    // How the certificates of https cameras are trusted; its Known, when set, must outlive the
    // run. Nothing set: every https camera fails, refused.
    camera::TlsTrust Tls;

    // Rollout safety (update).
    // The first Canary cameras to work on run alone first (up to Jobs at once); the rest start
    // only when every one of them ended success or current.
    size_t Canary = 0;
    // No camera starts once MaxFailures cameras failed, or with MaxFailuresPercent once that
    // share of the cameras started failed; 0: no limit.
    int MaxFailures = 0;
    bool MaxFailuresPercent = false;
    // Further tries of a camera that failed before it had the whole package (Retryable).
    int Retries = 0;
    uint32_t RetryDelayMs = 5000;  // before the second try; doubling, with jitter, capped
    // With ExpectVersion: a camera already at it is sent nothing (read before the upload).
    bool SkipCurrent = false;
    // Only cameras whose ProdNbr is one of these are updated; empty: any.
    std::vector<std::string> Products;
    // Shared by every upload of the run; nullptr: unlimited.
    rate::Limiter* Limiter = nullptr;
    // Every state change of a camera, on disk before its next step; nullptr: none.
    journal::Writer* Journal = nullptr;
};

// Messages of cameras that were not worked on.
inline constexpr const char* kCanaryFailed = "Not started: the canary failed";
inline constexpr const char* kHaltedPrefix = "Not started: halted after ";
inline constexpr const char* kJournalStopped = "Not started: the journal could not be written";
inline constexpr const char* kDoneEarlier = "done earlier";

// Whether a failed upload may be tried again: only while the camera cannot have the whole
// package (nothing of it went out, or the connection broke before the camera had the last byte)
// and did not answer it; a missing or late answer after the whole body is never retried. Among
// those, Retryable leaves out the failures no other try mends (the package cannot be read, is
// too large, a stop cut the body short, the certificate itself was refused).
bool MayRetry(const update::Result& result);
struct RetryRule {
    Reason Why;  // the update job's reason
    bool Retry;
};
inline constexpr RetryRule kRetryRules[] = {
    {Reason::PackageUnreadable, false},
    {Reason::PackageTooLarge, false},
    {Reason::ConnectFailed, true},
    {Reason::TlsFailed, true},
    {Reason::ProxyFailed, true},
    {Reason::CertificateChanged, false},
    {Reason::CertificateNotTrusted, false},
    {Reason::SendFailed, true},
    {Reason::SizeUnmatched, false},
    {Reason::AnswerTimeout, true},
    {Reason::AnswerRefused, false},
    {Reason::PollTimeout, false},
    {Reason::PollFailed, false},
    {Reason::InstallFailed, false},
    {Reason::Ok, false},
};
// Any reason not in the table is not tried again.
bool Retryable(Reason reason);
// A TLS refusal that no retry changes: the certificate itself was refused (changed, unknown,
// not verified, not the pinned one), not a handshake or a proxy that failed.
bool Lasting(camera::TlsFault fault);

// The pause before try number attempt + 1 (attempt >= 1): base doubled per try, at most
// kRetryDelayCapMs, then scaled by jitter (0..1) into its upper half, so that cameras refused
// together do not come back together.
inline constexpr uint32_t kRetryDelayCapMs = 60000;
uint32_t RetryDelay(uint32_t baseMs, int attempt, double jitter);

// A camera settled before the run (a duplicate, a failed lookup, done in an earlier run).
struct Settled {
    Outcome Result = Outcome::Skipped;
    std::string Message;  // of Why
    std::string Version;
    std::string VersionAfter;
    std::string Product;
    std::string Build;
    // Written to the journal: false for what the journal already holds.
    bool Journal = true;
    Reason Why = Reason::None;
};

// What the names alone settle before a run: a later entry for a camera already listed is
// skipped (`Same camera as …`), a name that does not resolve fails; none for the others. Each
// name is looked up once, here: a resolved target's Address is set, for the run's connections.
std::vector<std::optional<Settled>> SettleByName(std::vector<Target>& targets, StopToken stop);

// Messages of the checks after the restart.
inline constexpr const char* kVersionUnchanged = "Installed, but the version did not change";
inline constexpr const char* kNotBack = "Installed, but the camera did not come back";
inline constexpr const char* kInfoFail = "Read Camera info Fail";
inline constexpr const char* kNotStarted = "Interrupted before it started";
inline constexpr const char* kStoppedBeforeBytes = "Interrupted before any package byte was sent";
inline constexpr const char* kStoppedMayHave =
    "Interrupted during the upload; the package may have reached the camera";

// What an earlier run's journal tells of a camera whose package may have arrived.
struct Earlier {
    // The camera had the whole body (delivered, or it answered the upload).
    bool Delivered = false;
    // Its version read before that upload; empty when none was read.
    std::string Version;
};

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

    // Before Run: the camera is not worked on and ends as given.
    void Settle(size_t index, const Settled& settled);
    // Before Run: the camera accepted the package in an earlier run that ended before its
    // outcome. It is never sent again: its installation is followed (after the checks of
    // SkipCurrent and Products, which may find it done).
    void SentEarlier(size_t index) { FollowEarlier(index, Earlier{true, {}}); }
    // Before Run: the package of an earlier run may have reached the camera. Its installation is
    // followed (a camera still restarting is waited for, up to VerifyTimeoutMs) and it is sent
    // the package again only when its state proves the package was not taken: with
    // earlier.Version known and not Delivered, the camera answers with that version, its
    // completion polling ends, and it keeps answering with that version, never going away,
    // through VerifyTimeoutMs after that.
    void FollowEarlier(size_t index, const Earlier& earlier);
    // Runs every camera, at most Jobs at a time; returns when all have an outcome.
    void Run();
    // Why the journal could not be written; empty while it could.
    std::string JournalError() const;
    bool Stopped() const { return stop_.StopRequested(); }

    size_t Size() const { return records_.size(); }
    Record Snapshot(size_t index) const;
    std::vector<Record> Snapshots() const;

  private:
    struct Slot;
    void RunPhase(std::vector<size_t> queue);
    void Work();
    void RunOne(size_t index);
    void RunUpdate(size_t index, THttpCGI& admin);
    // Writes a journal entry for the camera; false (and no camera starts a next step) when the
    // journal could not take it.
    bool Note(size_t index, journal::Event event);
    bool JournalFailed() const { return journalFailed_.load(); }
    // Waits before another try; false when stopped meanwhile.
    bool PauseBeforeRetry(int attempt);
    void SetStage(size_t index, Stage stage);
    void Finish(size_t index, Outcome outcome, Reason why, const std::string& message);
    // A failure with the HTTP status the camera gave and whose account was used; a 401 is the
    // account's wrong credentials whatever why says.
    void Fail(size_t index, Reason why, const std::string& message, int status, bool maker);
    // Model, ProdNbr and ProdBuild, each of up to 1 KiB (camera::ReadLongInfo); last: what the
    // last query came to.
    bool ReadVersion(THttpCGI& cgi, camera::Info& info, camera::QueryResult& last) const;
    // proving: a camera that answers with before throughout, never restarting, is left without
    // an outcome and true returned (the package was not taken).
    bool Verify(size_t index, THttpCGI& admin, const std::string& before, bool proving = false);
    // Follows a camera of FollowEarlier; true when it is to be sent the package.
    bool RunEarlier(size_t index, THttpCGI& admin, const Earlier& earlier);
    // A version read's failure, by what its last query came to: the TLS reason when there is
    // one, else the read's.
    void FailRead(size_t index, const camera::QueryResult& last);
    // A client of the camera for the admin or the maker account, with the camera's Digest
    // session; every request carries a Host field.
    void Prepare(THttpCGI& cgi, const Target& target, bool maker,
                 const std::shared_ptr<camera::DigestSession>& session) const;
    // Records how cgi's last request asked, when the camera answered it (status not 0).
    void NoteAuth(size_t index, const THttpCGI& cgi, int status);
    // One completion-status read with the maker account before the package goes (none when
    // admin's last read had no answer): false, the camera failed with the maker account's 401,
    // when the camera refused it.
    bool ProveMaker(size_t index, const THttpCGI& maker, const THttpCGI& admin);

    Options options_;
    std::vector<Record> records_;
    std::vector<std::unique_ptr<Slot>> slots_;
    mutable std::mutex lock_;
    std::mutex callLock_;
    std::function<void(size_t, const Record&)> changed_;
    // Handed to every client and job of the run.
    StopToken stop_;
    // Which camera starts next, and whether any may: under dispatch_.
    std::mutex dispatch_;
    std::vector<size_t> queue_;
    size_t next_ = 0;
    size_t started_ = 0;
    int failures_ = 0;
    int haltedAfter_ = 0;  // failures when the run halted; 0 while it did not
    std::vector<std::optional<Earlier>> earlier_;
    std::atomic<bool> journalFailed_{false};
    std::string journalError_;  // under lock_
};

}  // namespace fleet
