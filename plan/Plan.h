#pragma once
// A run of many cameras as every front end assembles it: the choices checked against each other
// once, the trust in https cameras, the shared rate limit, the journal and what a resumed one
// tells, the accounts, and the cameras settled by name; then the runner started, watched and
// stopped. No Qt: the command line and the site window both stand on it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "camera/Digest.h"
#include "camera/KnownCameras.h"
#include "net/Stop.h"
#include "workers/Discovery.h"
#include "workers/Fleet.h"
#include "workers/FleetOptions.h"
#include "workers/Journal.h"
#include "workers/RateLimit.h"
#include "workers/Record.h"
#include "workers/Settle.h"
#include "workers/Window.h"

namespace plan {

// Why a run cannot start, as its front end shows it.
struct Refusal {
    std::string Text;
};

// Every choice of info, update and reset, as the front ends offer them. Texts are kept as
// typed where they need reading (MaxFailures, LimitRate), so that one check names them.
struct Choices {
    fleet::Action Command = fleet::Action::Info;
    int Jobs = 4;
    std::string User = "admin";
    camera::AuthMode Auth = camera::AuthMode::Auto;
    // The admin password is read from standard input; so is a HostsFile of "-".
    bool PasswordStdin = false;
    std::string HostsFile;
    // https cameras: a CA file, one pinned fingerprint, or (neither) the known cameras at
    // KnownCameras (empty: KnownCameras::DefaultPath), where an unknown one is stored unless
    // TlsRefuseNew.
    std::string TlsCa;
    std::string TlsFingerprint;
    bool TlsRefuseNew = false;
    std::string KnownCameras;

    // Update: one Package for every camera, or a Catalog (its entry for each camera's product
    // and version), and with UntilCurrent each camera's whole path along it.
    std::string Package;
    std::string Catalog;
    bool UntilCurrent = false;
    // One Package for cameras of more than one product, on purpose (else refused, unless
    // Products names one).
    bool AnyProduct = false;
    bool Verify = false;
    std::string ExpectVersion;
    bool SkipCurrent = false;
    double VerifyTimeoutSeconds = 300;
    double VerifyIntervalSeconds = 3;
    std::vector<std::string> Products;
    size_t Canary = 0;
    std::string MaxFailures;  // "3" or "10%"; empty: no limit
    int Retries = 0;
    double RetryDelaySeconds = 5;
    std::string LimitRate;  // "8MB/s"; empty: unlimited
    std::string Journal;    // appended to
    std::string Resume;     // read, then appended to unless Journal names another
    // Every camera read as info reads it and told what the update would do with it (Refusals
    // apply as to the update): nothing sent, no journal opened, a Resume journal only read. Its
    // Package may be empty (not there yet), then unchecked.
    bool DryRun = false;

    // Update in waves. Waves: cumulative sizes of the waves ("1,10%,50%,100%"); empty: one wave
    // (after Canary). CanaryPerProduct: the first wave holds one camera of each product. A wave
    // passes when it stays under MaxFailures (none failed, without it); a later wave starts only
    // after its wave passed.
    std::string Waves;
    bool CanaryPerProduct = false;
    // After each wave: wait this long ("90s", "10m", "2h"; empty: none), then read every camera
    // of the wave again; one gone or back on its old version fails the wave.
    std::string Bake;
    // Cameras start only within HH:MM-HH:MM (crossing midnight allowed) in WindowZone (a zone
    // name such as Europe/Berlin; empty: the machine's local time). Empty: any time.
    std::string Window;
    std::string WindowZone;
    // The run ends once its first wave passed; Resume goes on with the rest.
    bool PauseAfterCanary = false;

