#pragma once
// Many cameras at once: the same camera commands and update job as the window, run for a list
// of cameras by a fixed number of worker threads. The front end watches the per-camera records
// and may stop the run at any time. No window and no Qt.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "camera/Commands.h"
#include "camera/Digest.h"
#include "net/Stop.h"
#include "workers/Catalog.h"
#include "workers/FleetOptions.h"
#include "workers/Journal.h"
#include "workers/Reason.h"
#include "workers/Record.h"
#include "workers/Settle.h"
#include "workers/Target.h"
#include "workers/UpdateJob.h"

namespace fleet {

// What an update does with a camera whose product and version were read: it is sent the
// package (Send; Planned for a dry run), or ends as Result for Why without it. The run and its
// dry run both go by it, so that they never disagree.
struct Decision {
    bool Send = true;
    Outcome Result = Outcome::Planned;
    Reason Why = Reason::WouldUpdate;
    std::string Message;
    // With a catalog: the entry to send (when Send), and the file names the camera gets (the
    // whole path with UntilCurrent), ", " between them.
    const Catalog::Entry* Entry = nullptr;
    std::string Package;
};
Decision Decide(const Options& options, const camera::Info& info);
// How records name a catalog entry's package: its file's name, without its folder.
std::string PackageName(const Catalog::Entry& entry);
inline constexpr const char* kWouldUpdate = "Would be updated";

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

    // Before Run: notice is told (from the run's threads, one call at a time, never at once with
    // changed) what the run as a whole is doing while cameras wait.
    void SetNotice(std::function<void(const Notice&)> notice) { notice_ = std::move(notice); }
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
    // With OneProduct: the products the cameras reported and how many cameras each, when there
    // was more than one (the run was refused, nothing sent); empty otherwise.
    std::vector<std::pair<std::string, size_t>> MixedProducts() const;

    size_t Size() const { return records_.size(); }
    Record Snapshot(size_t index) const;
    std::vector<Record> Snapshots() const;

  private:
    struct Slot;
    void RunPhase(std::vector<size_t> queue);
    // Run with Canary (or with no rollout plan at all).
    void RunCanary();
    // Run with Waves or CanaryPerProduct: every camera labelled with its wave, then wave after
    // wave while each passes (and its bake).
    void RunWaves();
    // The cameras of each wave, in order, over all the cameras (those done earlier keep their
    // place).
    std::vector<std::vector<size_t>> PlanWaves();
    // The product (ProdNbr) each camera of queue reports; empty for one that cannot be read.
    std::vector<std::string> ReadProducts(const std::vector<size_t>& queue);
    // After the bake of wave (its number): every camera of it that ended success read again;
    // false when one did not answer or runs another version (it then failed).
    bool Bake(size_t wave, const std::vector<size_t>& cameras);
    // The run ends after its first wave: every camera not started skipped, paused.
    void Pause();
    // With OneProduct: every camera of the queue read for its product; false (each camera not
    // yet ended is skipped, quietly) when they report more than one.
    bool Survey(const std::vector<size_t>& queue);
    void Work();
    // With Hours: returns once they allow a start, having told the wait (one worker at a time
    // waits and tells it); false after a stop, which ends the wait at once.
    bool WaitForHours();
    void RunOne(size_t index);
    void RunUpdate(size_t index, THttpCGI& admin);
    // How a step of an update's try ended: Next goes on with the try, Ended gave the camera its
    // outcome, Again (after the pause before it) starts another try.
    enum class Step { Next, Ended, Again };
    struct Try {
        int Number = 1;     // of the camera's tries in this run, from 1
        bool More = false;  // another try may follow this one
    };
    // With UntilCurrent: after a step (stepped: a package was installed) that succeeded, the
    // camera made ready for the next one; false when the camera's work is over.
    bool NextStep(size_t index, bool stepped);
    // The version the camera must come back with: its catalog entry's, else ExpectVersion.
    std::string Expected(size_t index) const;
    // One try of the update: the start noted, the version read (or the scheme learnt), the
    // package sent and followed.
    Step Attempt(size_t index, THttpCGI& admin, const Try& attempt);
    // Whether a failure of the try is tried again: mendable (by the retry rules), tries left,
    // no stop before or during the pause; true after the pause.
    bool Again(const Try& attempt, bool mendable);
    // The try's start in the journal; false (the camera ended) when it could not be written.
    bool StartTry(size_t index, int attempt);
    // The version before the upload into version, and the checks of Products and SkipCurrent.
    Step ReadBefore(size_t index, THttpCGI& admin, const Try& attempt, std::string& version);
    // With Auto or Digest: a read that learns the camera's scheme, unless already known.
    Step LearnScheme(size_t index, THttpCGI& admin, const Try& attempt);
    // False (the camera ended) after a stop or a failed journal write.
    bool MayStart(size_t index);
    // The package sent with the maker account and its installation followed.
    Step SendPackage(size_t index, THttpCGI& admin, const Try& attempt, const std::string& version);
    // The outcome of an upload that failed and is not tried again.
    void SendFailed(size_t index, const update::Result& result);
    // The outcome of an installation the camera reported done (verified when asked).
    void Installed(size_t index, THttpCGI& admin, const update::Result& result, bool noted,
                   const std::string& version);
    // Writes a journal entry for the camera; false (and no camera starts a next step) when the
    // journal could not take it.
    bool Note(size_t index, journal::Event event);
    bool JournalFailed() const { return journalFailed_.load(); }
    // Waits before another try; false when stopped meanwhile.
    bool PauseBeforeRetry(int attempt);
    void SetStage(size_t index, Stage stage);
    void Say(const Notice& notice);
    void Finish(size_t index, Outcome outcome, Reason why, const std::string& message);
    // A failure with the HTTP status the camera gave and whose account was used; a 401 is the
    // account's wrong credentials whatever why says.
    void Fail(size_t index, Reason why, const std::string& message, int status, bool maker);
    // Model, ProdNbr and ProdBuild, each of up to 1 KiB (camera::ReadLongInfo); last: what the
    // last query came to.
    bool ReadVersion(THttpCGI& cgi, camera::Info& info, camera::QueryResult& last) const;
    // The version read before the work: stage Reading, the account noted, and the camera's
    // model, product and version kept in its record once read.
    bool ReadCamera(size_t index, THttpCGI& admin, camera::Info& info, camera::QueryResult& last);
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
    std::function<void(const Notice&)> notice_;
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
    std::map<std::string, size_t> products_;  // of Survey; under lock_
    bool mixed_ = false;                      // under lock_
    std::atomic<bool> journalFailed_{false};
    std::mutex hours_;          // held by the worker that waits for the hours
    std::string journalError_;  // under lock_
};

}  // namespace fleet