    // Reset: the user confirmed that every setting goes.
    bool ResetConfirmed = false;
};

// How a front end names its choices in refusals; the defaults are the command line's options.
struct Names {
    std::string Verify = "--verify";
    std::string ExpectVersion = "--expect-version";
    std::string SkipCurrent = "--skip-current";
    std::string MaxFailures = "--max-failures";
    std::string LimitRate = "--limit-rate";
    std::string TlsFingerprint = "--tls-fingerprint";
    std::string TlsNew = "--tls-new";
    std::string TlsCa = "--tls-ca";
    std::string PasswordStdin = "--password-stdin";
    std::string HostsFileStdin = "--hosts-file -";
    std::string Yes = "add --yes";
    std::string Package = "--package";
    std::string Resume = "--resume";
    std::string Catalog = "--catalog";
    std::string UntilCurrent = "--until-current";
    std::string Product = "--product";
    std::string AnyProduct = "--any-product";
    std::string Canary = "--canary";
    std::string Waves = "--waves";
    std::string CanaryPerProduct = "--canary-per-product";
    std::string Bake = "--bake";
    std::string Window = "--window";
    std::string WindowZone = "--window-tz";
    std::string PauseAfterCanary = "--pause-after-canary";
};

// Every rule between the choices and the files they name (package, CA file), in the order the
// command line has always checked them; empty when the choices can run.
std::vector<std::string> Refusals(const Choices& choices, const Names& names = {});

// Every fault of the Catalog the choices name, each with the catalog's name and its line; empty
// when there is none (or no catalog).
std::vector<std::string> CatalogFaults(const Choices& choices);

// The runner's options the choices make (without accounts, proxy, trust, limiter or journal).
// Choices that Refusals refuses give unspecified values.
fleet::Options FleetOptions(const Choices& choices);

// The sizes of a Waves text ("1,10%,50%,100%": counts of 1 and more, shares of 1 to 100%,
// each after the first adding to the one before it); nothing when it does not read.
std::optional<std::vector<fleet::WaveSize>> WavesOf(const std::string& text);
// The milliseconds of a Bake text ("90s", "10m", "2h"; at most 7 days); nothing when it does
// not read.
std::optional<uint32_t> BakeOf(const std::string& text);

// The bytes per second of a LimitRate text; 0 for none, nothing when it does not read.
std::optional<uint64_t> RateOf(const std::string& text);

// Where the passwords come from, asked once each per Prepare and only when the run needs them.
// Nothing: the user gave none, and the run does not start.
struct Passwords {
    std::function<std::optional<std::string>(const std::string& user)> Admin;
    std::function<std::optional<std::string>(const std::string& user)> Maker;
    // The maker account; empty: none (the admin account's requests only).
    std::string MakerUser;
};

// Discovery aimed at ADDR[:PORT] (text) instead of broadcast: the outlet, or why the text is no
// dotted IPv4 address with an optional port (naming what as its source).
std::optional<discovery::Outlet> AimedOutlet(const std::string& text, const std::string& what,
                                             std::string& error);

// What a resumed journal tells of each target: settled gets the cameras done earlier, earlier
// those whose package may have arrived (a began, delivered or sent entry that no failure or
// later try has since shown to be without effect).
// With successSettles false (a run along catalog paths, where a success is one step), only a
// current outcome settles a camera; the others are read again.
void Resumed(const journal::Contents& contents, const std::vector<fleet::Target>& targets,
             std::vector<std::optional<fleet::Settled>>& settled,
             std::vector<std::optional<fleet::Earlier>>& earlier, bool successSettles = true);

// Each camera's last state in a journal: the report of that run.
std::vector<fleet::Record> JournalRecords(const journal::Contents& contents);

// A run ready to start: it holds the journal (locked), the known cameras and the limiter until
// it is destroyed, which stops it and waits for it.
class Run {
  public:
    using Changed = std::function<void(size_t index, const fleet::Record& record)>;
    ~Run();
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    // On a thread of its own: the proxy check (ended by a stop only when stopProxyCheck; the
    // command line's second Ctrl-C ends a slow one), each name looked up once, what the
    // resumed journal settles, then every camera. changed gets each record as the runner gives
    // it (from its threads, one call at a time).
    void Start(Changed changed, bool stopProxyCheck = false);
    // Before Start: told what the run as a whole is doing while cameras wait (a bake, the hours
    // allowed), from the run's threads.
    void OnNotice(std::function<void(const fleet::Notice&)> notice) { notice_ = std::move(notice); }
    // The last notice, kept for a view that redraws (None when there is none).
    fleet::Notice LastNotice() const;
    // As Ctrl-C: no camera starts, waits end, unfinished cameras interrupted.
    void Stop() { stop_.RequestStop(); }
    bool Stopping() const { return token_.StopRequested(); }
    bool Done() const { return done_.load(); }
    // Joins the thread; the records as the run left them (as the runner had them so far while
    // it runs, through Snapshots).
    std::vector<fleet::Record> Finish();
    std::vector<fleet::Record> Snapshots() const;
    // Why the journal could not be written; empty while it could (after Finish).
    std::string JournalError() const { return journalError_; }
    // Why the run was refused once the cameras' products were read (one package, several
    // products): nothing was sent. Empty when it was not (after Finish).
    std::string Refused(const Names& names = {}) const;
    const std::string& JournalPath() const { return journalPath_; }
    fleet::Action Command() const { return options_.Command; }
    const std::vector<fleet::Target>& Targets() const { return targets_; }

  private:
    friend std::unique_ptr<Run> Prepare(const Choices&, std::vector<fleet::Target>, Passwords&,
                                        StopToken);
    Run() = default;

    fleet::Options options_;
    std::vector<fleet::Target> targets_;
    journal::Writer journal_;
    std::string journalPath_;
    std::optional<journal::Contents> resumed_;
    std::unique_ptr<rate::Limiter> limiter_;
    std::unique_ptr<camera::KnownCameras> known_;
    std::unique_ptr<fleet::Catalog> catalog_;
    std::optional<fleet::Window> hours_;
    StopSource stop_;
    StopToken token_;  // stop_'s, or the one Prepare was given
    mutable std::mutex lock_;
    std::unique_ptr<fleet::Runner> runner_;  // made on the thread; under lock_
    std::atomic<bool> done_{false};
    std::string journalError_;
    std::vector<std::pair<std::string, size_t>> mixed_;
    std::function<void(const fleet::Notice&)> notice_;
    fleet::Notice lastNotice_;  // under lock_
    std::thread thread_;
};

// Checks the choices (Refusals, then the journal: opened, locked, its package the same as the
// choices'; a Resume journal read), builds the trust, the limiter and the accounts. Throws the
// first Refusal; nullptr when a password was not given. A journal that exists but cannot be
// opened or locked for writing throws NotWritten. stop, when it can stop, ends the run instead
// of Run::Stop (the command line's Ctrl-C).
std::unique_ptr<Run> Prepare(const Choices& choices, std::vector<fleet::Target> targets,
                             Passwords& passwords, StopToken stop = {});

// A journal that could not be opened or locked for writing (not a usage error).
struct NotWritten {
    std::string Text;
};

}  // namespace plan
