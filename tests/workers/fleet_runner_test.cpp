// The fleet runner in-process: each command's results against simulated cameras, and a stop
// in every waiting state of a camera's work, which ends it at once as interrupted, never as
// success, and starts no camera after it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "camera/HttpCGI.h"
#include "support/FakeClock.h"
#include "support/FakePeer.h"
#include "support/SimPackage.h"
#include "support/TempDir.h"
#include "support/TestCert.h"
#include "tools/simcam/SimCamera.h"
#include "workers/Fleet.h"
#include "workers/Report.h"
#include "workers/RetryPolicy.h"
#include "workers/Settle.h"
#include "workers/Window.h"

namespace {

using testsupport::FakePeer;
using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kAdminPassword = "adm1n";
constexpr const char* kMakerUser = "maker";
constexpr const char* kMakerPassword = "mak3r";
// Far below every limit of the waits themselves (5 s and more).
constexpr auto kPrompt = std::chrono::milliseconds(2500);

// The base configuration shared by the tests: a port chosen by the system, no discovery, and
// passwords that match those in Options(). Tests bring about failures by changing one side, so the
// two functions must stay in step.
simcam::Config CameraConfig() {
    simcam::Config config;
    config.HttpPort = 0;
    config.DiscoveryEnabled = false;
    config.AdminPassword = kAdminPassword;
    config.MakerUser = kMakerUser;
    config.MakerPassword = kMakerPassword;
    // These are the answers to the completion polls. In this document "0" leads to success, "1"
    // alone keeps a camera installing, and "1" then "3" ends as a failed installation.
    config.FinishScript = {"0"};
    config.UploadCloseAfterAnswer = true;
    return config;
}

fleet::Options Options(fleet::Action action, const std::string& package = "") {
    fleet::Options options;
    options.Command = action;
    options.PackagePath = package;
    // One job at a time makes cameras run in list order. The tests that expect the second camera
    // to be untouched depend on this; those that want parallel work raise it.
    options.Jobs = 1;
    options.AdminPassword = kAdminPassword;
    options.MakerUser = kMakerUser;
    options.MakerPassword = kMakerPassword;
    return options;
}

fleet::Target On(uint16_t port) {
    return fleet::Target{"127.0.0.1", port, ""};
}

class FleetRunnerTest : public ::testing::Test {
  protected:
    // Starts a simulated camera after applying the change to the base configuration. The fixture
    // owns it through a pointer, so the returned reference survives growth of the vector and ends
    // when cameras_ is cleared.
    simcam::SimCamera& Camera(const std::function<void(simcam::Config&)>& change = {}) {
        simcam::Config config = CameraConfig();
        if (change) change(config);
        cameras_.push_back(std::make_unique<simcam::SimCamera>(config));
        // ASSERT_TRUE would need a function returning void, so a failed start is recorded and the
        // test goes on.
        EXPECT_TRUE(cameras_.back()->Start());
        return *cameras_.back();
    }

    // Declared before the cameras and so destroyed after them: files that a camera was configured
    // with outlive it.
    testsupport::TempDir dir_{"tarnwick-fleet"};
    std::vector<std::unique_ptr<simcam::SimCamera>> cameras_;
};

TEST_F(FleetRunnerTest, EachCommandsResults) {
    const std::string package = dir_.Write("fw.pck", std::string(5000, 'f'));
    simcam::SimCamera& camera = Camera();
    // Wrong for both accounts: the other admin password makes the information read fail, and the
    // upload mode makes the update fail. The two rows can then show different reasons from one
    // camera.
    simcam::SimCamera& refusing = Camera([](simcam::Config& c) {
        c.AdminPassword = "other";
        c.Upload = simcam::UploadMode::Unauthorized;
    });
    // The General group is replaced whole, so Brand is absent. The answer arrives and is readable,
    // yet it counts as a failed read because the model cannot be named.
    simcam::SimCamera& unnamed = Camera([](simcam::Config& c) {
        c.Groups = {{"General", {{"ProdNbr", "SC-100"}, {"ProdBuild", "1.0.6"}}}};
    });
    // A port that nothing listens on, so connecting is refused at once instead of timing out.
    const uint16_t closed = testsupport::FreePort();
    const struct {
        const char* Name;
        fleet::Action Command;
        uint16_t Port;
        fleet::Outcome Outcome;
        std::string Message;
        std::string Version;
        fleet::Reason Why;
    } rows[] = {
        {"info", fleet::Action::Info, camera.HttpPort(), fleet::Outcome::Success,
         "Model: SimCam       Ver.:SC-100-1.0.6", "SC-100-1.0.6", fleet::Reason::Ok},
        {"info refused", fleet::Action::Info, refusing.HttpPort(), fleet::Outcome::Failure,
         "Read Camera info Fail: answer refused", "", fleet::Reason::AdminCredentials},
        {"info, nothing listens", fleet::Action::Info, closed, fleet::Outcome::Failure,
         "Read Camera info Fail: connection failed", "", fleet::Reason::ConnectFailed},
        {"info, an answer without the model", fleet::Action::Info, unnamed.HttpPort(),
         fleet::Outcome::Failure,
         "Read Camera info Fail: no Brand, ProdNbr or ProdBuild in the answer", "",
         fleet::Reason::InfoReadFailed},
        {"reset", fleet::Action::Reset, camera.HttpPort(), fleet::Outcome::Success,
         "Factory reset ordered", "", fleet::Reason::Ok},
        {"reset, nothing listens", fleet::Action::Reset, closed, fleet::Outcome::Failure,
         "Factory reset failed: connection failed", "", fleet::Reason::ConnectFailed},
        {"update", fleet::Action::Update, camera.HttpPort(), fleet::Outcome::Success,
         "Server result update success!", "", fleet::Reason::Ok},
        {"update refused", fleet::Action::Update, refusing.HttpPort(), fleet::Outcome::Failure,
         "Http Response Error!", "", fleet::Reason::MakerCredentials},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        StopSource stop;
        // Collects the phase at each report from the runner. It is declared before the runner
        // because the callback holds a reference to it.
        std::vector<fleet::Stage> stages;
        fleet::Runner runner(Options(row.Command, package), {On(row.Port)}, stop.Token(),
                             [&](size_t, const fleet::Record& r) { stages.push_back(r.Phase); });
        runner.Run();
        const fleet::Record r = runner.Snapshot(0);
        EXPECT_EQ(row.Outcome, r.Result);
        EXPECT_EQ(row.Message, r.Message);
        EXPECT_EQ(row.Version, r.Version);
        // Comparing the words instead of the enum values makes a mismatch print readable text.
        EXPECT_EQ(fleet::ReasonWord(row.Why), std::string(fleet::ReasonWord(r.Why)));
        ASSERT_FALSE(stages.empty());
        EXPECT_EQ(fleet::Stage::Done, stages.back());
        // The full path is checked for the successful update alone. No Verifying stage appears in
        // it because Verify is left off, and Bytes equal to Total shows that the count reached the
        // package's end.
        if (row.Command == fleet::Action::Update && row.Outcome == fleet::Outcome::Success) {
            EXPECT_EQ(5000u, r.Bytes);
            EXPECT_EQ(5000u, r.Total);
            EXPECT_EQ((std::vector<fleet::Stage>{fleet::Stage::Connecting, fleet::Stage::Uploading,
                                                 fleet::Stage::Installing, fleet::Stage::Done}),
                      stages);
        }
    }
    // These totals cover all rows sent to this camera: the one reset row and the one update row
    // each reached it, and the upload arrived whole.
    EXPECT_EQ(1, camera.GetStats().ResetRequests);
    EXPECT_TRUE(camera.GetStats().UploadValid);
    EXPECT_EQ(5000u, camera.GetStats().UploadSize);
}

// Each kind of update failure ends with its own reason, whatever its message says.
TEST_F(FleetRunnerTest, EachKindOfOutcomeCarriesItsReason) {
    const std::string package = dir_.Write("fw.pck", std::string(3000, 'f'));
    using fleet::Outcome;
    using fleet::Reason;
    // Change alters the camera before it starts and Set alters the options. Either may be empty,
    // which leaves that side at the working defaults, so a row names just what causes its outcome.
    const struct {
        const char* Name;
        std::function<void(simcam::Config&)> Change;
        std::function<void(fleet::Options&)> Set;
        Outcome Result;
        Reason Why;
    } rows[] = {
        {"updated", {}, {}, Outcome::Success, Reason::Ok},
        {"package missing",
         {},
         [&](fleet::Options& o) { o.PackagePath = dir_.File("missing.pck"); },
         Outcome::Failure,
         Reason::PackageUnreadable},
        {"upload answered with a failure",
         [](simcam::Config& c) { c.Upload = simcam::UploadMode::RequestFailed; },
         {},
         Outcome::Failure,
         Reason::AnswerRefused},
        {"wrong maker password",
         [](simcam::Config& c) { c.MakerPassword = "other"; },
         {},
         Outcome::Failure,
         Reason::MakerCredentials},
        {"installation failed",
         [](simcam::Config& c) {
             // The first poll finds the installation still going on and the second reports
             // failure, so the reason comes from polling and not from the upload's answer.
             c.FinishScript = {"1", "3"};
         },
         {},
         Outcome::Failure,
         Reason::InstallFailed},
        {"another product",
         {},
         [](fleet::Options& o) { o.Products = {"SC-999"}; },
         Outcome::Skipped,
         Reason::OtherProduct},
        {"already current",
         {},
         [](fleet::Options& o) {
             // The simulated camera starts at build 1.0.6, so expecting that build makes it
             // current already. Both options are needed: FleetDecide below shows that the same
             // version without SkipCurrent is sent the package.
             o.SkipCurrent = true;
             o.ExpectVersion = "1.0.6";
         },
         Outcome::Current,
         Reason::AlreadyCurrent},
        {"back with the old version",
         [](simcam::Config& c) {
             // The upload and installation succeed here, and just the version read after the
             // restart shows that nothing changed. Without Verify the run would not look.
             c.Restart = simcam::RestartMode::OldVersion;
             c.RestartMs = 100;
         },
         [](fleet::Options& o) { o.Verify = true; }, Outcome::Failure, Reason::VersionUnchanged},
        {"back with another version than expected",
         [](simcam::Config& c) {
             c.Restart = simcam::RestartMode::NewVersion;
             c.RestartMs = 100;
         },
         [](fleet::Options& o) {
             // The camera does come back changed, but not to 9.9, which must be told apart from a
             // camera still at its old version.
             o.Verify = true;
             o.ExpectVersion = "9.9";
         },
         Outcome::Failure, Reason::VersionUnexpected},
        {"never back", [](simcam::Config& c) { c.Restart = simcam::RestartMode::NeverBack; },
         [](fleet::Options& o) {
             // A limit of 300 ms with a read every 50 ms lets several attempts fail before the run
             // gives up, and keeps the test short.
             o.Verify = true;
             o.VerifyTimeoutMs = 300;
         },
         Outcome::Failure, Reason::NotBack},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        simcam::SimCamera& camera = Camera(row.Change);
        fleet::Options options = Options(fleet::Action::Update, package);
        // Set before the row's own changes, so a row could still override it. The short interval
        // keeps the restart rows from waiting out a long pause.
        options.VerifyIntervalMs = 50;
        if (row.Set) row.Set(options);
        StopSource stop;
        fleet::Runner runner(options, {On(camera.HttpPort())}, stop.Token());
        runner.Run();
        const fleet::Record r = runner.Snapshot(0);
        EXPECT_EQ(row.Result, r.Result) << r.Message;
        EXPECT_EQ(fleet::ReasonWord(row.Why), std::string(fleet::ReasonWord(r.Why))) << r.Message;
    }
}

// The cameras a run never starts say why: a canary that failed, a halt after failures, a
// camera listed twice.
TEST_F(FleetRunnerTest, CamerasNotStartedSayWhy) {
    const std::string package = dir_.Write("fw.pck", std::string(3000, 'f'));
    const uint16_t closed = testsupport::FreePort();
    const uint16_t port = Camera().HttpPort();
    using fleet::Reason;
    // Why lists the expected reason of each target in order. The first target fails in both rows,
    // since nothing listens there; the second is healthy but never started; the third repeats the
    // second's address and port.
    const struct {
        const char* Name;
        size_t Canary;
        int MaxFailures;
        std::vector<Reason> Why;
    } rows[] = {
        {"canary", 1, 0, {Reason::ConnectFailed, Reason::CanaryFailed, Reason::SameCamera}},
        {"halt", 0, 1, {Reason::ConnectFailed, Reason::Halted, Reason::SameCamera}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        fleet::Options options = Options(fleet::Action::Update, package);
        options.Canary = row.Canary;
        options.MaxFailures = row.MaxFailures;
        // With one job the dead port is tried first, so its failure is known before the healthy
        // camera's turn comes.
        std::vector<fleet::Target> targets = {On(closed), On(port), On(port)};
        StopSource stop;
        // Duplicates are found before the run. The result holds one optional entry per target, and
        // those with a value are handed to the runner, which then keeps that outcome: the third
        // camera says SameCamera, not CanaryFailed or Halted.
        const auto settled = fleet::SettleByName(targets, stop.Token());
        fleet::Runner runner(options, targets, stop.Token());
        // This has to come before Run(), as a settled camera must not be given out as work.
        for (size_t i = 0; i < settled.size(); ++i) {
            if (settled[i]) runner.Settle(i, *settled[i]);
        }
        runner.Run();
        for (size_t i = 0; i < row.Why.size(); ++i) {
            EXPECT_EQ(fleet::ReasonWord(row.Why[i]),
                      std::string(fleet::ReasonWord(runner.Snapshot(i).Why)))
                << i << ": " << runner.Snapshot(i).Message;
        }
    }
}

// A stop while the first camera's work waits: that camera ends at once, interrupted, with the
// message of the wait it was in; the second camera (one job at a time) is never started.
TEST_F(FleetRunnerTest, StopEndsEveryWaitAtOnce) {
    // Sparse: far more than the socket buffers hold, nothing written to disk.
    const std::string big = dir_.Sparse("big.pck", off_t{256} << 20);
    // Small enough to be taken in at once, so the waits that use it are those before or after the
    // sending, never in the middle of it.
    const std::string small = dir_.Write("small.pck", std::string(1000, 's'));
    using fleet::Action;
    using fleet::Stage;
    using Silent = FakePeer::Silent;
    // One row for each place where a camera's work can block. Waiting is the stage that the record
    // shows during the block, and Message is what must remain after the stop: for connecting and
    // reading it is the ordinary failure text, for later stages a text of its own.
    const struct {
        const char* Name;
        Action Command;
        std::string Package;
        bool Verify;
        Stage Waiting;
        std::string Message;
        // The stalling camera: a silent peer, or else a simulated camera so changed.
        std::optional<Silent> Peer;
        std::function<void(simcam::Config&)> Change;
    } states[] = {
        {"info, connection never accepted",
         Action::Info,
         "",
         false,
         Stage::Reading,
         "Read Camera info Fail: connection failed",
         Silent::FullBacklog,
         {}},
        {"info, never answered",
         Action::Info,
         "",
         false,
         Stage::Reading,
         "Read Camera info Fail: no answer",
         Silent::NeverAccept,
         {}},
        {"reset, connection never accepted",
         Action::Reset,
         "",
         false,
         Stage::Connecting,
         "Factory reset failed: connection failed",
         Silent::FullBacklog,
         {}},
        {"update, connection never accepted",
         Action::Update,
         small,
         false,
         Stage::Connecting,
         "Connect Camera Fail!",
         Silent::FullBacklog,
         {}},
        {"update, camera stopped reading",
         Action::Update,
         big,
         false,
         Stage::Uploading,
         fleet::kStoppedMayHave,
         Silent::NeverAccept,
         {}},
        // A stop, not the camera, ended these waits: the records say so.
        {"update, upload never answered", Action::Update, small, false, Stage::Uploading,
         fleet::kStoppedInstalling, std::nullopt,
         [](simcam::Config& c) {
             // The camera takes the whole package, then neither answers nor closes. Closing would
             // end the wait by itself and leave nothing for the stop to interrupt.
             c.Upload = simcam::UploadMode::NoAnswer;
             c.UploadCloseAfterAnswer = false;
         }},
        {"update, installing", Action::Update, small, false, Stage::Installing,
         fleet::kStoppedInstalling, std::nullopt,
         [](simcam::Config& c) { c.FinishScript = {"1"}; }},
        {"update, camera not back yet", Action::Update, small, true, Stage::Verifying,
         "Installed; interrupted before the camera came back", std::nullopt,
         [](simcam::Config& c) { c.Restart = simcam::RestartMode::NeverBack; }},
    };
    // One healthy camera serves as the second target of every row, so a single look at its
    // requests at the end covers all of them.
    simcam::SimCamera& second = Camera();
    for (const auto& state : states) {
        SCOPED_TRACE(state.Name);
        std::unique_ptr<FakePeer> peer;
        if (state.Peer) {
            peer = std::make_unique<FakePeer>(*state.Peer);
            // A FullBacklog peer blocks the connection attempt just as long as its queue is full;
            // otherwise the kernel would complete the handshake and the row would test a different
            // wait.
            EXPECT_TRUE(*state.Peer != Silent::FullBacklog || peer->Full());
        }
        // Either the silent peer stands in as the camera, or a simulated one is started with the
        // row's change.
        const uint16_t port = peer ? peer->Port() : Camera(state.Change).HttpPort();
        fleet::Options options = Options(state.Command, state.Package);
        options.Verify = state.Verify;
        // A pause of a minute between reads, far beyond kPrompt: the Verifying row can pass just
        // if the stop breaks the pause itself.
        options.VerifyIntervalMs = 60000;
        StopSource stop;
        fleet::Runner runner(options, {On(port), On(second.HttpPort())}, stop.Token());
        std::atomic<bool> done{false};
        // Run() blocks, so it gets its own thread, and this one watches the record and asks for
        // the stop.
        std::thread work([&] {
            runner.Run();
            done.store(true);
        });
        const auto begun = Steady::now();
        // The stage is polled with a 20 s bound, so a runner that never gets there fails the check
        // below instead of hanging the test.
        while (runner.Snapshot(0).Phase != state.Waiting && Steady::now() - begun < 20s) {
            usleep(5000);
        }
        EXPECT_EQ(state.Waiting, runner.Snapshot(0).Phase);
        // The stage is set before the blocking call begins, so seeing it does not yet prove that
        // the work is blocked.
        usleep(300000);  // into the wait itself
        // Work that had finished by itself would make the quick end below meaningless.
        EXPECT_FALSE(done.load());

        // Timing begins just before the request and ends after the join, so it covers closing the
        // connection and ending the worker as well.
        const auto start = Steady::now();
        stop.RequestStop();
        work.join();
        EXPECT_LT(Steady::now() - start, kPrompt);
        const fleet::Record first = runner.Snapshot(0);
        EXPECT_EQ(fleet::Outcome::Interrupted, first.Result);
        EXPECT_EQ(state.Message, first.Message);
        // The first camera's end frees the single job, which is the moment when a runner that
        // missed the stop would start the second.
        EXPECT_EQ(fleet::Outcome::Interrupted, runner.Snapshot(1).Result);
        EXPECT_EQ(fleet::kNotStarted, runner.Snapshot(1).Message);
    }
    const simcam::Stats stats = second.GetStats();
    EXPECT_TRUE(stats.Heads.empty());
}

// Stopped before it runs: no camera is asked at all.
TEST_F(FleetRunnerTest, StoppedBeforeItRunsAsksNoCamera) {
    // This peer has an answer ready, so a request sent by mistake would be served and counted.
    FakePeer peer({{"HTTP/1.1 200 OK\r\n\r\n"}});
    StopSource stop;
    stop.RequestStop();
    fleet::Options options = Options(fleet::Action::Info);
    // More jobs than cameras, so a check made by one worker alone would not be enough: both
    // cameras could be taken up at once.
    options.Jobs = 4;
    fleet::Runner runner(options, {On(peer.Port()), On(testsupport::FreePort())}, stop.Token());
    runner.Run();
    for (const fleet::Record& r : runner.Snapshots()) {
        EXPECT_EQ(fleet::Outcome::Interrupted, r.Result);
        EXPECT_EQ(fleet::kNotStarted, r.Message);
    }
    // Leaves time for a connection still on its way to be counted, so that zero means none was
    // made.
    usleep(100000);
    EXPECT_EQ(0, peer.Connections());
}

}  // namespace

namespace {

// The words go into reports and journals: each reason has its own, and reads back to it.
TEST(FleetReason, EachReasonHasItsOwnWordThatReadsBack) {
    // insert() reports whether the word was new, so two reasons sharing a word are caught at the
    // second one. Reading such a word back could not tell the two apart.
    std::set<std::string> words;
    for (const fleet::Reason why : fleet::AllReasons()) {
        const std::string word = fleet::ReasonWord(why);
        EXPECT_TRUE(words.insert(word).second) << "twice: " << word;
        EXPECT_EQ(why, fleet::ReasonFromWord(word)) << word;
        // An empty word passes this test, since all_of holds for an empty range. The count of
        // empty words after the loop covers that case.
        EXPECT_TRUE(std::all_of(word.begin(), word.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || c == '_';
        })) << word;
    }
    // A reason left out of the table would write the empty word of None.
    EXPECT_EQ(1u, words.count(""));
    EXPECT_EQ("ok", std::string(fleet::ReasonWord(fleet::Reason::Ok)));
    // A message text is not a reason word, so it must not be read back as one.
    EXPECT_FALSE(fleet::ReasonFromWord("Connect Camera Fail!"));
}

// What an update does with a camera it read, as the run and the dry run both decide: the product
// filter first, then the version already expected (the whole text or the build alone).
TEST(FleetDecide, ProductFirstThenTheVersionAlreadyThere) {
    using fleet::Outcome;
    using fleet::Reason;
    const struct {
        std::vector<std::string> Products;
        bool SkipCurrent;
        std::string Expect;
        std::string Product;
        std::string Build;
        bool Send;
        Outcome Result;
        Reason Why;
        std::string Message;
    } rows[] = {
        // clang-format off
        {{}, false, "", "SC-100", "1.0.6", true, Outcome::Planned, Reason::WouldUpdate, fleet::kWouldUpdate},
        {{"SC-200", "SC-100"}, false, "", "SC-100", "1.0.6", true, Outcome::Planned, Reason::WouldUpdate, fleet::kWouldUpdate},
        {{"SC-200"}, true, "1.0.6", "SC-100", "1.0.6", false, Outcome::Skipped, Reason::OtherProduct, "Product SC-100 is not for this package"},
        {{}, true, "1.0.6", "SC-100", "1.0.6", false, Outcome::Current, Reason::AlreadyCurrent, "Already at 1.0.6"},
        {{}, true, "SC-100-1.0.6", "SC-100", "1.0.6", false, Outcome::Current, Reason::AlreadyCurrent, "Already at SC-100-1.0.6"},
        {{}, true, "0.6", "SC-100", "1.0.6", true, Outcome::Planned, Reason::WouldUpdate, fleet::kWouldUpdate},
        // The build compared as a version, with or without the product in front.
        {{}, true, "1.0.06", "SC-100", "1.0.6", false, Outcome::Current, Reason::AlreadyCurrent, "Already at 1.0.06"},
        {{}, true, "SC-100-1.0.6.0", "SC-100", "1.0.6", false, Outcome::Current, Reason::AlreadyCurrent, "Already at SC-100-1.0.6.0"},
        {{}, true, "1.0.6b", "SC-100", "1.0.6", true, Outcome::Planned, Reason::WouldUpdate, fleet::kWouldUpdate},
        {{}, true, "1.0.1", "SC-100", "1.0.10", true, Outcome::Planned, Reason::WouldUpdate, fleet::kWouldUpdate},
        {{}, true, "SC-200-1.0.6", "SC-100", "1.0.6", true, Outcome::Planned, Reason::WouldUpdate, fleet::kWouldUpdate},
        // Without SkipCurrent a camera at the version is updated all the same.
        {{}, false, "1.0.6", "SC-100", "1.0.6", true, Outcome::Planned, Reason::WouldUpdate, fleet::kWouldUpdate},
        // clang-format on
    };
    for (const auto& row : rows) {
        // Everything not named by the row stays at its default, and Decide() works from the
        // options and the information read, so no camera or runner is needed.
        fleet::Options options;
        options.Command = fleet::Action::Update;
        options.Products = row.Products;
        options.SkipCurrent = row.SkipCurrent;
        options.ExpectVersion = row.Expect;
        camera::Info info;
        info.Brand = "SimCam";
        info.ProdNbr = row.Product;
        info.ProdBuild = row.Build;
        const fleet::Decision d = fleet::Decide(options, info);
        // The rows have no names, so the values that tell them apart serve as the trace.
        SCOPED_TRACE(row.Product + " " + row.Build + " expect " + row.Expect);
        EXPECT_EQ(row.Send, d.Send);
        EXPECT_EQ(row.Result, d.Result);
        EXPECT_EQ(row.Why, d.Why);
        EXPECT_EQ(row.Message, d.Message);
    }
}

// With a catalog the entry for the camera's product and version decides: none (or one for
// another product) skips it, one already reached with nothing newer makes it current, and with
// UntilCurrent the whole path is named.
TEST(FleetDecide, TheCatalogChoosesEachCamerasPackage) {
    using fleet::Outcome;
    using fleet::Reason;
    testsupport::TempDir dir("tarnwick-decide");
    ASSERT_TRUE(dir.Valid());
    dir.Write("a.pck", "a");
    dir.Write("b.pck", "b");
    // The two ranges join without a gap: below 1.5 leads to 1.5, and from 1.5 up to but not
    // including 2.0 leads to 2.0. A camera at 1.0 therefore needs both packages in turn.
    const std::string text =
        "packages:\n"
        "  - product: SC-100\n    file: a.pck\n    version: 1.5\n    from: \"< 1.5\"\n"
        "  - product: SC-100\n    file: b.pck\n    version: 2.0\n    from: \">= 1.5, < 2.0\"\n";
    // The options hold just a pointer to the catalog, so it must outlive each row's use of them.
    fleet::Catalog catalog;
    ASSERT_TRUE(catalog.Parse(text, "c.yaml", dir.Path())) << catalog.Errors().front();
    // No range covers 2.0 or 2.1, yet they end differently: 2.0 is the version an entry leads to,
    // so it is current, while 2.1 is no entry's version, so it is skipped. With Until set, 1.0
    // names "a.pck, b.pck"; without it, just the first step.
    const struct {
        std::string Product;
        std::string Build;
        bool Until;
        Outcome Result;
        Reason Why;
        std::string Package;
        std::string Message;
    } rows[] = {
        // clang-format off
        {"SC-100", "1.0", false, Outcome::Planned, Reason::WouldUpdate, "a.pck", fleet::kWouldUpdate},
        {"SC-100", "1.0", true, Outcome::Planned, Reason::WouldUpdate, "a.pck, b.pck", fleet::kWouldUpdate},
        {"SC-100", "1.7", true, Outcome::Planned, Reason::WouldUpdate, "b.pck", fleet::kWouldUpdate},
        {"SC-100", "2.0", true, Outcome::Current, Reason::AlreadyCurrent, "", "Already at 2.0"},
        {"SC-100", "2.1", false, Outcome::Skipped, Reason::NoPackage, "", "No package for SC-100 at 2.1"},
        {"SC-200", "1.0", false, Outcome::Skipped, Reason::NoPackage, "", "No package for SC-200 at 1.0"},
        // clang-format on
    };
    for (const auto& row : rows) {
        fleet::Options options;
        options.Command = fleet::Action::Update;
        options.PackageCatalog = &catalog;
        options.UntilCurrent = row.Until;
        camera::Info info;
        info.ProdNbr = row.Product;
        info.ProdBuild = row.Build;
        const fleet::Decision d = fleet::Decide(options, info);
        SCOPED_TRACE(row.Product + " " + row.Build);
        // A package is sent exactly when the outcome is Planned, so the rows need no column of
        // their own for Send.
        EXPECT_EQ(row.Result == Outcome::Planned, d.Send);
        EXPECT_EQ(row.Result, d.Result);
        EXPECT_EQ(row.Why, d.Why);
        EXPECT_EQ(row.Package, d.Package);
        EXPECT_EQ(row.Message, d.Message);
    }
}

// Which failed jobs are tried again: only those where the camera cannot have had the whole
// package; never one that answered the upload or reported its upgrade's outcome, nor one whose
// certificate itself was refused.
TEST(FleetRetry, OnlyFailuresBeforeTheWholePackageAreRetried) {
    using fleet::Reason;
    // This looks at the reason alone. AnswerTimeout counts as worth another try here, although the
    // same reason after a delivered package does not: that distinction needs the upload's state
    // and is made by MayRetry below.
    const struct {
        Reason Why;
        bool Retry;
    } rows[] = {
        {Reason::ConnectFailed, true},
        {Reason::SendFailed, true},
        {Reason::AnswerTimeout, true},
        {Reason::TlsFailed, true},
        {Reason::ProxyFailed, true},
        {Reason::AnswerRefused, false},
        {Reason::InstallFailed, false},
        {Reason::Ok, false},
        {Reason::PollTimeout, false},
        {Reason::PollFailed, false},
        {Reason::SizeUnmatched, false},
        {Reason::PackageUnreadable, false},
        {Reason::PackageTooLarge, false},
        {Reason::CertificateChanged, false},
        {Reason::CertificateNotTrusted, false},
        {Reason::MakerCredentials, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.Retry, fleet::Retryable(row.Why)) << fleet::ReasonWord(row.Why);
    }
}

// The runner's decision: by what may have reached the camera, never by the text alone. After
// the whole body was delivered, a missing or late answer is never tried again.
TEST(FleetRetry, OnlyAnUploadTheCameraCannotHaveWholeIsTriedAgain) {
    // The third and fourth rows differ in Delivered alone, and that turns the answer round. A
    // status other than 0 means that the camera answered, which rules out a retry even when the
    // body was cut short, as with the 401.
    const struct {
        bool Began;
        bool Delivered;
        int Status;  // 0: no answer
        fleet::Reason Message;
        bool Retry;
    } rows[] = {
        {false, false, 0, fleet::Reason::ConnectFailed, true},
        {true, false, 0, fleet::Reason::SendFailed, true},
        {true, false, 0, fleet::Reason::AnswerTimeout, true},  // cut before the last byte
        {true, true, 0, fleet::Reason::AnswerTimeout, false},
        {true, true, 0, fleet::Reason::SendFailed, false},
        {true, true, 0, fleet::Reason::PollFailed, false},
        {true, true, 200, fleet::Reason::AnswerRefused, false},
        {true, false, 401, fleet::Reason::AnswerRefused, false},  // answered before the end
        {true, false, 0, fleet::Reason::SizeUnmatched, false},    // a stop cut it short
        {false, false, 0, fleet::Reason::PackageUnreadable, false},
    };
    for (const auto& row : rows) {
        // A fresh result for each row, so a flag set by one case cannot carry over to the next.
        update::Result result;
        result.Began = row.Began;
        result.Delivered = row.Delivered;
        result.HttpStatus = row.Status;
        result.Reason = row.Message;
        // The text decides nothing.
        result.Message = update::kConnectFail;
        EXPECT_EQ(row.Retry, fleet::MayRetry(result))
            << fleet::ReasonWord(row.Message) << " began " << row.Began << " delivered "
            << row.Delivered << " status " << row.Status;
    }
}

// The base doubles with each attempt after the first and is capped at 60000 ms; the jitter then
// scales it from half to full. For base 1000 and attempt 3 the delay is 4000, so jitter 0 gives
// 2000 and jitter 0.5 gives 3000. Attempt 7 would be 64000 and is capped. Attempt 60 would
// overflow 32 bits if doubled freely, so the cap must hold there too, and a base of 0 stays 0.
TEST(FleetRetry, DelayDoublesIsCappedAndJitteredDownToHalf) {
    const struct {
        uint32_t Base;
        int Attempt;
        double Jitter;
        uint32_t Ms;
    } rows[] = {
        {1000, 1, 1.0, 1000},   {1000, 2, 1.0, 2000},   {1000, 3, 1.0, 4000},
        {1000, 3, 0.0, 2000},   {1000, 3, 0.5, 3000},   {1000, 7, 1.0, 60000},
        {1000, 60, 1.0, 60000}, {90000, 1, 1.0, 60000}, {0, 5, 1.0, 0},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.Ms, fleet::RetryDelay(row.Base, row.Attempt, row.Jitter))
            << row.Base << " " << row.Attempt << " " << row.Jitter;
    }
}

}  // namespace

// A stop ends the pause before a retry at once: the camera is interrupted after one try.
TEST_F(FleetRunnerTest, StopEndsTheRetryPause) {
    const std::string package = dir_.Write("fw.pck", std::string(1000, 'f'));
    fleet::Options options = Options(fleet::Action::Update, package);
    // Retries remain after the first failure, and the first pause is at least 30 s even at the
    // lowest jitter, so the quick end must come from the stop.
    options.Retries = 5;
    options.RetryDelayMs = 60000;
    StopSource stop;
    fleet::Runner runner(options, {On(testsupport::FreePort())}, stop.Token());
    std::thread stopper([&] {
        // The refused connection fails almost at once, so by this time the runner has begun its
        // pause.
        std::this_thread::sleep_for(300ms);
        stop.RequestStop();
    });
    const auto start = Steady::now();
    runner.Run();
    stopper.join();
    EXPECT_LT(Steady::now() - start, kPrompt);
    const fleet::Record r = runner.Snapshot(0);
    EXPECT_EQ(fleet::Outcome::Interrupted, r.Result);
    // A count of one shows that the stop ended the job in its pause and did not let the next
    // attempt begin.
    EXPECT_EQ(1, r.Attempts);
}

// A camera that accepted its package in a run cut short is followed to its outcome, never sent
// the package again.
TEST_F(FleetRunnerTest, ACameraSentEarlierIsFollowedNotSentAgain) {
    const std::string package = dir_.Write("fw.pck", std::string(1000, 'f'));
    simcam::SimCamera& camera = Camera();
    StopSource stop;
    fleet::Runner runner(Options(fleet::Action::Update, package), {On(camera.HttpPort())},
                         stop.Token());
    // Marks the first target before the run starts, so its job begins with the completion polls
    // instead of an upload.
    runner.SentEarlier(0);
    runner.Run();
    EXPECT_EQ(fleet::Outcome::Success, runner.Snapshot(0).Result);
    EXPECT_EQ(0, camera.GetStats().Uploads);
    // Success has to come from asking the camera. Without this check, a run that believed the
    // earlier record would pass as well.
    EXPECT_GE(camera.GetStats().FinishQueries, 1);
}

// A camera an earlier run's package may have reached, by what it shows now: only one that
// answers with its old version, ends its completion polling and never restarts is sent the
// package; any other is followed to its end.
TEST_F(FleetRunnerTest, AnEarlierUploadIsFollowedAndResentOnlyWhenProvenNotTaken) {
    const std::string package = dir_.Write("fw.pck", std::string(3000, 'f'));
    // What the camera went through before the resumed run: nothing, a whole package still waiting
    // to be installed, a restart under way, or a finished update. The runner is not told which; it
    // gets just the Delivered flag and the old version.
    enum class Before { Nothing, Pending, Restarting, NewVersion };
    // The first and last rows have the same camera and differ in Delivered. Where the upload
    // merely began, a camera that shows no sign of it is sent the package; where it is known to
    // have been delivered, the same sight is a failure and nothing is sent.
    const struct {
        const char* What;
        Before State;
        bool Delivered;
        fleet::Outcome Result;
        int Uploads;  // in the resumed run
        const char* Message;
    } rows[] = {
        {"began, never got it", Before::Nothing, false, fleet::Outcome::Success, 1,
         "Updated to SC-100-1.0.7"},
        {"began, has it whole", Before::Pending, false, fleet::Outcome::Success, 0,
         "Updated to SC-100-1.0.7"},
        {"began, restarting", Before::Restarting, false, fleet::Outcome::Success, 0,
         "Updated to SC-100-1.0.7"},
        {"began, new version", Before::NewVersion, false, fleet::Outcome::Success, 0,
         "Updated to SC-100-1.0.7"},
        {"delivered, shows none", Before::Nothing, true, fleet::Outcome::Failure, 0,
         fleet::kVersionUnchanged},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.What);
        // A restart of 600 ms fits well within the 2500 ms that the resumed run allows for
        // verifying, and the starting build is already the new one when the earlier update is
        // meant to be finished.
        simcam::SimCamera& camera = Camera([&](simcam::Config& c) {
            c.Restart = simcam::RestartMode::NewVersion;
            c.RestartMs = 600;
            for (auto& [group, values] : c.Groups) {
                for (auto& [name, value] : values) {
                    if (group == "General" && name == "ProdBuild") {
                        value = row.State == Before::NewVersion ? "1.0.7" : "1.0.6";
                    }
                }
            }
        });
        if (row.State == Before::Pending || row.State == Before::Restarting) {
            // The earlier run: its whole package reached the camera, whose answer it never read.
            StopSource gone;
            // Requests the stop at the moment the last package byte has gone, which leaves the
            // state of a run cut off before the camera's answer.
            struct : update::Sink {
                StopSource* Stop = nullptr;
                void Progress(int32_t) override {}
                void Delivered() override { Stop->RequestStop(); }
            } sink;
            sink.Stop = &gone;
            // The connection and the job share one token, so the stop also ends the wait for the
            // answer.
            THttpCGI cgi(gone.Token());
            cgi.SetTarget(camera::Address{"127.0.0.1", camera.HttpPort()});
            cgi.SetCredentials(kMakerUser, kMakerPassword);
            update::Job job(cgi, gone.Token(), sink);
            // The upload was interrupted, yet Delivered stays true, because it tells what was sent
            // and not how the job ended.
            EXPECT_TRUE(job.Run(package).Delivered);
            // Sent does not mean received: the camera may still be reading from its socket, and
            // the resumed run must not start before it has the package.
            ASSERT_TRUE(camera.WaitFor(
                [](const simcam::Stats& s) { return s.UploadsComplete == 1; }, 10000));
        }
        if (row.State == Before::Restarting) {
            // Its installation went on to the restart.
            StopSource never;
            // A new token is needed, since the one above has been stopped and would end this
            // request too.
            THttpCGI cgi(never.Token());
            cgi.SetTarget(camera::Address{"127.0.0.1", camera.HttpPort()});
            cgi.SetCredentials(kMakerUser, kMakerPassword);
            // Asking for the completion status moves the simulated camera on from installing to
            // its restart. The Pending row skips this, so there the resumed run asks first.
            ASSERT_EQ(qrOk, cgi.Query("/cgi/maker/finish.cgi"));
            // Waits until the web server is really down, or the resumed run might still reach the
            // camera before its restart.
            ASSERT_TRUE(camera.WaitFor([](const simcam::Stats& s) { return s.WebDown; }, 10000));
        }
        // The preparation above has already begun an upload in two of the rows, so the resumed
        // run's share is the difference from this count.
        const int before = camera.GetStats().UploadsBegun;
        fleet::Options options = Options(fleet::Action::Update, package);
        options.Verify = true;
        options.VerifyTimeoutMs = 2500;
        options.VerifyIntervalMs = 200;
        StopSource stop;
        fleet::Runner runner(options, {On(camera.HttpPort())}, stop.Token());
        // Gives the runner what an earlier journal would hold: whether the package was delivered,
        // and the version read before it. That version is the yardstick for telling an updated
        // camera from an untouched one.
        runner.FollowEarlier(0, fleet::Earlier{row.Delivered, "SC-100-1.0.6"});
        runner.Run();
        const fleet::Record r = runner.Snapshot(0);
        EXPECT_EQ(row.Result, r.Result) << r.Message;
        EXPECT_EQ(row.Message, r.Message);
        EXPECT_EQ(row.Uploads, camera.GetStats().UploadsBegun - before);
        // Counts the preparation as well, so in no row may the camera receive the package whole
        // twice.
        EXPECT_LE(camera.GetStats().UploadsComplete, 1);
    }
}

// A journal that cannot be written stops the run before any camera's next step: nothing is
// sent, and the run says why.
// A journal that cannot record the first package byte sends none: the camera gets no byte of the
// package, and its upload ends before it began.
TEST_F(FleetRunnerTest, NoPackageByteLeavesBeforeTheJournalHasItsBeginning) {
    const std::string package = dir_.Write("fw.pck", std::string(1000, 'f'));
    const std::string path = dir_.File("run.journal");
    journal::Writer journal;
    std::string error;
    ASSERT_TRUE(journal.Open(path, error)) << error;
    simcam::SimCamera& camera = Camera();
    // Builds a copy of the entry that the runner will write first, to learn how long its line is.
    // The file size limit is then the present size plus that line plus 10 bytes, so the first
    // entry fits and the next does not.
    journal::Entry started;
    started.Time = journal::FormatTime(std::chrono::system_clock::now());
    started.Host = "127.0.0.1";
    started.Port = camera.HttpPort();
    // Room for the started line, not for the began one.
    const auto room = std::filesystem::file_size(path) + journal::FormatLine(started).size() + 10;
    fleet::Options options = Options(fleet::Action::Update, package);
    options.Journal = &journal;
    StopSource stop;
    fleet::Runner runner(options, {On(camera.HttpPort())}, stop.Token());
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // Exceeding the limit raises SIGXFSZ, which by default ends the process. Ignored, it lets the
    // write fail with EFBIG, which the journal can report.
    const auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    // Just the soft limit is lowered; the hard one stays, so the old value can be set again
    // without privileges.
    small.rlim_cur = static_cast<rlim_t>(room);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    runner.Run();
    // Restored before the checks, because the limit holds for the whole process, including output
    // redirected to a file.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);
    const fleet::Record r = runner.Snapshot(0);
    EXPECT_EQ(fleet::Outcome::Skipped, r.Result) << r.Message;
    EXPECT_EQ(fleet::kJournalStopped, r.Message);
    EXPECT_EQ(0u, r.Bytes);
    // The request may have left and its body may have started, so this asks for less than the
    // package's 1000 bytes; the record's zero above covers the package bytes themselves.
    EXPECT_LT(camera.GetStats().BodyBytes, 1000u);
    EXPECT_EQ(0, camera.GetStats().UploadsComplete);
    journal::Contents written;
    ASSERT_TRUE(journal::ReadFile(path, written, error)) << error;
    ASSERT_EQ(1u, written.Entries.size());  // the started line alone
    EXPECT_EQ(journal::Event::Started, written.Entries[0].Kind);
}

TEST_F(FleetRunnerTest, AJournalThatCannotBeWrittenStopsTheRun) {
    const std::string package = dir_.Write("fw.pck", std::string(1000, 'f'));
    journal::Writer journal;
    std::string error;
    // Opened while writing still works, so the failure falls on the run's first entry and not on
    // opening the file.
    ASSERT_TRUE(journal.Open(dir_.File("run.journal"), error)) << error;
    simcam::SimCamera& a = Camera();
    simcam::SimCamera& b = Camera();
    fleet::Options options = Options(fleet::Action::Update, package);
    options.Journal = &journal;
    StopSource stop;
    fleet::Runner runner(options, {On(a.HttpPort()), On(b.HttpPort())}, stop.Token());
    // A full disk for this process: a file may not grow past 10 bytes (EFBIG, not SIGXFSZ).
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = 10;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    runner.Run();
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);
    // The runner keeps the system's own text for EFBIG, so the user can see what kept the journal
    // from being written.
    EXPECT_NE(std::string::npos, runner.JournalError().find("File too large"))
        << runner.JournalError();
    for (const fleet::Record& r : runner.Snapshots()) {
        EXPECT_EQ(fleet::Outcome::Skipped, r.Result);
        EXPECT_EQ(fleet::kJournalStopped, r.Message);
    }
    // Neither camera got so much as a connection: the entry is written before the work that it
    // announces, and its failure stops the second camera too.
    EXPECT_EQ(0, a.GetStats().Connections);
    EXPECT_EQ(0, b.GetStats().Connections);
}

// The run's shared limiter paces the upload (on its own fake clock: 5000 bytes at 1000 B/s take
// about 5 s of it) and leaves the bytes on the wire as they are.
TEST_F(FleetRunnerTest, TheSharedLimiterPacesTheUploadWithoutChangingIt) {
    const std::string package = dir_.Write("fw.pck", std::string(5000, 'p'));
    simcam::SimCamera& camera = Camera();
    // Given to the limiter alone. Its waits pass on this clock, so about five seconds of pacing
    // cost the test hardly any real time.
    testsupport::FakeClock clock;
    rate::Limiter limiter(1000, &clock);
    fleet::Options options = Options(fleet::Action::Update, package);
    options.Limiter = &limiter;
    StopSource stop;
    fleet::Runner runner(options, {On(camera.HttpPort())}, stop.Token());
    const uint32_t start = clock.TickCount();
    runner.Run();
    EXPECT_EQ(fleet::Outcome::Success, runner.Snapshot(0).Result);
    // The ideal is 5000 ms. The lower bound allows for a small first portion sent without waiting,
    // and the upper one for rounding in the waits.
    EXPECT_GE(clock.TickCount() - start, 4800u);
    EXPECT_LE(clock.TickCount() - start, 5500u);
    EXPECT_TRUE(camera.GetStats().UploadValid) << camera.GetStats().UploadError;
    EXPECT_EQ(5000u, camera.GetStats().UploadSize);
}

namespace {

// The runner's API for https and Digest, as a front end of its own uses it: the trust it is
// given judges each https camera, the Digest session serves the camera's version reads and
// upload, and the record tells the scheme and the credentials' way.
TEST_F(FleetRunnerTest, HttpsAndDigestByTheOptions) {
    // The certificate names the address that the tests connect to, so a refusal below comes from
    // the trust settings and not from a wrong name.
    const testsupport::TestCert cert =
        testsupport::MakeTestCert(dir_.Path(), "cam", "camera", {"IP:127.0.0.1"});
    simcam::SimCamera& camera = Camera([&](simcam::Config& c) {
        c.TlsCert = cert.CertFile;
        c.TlsKey = cert.KeyFile;
        c.Auth = simcam::AuthScheme::Digest;
    });
    const std::string package = dir_.Write("fw.pck", std::string(5000, 'f'));
    fleet::Target https = On(camera.HttpPort());
    https.Scheme = fleet::Scheme::Https;
    // The store starts out empty and gets its first entry in the last row, when a camera is met
    // for the first time. It lives outside the loop because the options keep a pointer to it.
    camera::KnownCameras known(dir_.File("known_cameras"));

    // A refused certificate is not tried again: no retry changes it.
    const struct {
        const char* Name;
        bool Trusted;
        const char* Pinned;
        fleet::Outcome Outcome;
        const char* Message;
        const char* Auth;
        fleet::Reason Why;
    } rows[] = {
        {"no trust given", false, "", fleet::Outcome::Failure,
         "No way to trust the certificate was given", "", fleet::Reason::CertificateNotTrusted},
        {"another pinned certificate", false, "00:11", fleet::Outcome::Failure, nullptr, "",
         fleet::Reason::CertificateChanged},
        {"the known cameras", true, "", fleet::Outcome::Success, "Server result update success!",
         "digest", fleet::Reason::Ok},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        fleet::Options options = Options(fleet::Action::Update, package);
        options.Auth = camera::AuthMode::Auto;
        // Retries are on offer, so the single attempt expected of each row shows that a refused
        // certificate is not retried.
        options.Retries = 2;
        options.RetryDelayMs = 10;
        // "00:11" cannot match a real fingerprint, and an empty text pins nothing, which leaves
        // the decision to the known cameras, if given.
        options.Tls.PinnedFingerprint = row.Pinned;
        if (row.Trusted) options.Tls.Known = &known;
        StopSource stop;
        fleet::Runner runner(options, {https}, stop.Token());
        runner.Run();
        const fleet::Record r = runner.Snapshot(0);
        EXPECT_EQ(row.Outcome, r.Result);
        // A null message marks the row whose text is not compared; its reason word is still
        // checked.
        if (row.Message != nullptr) {
            EXPECT_EQ(row.Message, r.Message);
        }
        EXPECT_EQ(row.Auth, r.Auth);
        EXPECT_EQ(fleet::Scheme::Https, r.Camera.Scheme);
        EXPECT_EQ(fleet::ReasonWord(row.Why), std::string(fleet::ReasonWord(r.Why))) << r.Message;
        EXPECT_EQ(1, r.Attempts);
    }
    // The accepted camera was recorded under its host and port together, so another camera at the
    // same address with another port would be a separate entry.
    EXPECT_TRUE(known.Find("127.0.0.1:" + std::to_string(camera.HttpPort())).has_value());
    const simcam::Stats stats = camera.GetStats();
    // One upload for three runs: both refusals came before any upload request.
    EXPECT_EQ(1, stats.Uploads);
    EXPECT_EQ(1, stats.UploadsComplete);
    for (const std::string& head : stats.Heads) {
        // The port must be part of the Host field, as it is not the default one for https.
        EXPECT_NE(std::string::npos,
                  head.find("\r\nHost: 127.0.0.1:" + std::to_string(camera.HttpPort()) + "\r\n"));
    }
}

// The scheme of a request head's Authorization field ("Basic", "Digest"), "none" without one.
std::string SchemeOf(const std::string& head) {
    // The line break in front ties the match to the start of a header line. For "Authorization:
    // Digest username=..." the word up to the next space is returned, here "Digest".
    const std::string field = "\r\nAuthorization: ";
    const size_t at = head.find(field);
    if (at == std::string::npos) return "none";
    const size_t from = at + field.size();
    return head.substr(from, head.find(' ', from) - from);
}

// Each mode against each kind of camera, for each command: what the camera's first request
// carries, whether the work succeeds and what the record says was used. auto sends nothing
// before the camera's challenge and never Basic to a camera that offers Digest; every refusal
// of a scheme comes before a package byte.
TEST_F(FleetRunnerTest, EachModeAgainstEachOfferForEachCommand) {
    using camera::AuthMode;
    using simcam::AuthScheme;
    const std::string package = dir_.Write("fw.pck", std::string(5000, 'f'));
    // The two failing rows leave different records. Basic sent to a Digest camera was used and
    // refused, so the record says "basic"; Digest mode facing a Basic camera never sends
    // credentials, so the record stays empty.
    const struct {
        const char* Name;
        AuthMode Mode;
        AuthScheme Offer;
        const char* First;  // the first request's scheme
        bool Ok;
        const char* Auth;  // the record's
    } rows[] = {
        {"auto, Basic", AuthMode::Auto, AuthScheme::Basic, "none", true, "basic"},
        {"auto, Digest", AuthMode::Auto, AuthScheme::Digest, "none", true, "digest"},
        {"auto, both", AuthMode::Auto, AuthScheme::Both, "none", true, "digest"},
        {"digest, Basic", AuthMode::Digest, AuthScheme::Basic, "none", false, ""},
        {"digest, Digest", AuthMode::Digest, AuthScheme::Digest, "none", true, "digest"},
        {"digest, both", AuthMode::Digest, AuthScheme::Both, "none", true, "digest"},
        {"basic, Basic", AuthMode::Basic, AuthScheme::Basic, "Basic", true, "basic"},
        {"basic, Digest", AuthMode::Basic, AuthScheme::Digest, "Basic", false, "basic"},
        {"basic, both", AuthMode::Basic, AuthScheme::Both, "Basic", true, "basic"},
    };
    for (const auto& row : rows) {
        for (const fleet::Action command :
             {fleet::Action::Info, fleet::Action::Update, fleet::Action::Reset}) {
            SCOPED_TRACE(std::string(row.Name) + ", " +
                         (command == fleet::Action::Info    ? "info"
                          : command == fleet::Action::Reset ? "reset"
                                                            : "update"));
            // A new camera for each combination, so the statistics and the first request belong to
            // this run alone.
            simcam::SimCamera& camera = Camera([&](simcam::Config& c) { c.Auth = row.Offer; });
            fleet::Options options = Options(command, package);
            options.Auth = row.Mode;
            StopSource stop;
            fleet::Runner runner(options, {On(camera.HttpPort())}, stop.Token());
            runner.Run();
            const fleet::Record r = runner.Snapshot(0);
            EXPECT_EQ(row.Ok ? fleet::Outcome::Success : fleet::Outcome::Failure, r.Result)
                << r.Message;
            EXPECT_EQ(row.Auth, r.Auth);
            const simcam::Stats stats = camera.GetStats();
            ASSERT_FALSE(stats.Heads.empty());
            EXPECT_EQ(row.First, SchemeOf(stats.Heads[0]));
            // One round trip to learn the scheme: every later request carries it.
            int bare = 0;
            for (const std::string& head : stats.Heads) {
                // The one exception is a user who chose Basic. Otherwise a camera offering Digest
                // must never see the password in Basic's readable form, even where it would accept
                // that.
                if (row.Mode != AuthMode::Basic && row.Offer != AuthScheme::Basic) {
                    EXPECT_NE("Basic", SchemeOf(head));
                }
                bare += SchemeOf(head) == "none" ? 1 : 0;
            }
            if (row.Ok) {
                // In the modes that wait for a challenge exactly one request goes without
                // credentials; the scheme learned from it is kept for the rest of the session.
                // Basic mode needs no such request.
                EXPECT_EQ(row.Mode == AuthMode::Basic ? 0 : 1, bare);
            }
            if (row.Offer != AuthScheme::Basic && row.Mode == AuthMode::Auto) {
                EXPECT_GT(stats.DigestAccepted, 0);
            }
            if (command == fleet::Action::Update) {
                // A failed scheme must show up before the upload begins, so the count is zero and
                // not one refused upload.
                EXPECT_EQ(row.Ok ? 1 : 0, stats.Uploads);
                if (!row.Ok) {
                    EXPECT_EQ(401, r.HttpStatus);
                }
            }
        }
    }
}

// A wrong maker password is found on the completion status, before the package goes: the
// camera fails with the maker account's 401, and no upload reached it.
TEST_F(FleetRunnerTest, AWrongMakerPasswordFailsBeforeThePackage) {
    using camera::AuthMode;
    const std::string package = dir_.Write("fw.pck", std::string(5000, 'f'));
    for (const AuthMode mode : {AuthMode::Auto, AuthMode::Digest, AuthMode::Basic}) {
        for (const simcam::AuthScheme offer :
             {simcam::AuthScheme::Basic, simcam::AuthScheme::Both}) {
            // This pair fails for want of a common scheme, as the test above shows, and so would
            // say nothing about the password.
            if (mode == AuthMode::Digest && offer == simcam::AuthScheme::Basic) continue;
            SCOPED_TRACE(std::string(mode == AuthMode::Auto     ? "auto"
                                     : mode == AuthMode::Digest ? "digest"
                                                                : "basic") +
                         (offer == simcam::AuthScheme::Basic ? ", Basic" : ", both"));
            simcam::SimCamera& camera = Camera([&](simcam::Config& c) {
                c.Auth = offer;
                // The admin password stays right, so reading the camera's information succeeds and
                // the first refusal falls on the maker account.
                c.MakerPassword = "not-the-one-given";
            });
            fleet::Options options = Options(fleet::Action::Update, package);
            options.Auth = mode;
            StopSource stop;
            fleet::Runner runner(options, {On(camera.HttpPort())}, stop.Token());
            runner.Run();
            const fleet::Record r = runner.Snapshot(0);
            EXPECT_EQ(fleet::Outcome::Failure, r.Result);
            EXPECT_EQ(401, r.HttpStatus);
            // Tells the report which of the two accounts was refused, so that its message can name
            // the user to correct.
            EXPECT_TRUE(r.MakerAccount);
            EXPECT_EQ(
                "Http Response Error!: wrong user or password (HTTP 401) for the maker "
                "account maker",
                report::FailureMessage(r));
            const simcam::Stats stats = camera.GetStats();
            EXPECT_EQ(0, stats.Uploads);
            // No body byte at all: the check is a request of its own ahead of the upload, so a
            // large package is not sent just to be refused.
            EXPECT_EQ(0u, stats.BodyBytes);
        }
    }
}

}  // namespace

namespace {

// Hours on the fake wall clock, which moves only when the test sets it; sleeps take real time.
class FleetHoursTest : public FleetRunnerTest {
  protected:
    // The bake tests below let sleeping move the fake clock. Here that would carry the clock into
    // the opening hours by itself, so sleeps take real time and the wall time stands still between
    // the tests' own settings.
    FleetHoursTest() { clock_->SleepInRealTime(); }

    // A time in January 2026, read as UTC. timegm ignores the machine's time zone, so the tests
    // give the same result wherever they run; mktime would shift the hours.
    static fleet::Window::Time Utc(int day, int hour, int minute) {
        std::tm tm{};
        tm.tm_year = 2026 - 1900;
        tm.tm_mon = 0;
        tm.tm_mday = day;
        tm.tm_hour = hour;
        tm.tm_min = minute;
        return std::chrono::system_clock::from_time_t(timegm(&tm));
    }
    // Parses the hours into the fixture and returns a reference, which the options keep as a
    // pointer. A second call would replace the window under a running runner, so each test calls
    // it once.
    const fleet::Window& Hours(const char* text) {
        std::string error;
        window_ = fleet::Window::Parse(text, "UTC", error);
        EXPECT_TRUE(window_) << error;
        return *window_;
    }
    // Must be called before Run(). The callback arrives on a thread of the runner while the test
    // thread reads the list, hence the lock and the wake-up.
    void Listen(fleet::Runner& runner) {
        runner.SetNotice([this](const fleet::Notice& notice) {
            std::lock_guard<std::mutex> hold(lock_);
            notices_.push_back(notice);
            said_.notify_all();
        });
    }
    // Waits (20 s at most) until count notices came; they as they are then.
    std::vector<fleet::Notice> Notices(size_t count) {
        // The copy is made while the lock is held. After a timeout it can be shorter than count,
        // so callers assert the size before they index it, and a larger size shows surplus
        // notices.
        std::unique_lock<std::mutex> hold(lock_);
        said_.wait_for(hold, 20s, [&] { return notices_.size() >= count; });
        return notices_;
    }
    static bool Untouched(simcam::SimCamera& camera) { return camera.GetStats().Heads.empty(); }

    testsupport::ScopedFakeClock clock_;
    std::optional<fleet::Window> window_;
    std::mutex lock_;
    std::condition_variable said_;
    std::vector<fleet::Notice> notices_;
};

TEST_F(FleetHoursTest, OutsideTheHoursNothingStartsUntilTheyOpen) {
    const std::string package = dir_.Write("small.pck", std::string(1000, 's'));
    simcam::SimCamera* cameras[] = {&Camera(), &Camera(), &Camera()};
    fleet::Options options = Options(fleet::Action::Update, package);
    // As many jobs as cameras, so three workers reach the closed window at once and the single
    // notice is put to the test.
    options.Jobs = 3;
    options.Hours = &Hours("22:00-05:00");
    // One minute before opening, which the notice must give as "in 1m".
    clock_->SetWall(Utc(10, 21, 59));
    StopSource stop;
    fleet::Runner runner(
        options,
        {On(cameras[0]->HttpPort()), On(cameras[1]->HttpPort()), On(cameras[2]->HttpPort())},
        stop.Token());
    Listen(runner);
    std::thread work([&] { runner.Run(); });

    // The notice doubles as a signal that the workers have found the window closed, so the checks
    // after it do not run too early.
    const std::vector<fleet::Notice> waiting = Notices(1);
    ASSERT_EQ(1u, waiting.size());
    EXPECT_EQ(fleet::Notice::Kind::OutsideHours, waiting[0].What);
    EXPECT_EQ("Outside the hours 22:00-05:00 UTC: going on at 22:00 (in 1m)", waiting[0].Text);
    EXPECT_EQ(std::chrono::system_clock::to_time_t(Utc(10, 22, 0)), waiting[0].Until);
    usleep(500000);  // workers that would start now would have connected
    for (simcam::SimCamera* camera : cameras) EXPECT_TRUE(Untouched(*camera));
    for (const fleet::Record& r : runner.Snapshots()) EXPECT_EQ(fleet::Outcome::Pending, r.Result);

    // The limits are inclusive at the start: exactly 22:00 is open. Moving the clock is all that
    // ends the wait; the runner is not called.
    clock_->SetWall(Utc(10, 22, 0));
    work.join();
    for (const fleet::Record& r : runner.Snapshots()) {
        EXPECT_EQ(fleet::Outcome::Success, r.Result) << r.Message;
    }
    // Told once for the run, not once per worker, and told that the wait ended.
    const std::vector<fleet::Notice> all = Notices(2);
    // Exactly two notices, the wait and its end, for three waiting workers.
    ASSERT_EQ(2u, all.size());
    EXPECT_EQ(fleet::Notice::Kind::None, all[1].What);
}

TEST_F(FleetHoursTest, AnUploadGoingOnWhenTheyCloseFinishesAndTheNextWaits) {
    // About 2 s of upload, the camera reading 64 KiB/s through a small buffer.
    const std::string package = dir_.Write("paced.pck", std::string(128 << 10, 'p'));
    simcam::SimCamera& paced = Camera([](simcam::Config& c) {
        c.UploadRate = 64 << 10;
        // With a normal buffer the kernel would take in most of the package at once, and the
        // upload would be over for the sender before the clock could be moved.
        c.ReceiveBuffer = 4096;
    });
    simcam::SimCamera& next = Camera();
    fleet::Options options = Options(fleet::Action::Update, package);
    options.Hours = &Hours("22:00-05:00");
    // The last minute of the night's window, so the first camera may start and the close falls
    // within its upload.
    clock_->SetWall(Utc(11, 4, 59));
    StopSource stop;
    fleet::Runner runner(options, {On(paced.HttpPort()), On(next.HttpPort())}, stop.Token());
    Listen(runner);
    std::thread work([&] { runner.Run(); });

    const auto begun = Steady::now();
    // The clock may be moved just after the upload has begun; moved earlier, it would hold back
    // the first camera as well.
    while (runner.Snapshot(0).Phase != fleet::Stage::Uploading && Steady::now() - begun < 20s) {
        usleep(2000);
    }
    ASSERT_EQ(fleet::Stage::Uploading, runner.Snapshot(0).Phase);
    clock_->SetWall(Utc(11, 5, 0));
    // With one job the notice comes when the worker turns to the second camera, so the first is
    // finished by then and its record can be read without further waiting. From 05:00 to 22:00 it
    // is 17 hours.
    const std::vector<fleet::Notice> waiting = Notices(1);
    ASSERT_EQ(1u, waiting.size());
    EXPECT_EQ("Outside the hours 22:00-05:00 UTC: going on at 22:00 (in 17h 0m)", waiting[0].Text);
    const fleet::Record first = runner.Snapshot(0);
    EXPECT_EQ(fleet::Outcome::Success, first.Result) << first.Message;
    EXPECT_EQ(1, paced.GetStats().UploadsComplete);
    // Time in which a worker that ignored the hours would have connected to the second camera.
    usleep(300000);
    EXPECT_TRUE(Untouched(next));
    EXPECT_EQ(fleet::Outcome::Pending, runner.Snapshot(1).Result);

    clock_->SetWall(Utc(11, 22, 0));
    work.join();
    EXPECT_EQ(fleet::Outcome::Success, runner.Snapshot(1).Result) << runner.Snapshot(1).Message;
}

// Along a catalog path the next step is a start: it waits for the next opening; the step done
// stays done.
TEST_F(FleetHoursTest, AFurtherStepWaitsForTheHours) {
    // Real package contents for two successive builds. The ranges in the catalog lead from below
    // 1.0.7 to 1.0.7 and from there to 1.0.8, so a camera at 1.0.6 needs both.
    dir_.Write("s1.pck", testsupport::PackageBytes("SC-100", "1.0.7", 3000));
    dir_.Write("s2.pck", testsupport::PackageBytes("SC-100", "1.0.8", 3000));
    fleet::Catalog catalog;
    ASSERT_TRUE(
        catalog.Parse("packages:\n"
                      "  - product: SC-100\n    file: s1.pck\n    version: 1.0.7\n"
                      "    from: \"< 1.0.7\"\n"
                      "  - product: SC-100\n    file: s2.pck\n    version: 1.0.8\n"
                      "    from: \">= 1.0.7, < 1.0.8\"\n",
                      "c.yaml", dir_.Path()))
        << catalog.Errors().front();
    simcam::SimCamera& camera = Camera([](simcam::Config& c) {
        c.Restart = simcam::RestartMode::NewVersion;
        // A restart of one second leaves room to close the hours after the first upload and before
        // the runner can verify it and go on to the second.
        c.RestartMs = 1000;
    });
    fleet::Options options = Options(fleet::Action::Update);
    options.PackageCatalog = &catalog;
    options.UntilCurrent = true;
    options.Verify = true;
    options.VerifyIntervalMs = 100;
    options.Hours = &Hours("22:00-05:00");
    clock_->SetWall(Utc(11, 4, 59));
    StopSource stop;
    fleet::Runner runner(options, {On(camera.HttpPort())}, stop.Token());
    Listen(runner);
    std::thread work([&] { runner.Run(); });

    // Waits for the camera to have the whole first package, so the change of clock falls between
    // the two steps.
    const auto begun = Steady::now();
    while (camera.GetStats().UploadsComplete < 1 && Steady::now() - begun < 20s) usleep(2000);
    clock_->SetWall(Utc(11, 5, 0));  // while the camera restarts from its first step
    const std::vector<fleet::Notice> waiting = Notices(1);
    ASSERT_EQ(1u, waiting.size());
    EXPECT_EQ(fleet::Notice::Kind::OutsideHours, waiting[0].What);
    usleep(300000);
    EXPECT_EQ(1, camera.GetStats().Uploads);
    // While it waits, the record shows the completed step's success, so a run stopped here would
    // not report the camera as failed.
    EXPECT_EQ(fleet::Outcome::Success, runner.Snapshot(0).Result) << runner.Snapshot(0).Message;

    clock_->SetWall(Utc(11, 22, 0));
    work.join();
    const fleet::Record done = runner.Snapshot(0);
    EXPECT_EQ(fleet::Outcome::Success, done.Result) << done.Message;
    // Two uploads in all: the second step was made after opening, and the first was not repeated.
    EXPECT_EQ(2, camera.GetStats().Uploads);
}

TEST_F(FleetHoursTest, AStopEndsTheWaitAtOnce) {
    const std::string package = dir_.Write("small.pck", std::string(1000, 's'));
    simcam::SimCamera& a = Camera();
    simcam::SimCamera& b = Camera();
    fleet::Options options = Options(fleet::Action::Update, package);
    options.Jobs = 2;
    options.Hours = &Hours("22:00-05:00");
    // Noon is ten hours from opening, so an end within kPrompt cannot come from the window.
    clock_->SetWall(Utc(10, 12, 0));
    StopSource stop;
    fleet::Runner runner(options, {On(a.HttpPort()), On(b.HttpPort())}, stop.Token());
    Listen(runner);
    std::thread work([&] { runner.Run(); });
    // Makes sure that the stop meets workers already waiting, not a run that is still starting.
    ASSERT_EQ(1u, Notices(1).size());

    const auto start = Steady::now();
    stop.RequestStop();
    work.join();
    EXPECT_LT(Steady::now() - start, kPrompt);
    for (const fleet::Record& r : runner.Snapshots()) {
        EXPECT_EQ(fleet::Outcome::Interrupted, r.Result);
        EXPECT_EQ(fleet::Reason::InterruptedBeforeStart, r.Why);
        EXPECT_EQ(fleet::kNotStarted, r.Message);
    }
    EXPECT_TRUE(Untouched(a));
    EXPECT_TRUE(Untouched(b));
    // The end of the wait is announced after a stop too, so a front end showing the waiting text
    // can take it away.
    const std::vector<fleet::Notice> all = Notices(2);
    ASSERT_EQ(2u, all.size());
    EXPECT_EQ(fleet::Notice::Kind::None, all[1].What);
}

}  // namespace

namespace {

// Joins wave and reason of the records in target order, as in "1:ok 2:halted", so a whole run can
// be compared as one text.
std::string Words(const std::vector<fleet::Record>& records) {
    std::string words;
    for (const fleet::Record& r : records) {
        words += (words.empty() ? "" : " ") + r.Wave + ":" + fleet::ReasonWord(r.Why);
    }
    return words;
}

}  // namespace

// Waves of six cameras (1, 50%, the rest): a wave starts only after the one before passed,
// --max-failures counting that wave alone; a failed wave leaves every later camera unasked.
TEST_F(FleetRunnerTest, EachWaveStartsOnlyAfterTheOneBeforePassed) {
    const std::string package = dir_.Write("fw.pck", std::string(3000, 'f'));
    // Sizes count from the start of the list: 50% of six is three cameras, of which the first wave
    // already has one, so the second wave gets two and the third the other three. In the last row
    // the failing camera is the first started in its wave, so 1 of 1, or 100%, passes the 50%
    // limit and the wave's other camera is halted.
    const struct {
        const char* Name;
        int MaxFailures;
        bool Percent;
        const char* Words;  // wave:reason of each camera, in order
    } rows[] = {
        {"one failure fails the wave", 0, false,
         "1:ok 2:wrong_maker_credentials 2:ok 3:wave_failed 3:wave_failed 3:wave_failed"},
        {"under the limit", 2, false, "1:ok 2:wrong_maker_credentials 2:ok 3:ok 3:ok 3:ok"},
        {"a share of the wave's cameras started", 50, true,
         "1:ok 2:wrong_maker_credentials 2:halted 3:wave_failed 3:wave_failed 3:wave_failed"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        // Drops the cameras of the row before, so that cameras_[i] matches record i. The targets
        // hold ports and no references, so nothing is left pointing at them.
        cameras_.clear();
        std::vector<fleet::Target> targets;
        for (int i = 0; i < 6; ++i) {
            targets.push_back(On(Camera([&](simcam::Config& c) {
                                     // The second camera leads wave 2, so its failure is known
                                     // before the wave's other camera has its turn.
                                     if (i == 1) c.Upload = simcam::UploadMode::Unauthorized;
                                 }).HttpPort()));
        }
        fleet::Options options = Options(fleet::Action::Update, package);
        options.Waves = {{1, false}, {50, true}};
        options.MaxFailures = row.MaxFailures;
        options.MaxFailuresPercent = row.Percent;
        StopSource stop;
        fleet::Runner runner(options, targets, stop.Token());
        runner.Run();
        const std::vector<fleet::Record> records = runner.Snapshots();
        EXPECT_EQ(row.Words, Words(records));
        for (size_t i = 0; i < records.size(); ++i) {
            if (records[i].Why == fleet::Reason::WaveFailed) {
                // The message names the wave that failed, not the one that the camera belongs to.
                EXPECT_EQ("Not started: wave 2 failed", records[i].Message);
                EXPECT_EQ(0, cameras_[i]->GetStats().Connections) << i;
            }
        }
    }
}

// Each product's first camera makes the first wave; one that cannot be read goes later. A dry
// run labels the waves and holds nothing back.
TEST_F(FleetRunnerTest, CanaryPerProductLeadsWithOneCameraOfEachProduct) {
    const auto of = [this](const char* product) {
        return On(
            Camera([&](simcam::Config& c) {
                c.Groups = {
                    {"General", {{"Brand", "SimCam"}, {"ProdNbr", product}, {"ProdBuild", "1"}}}};
            }).HttpPort());
    };
    // The first target cannot be read and therefore cannot stand for a product. The cameras at
    // indexes 1, 3 and 4 are the first of their products and make up wave 1 wherever they stand in
    // the list.
    const std::vector<fleet::Target> targets = {On(testsupport::FreePort()),
                                                of("SC-100"),
                                                of("SC-100"),
                                                of("SC-200"),
                                                of("SC-300"),
                                                of("SC-200"),
                                                of("SC-100")};
    // Labels are in target order. With a size of 4, wave 1 already has three cameras, so wave 2
    // takes one more, the unreadable first target, and wave 3 the remaining three.
    const struct {
        const char* Name;
        std::vector<fleet::WaveSize> Waves;
        const char* Labels;
    } rows[] = {
        {"the rest in one wave", {}, "2 1 2 1 1 2 2"},
        // 4 counts the three of the first wave: one more camera, then the rest.
        {"the rest by the sizes", {{4, false}}, "2 1 3 1 1 3 3"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        fleet::Options options = Options(fleet::Action::Update);
        // Products are read but nothing is sent, so the grouping can be checked without updates
        // changing the cameras between the rows.
        options.DryRun = true;
        options.CanaryPerProduct = true;
        options.Waves = row.Waves;
        StopSource stop;
        fleet::Runner runner(options, targets, stop.Token());
        runner.Run();
        std::string labels;
        for (const fleet::Record& r : runner.Snapshots()) {
            labels += (labels.empty() ? "" : " ") + r.Wave;
            // The target that nothing listens on cannot be planned; it still has a wave label,
            // which is checked with the others.
            if (r.Camera.Port != targets[0].Port) {
                EXPECT_EQ(fleet::Outcome::Planned, r.Result);
            }
        }
        EXPECT_EQ(row.Labels, labels);
    }
}

// A bake in fake time: after it every camera of the wave is read again; one back on its old
// version, or gone, fails, its wave with it, and the next wave's camera is never asked.
TEST_F(FleetRunnerTest, TheBakeCatchesACameraRevertedOrGone) {
    testsupport::ScopedFakeClock clock;
    const std::string package = dir_.Write("fw.pck", std::string(3000, 'f'));
    // Returns a change for Camera(). A negative time means that the camera keeps its new version;
    // 0 makes it fall back, as the count of Reverts shows below.
    const auto restarting = [](int revertMs, simcam::RestartMode mode) {
        return [revertMs, mode](simcam::Config& c) {
            c.Restart = mode;
            c.RestartMs = 0;
            c.RevertAfterMs = revertMs;
        };
    };
    // Verify stays off, so the camera that never comes back still counts as updated at first. The
    // reading after the bake is what turns it, like the reverted one, into a failure.
    const struct {
        const char* Name;
        int RevertMs;
        simcam::RestartMode Mode;
        const char* Words;
        const char* Message;  // of the second camera; empty: not checked
    } rows[] = {
        {"reverted", 0, simcam::RestartMode::NewVersion, "1:ok 1:reverted 2:wave_failed",
         "Back on its old version SC-100-1.0.6 after the bake"},
        {"gone", -1, simcam::RestartMode::NeverBack, "1:ok 1:gone_after_bake 2:wave_failed", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        cameras_.clear();
        simcam::SimCamera& holds = Camera(restarting(-1, simcam::RestartMode::NewVersion));
        simcam::SimCamera& fails = Camera(restarting(row.RevertMs, row.Mode));
        simcam::SimCamera& later = Camera(restarting(-1, simcam::RestartMode::NewVersion));
        fleet::Options options = Options(fleet::Action::Update, package);
        // Two cameras in the first wave and the third in the next. The good camera beside the bad
        // one shows that a failed bake changes the record of the bad one alone.
        options.Waves = {{2, false}};
        options.BakeMs = 10 * 60 * 1000;
        StopSource stop;
        fleet::Runner runner(options,
                             {On(holds.HttpPort()), On(fails.HttpPort()), On(later.HttpPort())},
                             stop.Token());
        std::vector<fleet::Notice> notices;
        runner.SetNotice([&](const fleet::Notice& notice) { notices.push_back(notice); });
        // Read from the fake clock, which the runner's sleeping moves on, so ten minutes of bake
        // pass without being waited for. The unsigned difference stays right even if the counter
        // wraps.
        const uint32_t start = platform::GetTickCount();
        runner.Run();
        EXPECT_GE(platform::GetTickCount() - start, options.BakeMs);

        const std::vector<fleet::Record> records = runner.Snapshots();
        EXPECT_EQ(row.Words, Words(records));
        EXPECT_EQ(fleet::Outcome::Failure, records[1].Result);
        if (*row.Message != '\0') {
            EXPECT_EQ(row.Message, records[1].Message);
        }
        EXPECT_EQ(row.RevertMs == 0 ? 1 : 0, fails.GetStats().Reverts);
        // No connection at all, so a later wave is not even read before the bake has been judged.
        EXPECT_EQ(0, later.GetStats().Connections);
        // One notice when the bake starts and one when it ends. The text is checked at its
        // beginning and its end, because the clock time between them depends on when the test
        // runs.
        ASSERT_EQ(2u, notices.size());
        EXPECT_EQ(fleet::Notice::Kind::Baking, notices[0].What);
        EXPECT_EQ(0u, notices[0].Text.find("Baking wave 1 until ")) << notices[0].Text;
        EXPECT_NE(std::string::npos, notices[0].Text.find(" (10m)")) << notices[0].Text;
        EXPECT_EQ(fleet::Notice::Kind::None, notices[1].What);
    }
}

// A stop during the bake ends it at once: the wave keeps its outcomes, the next is interrupted.
TEST_F(FleetRunnerTest, AStopEndsTheBakeAtOnce) {
    testsupport::ScopedFakeClock clock;
    const std::string package = dir_.Write("fw.pck", std::string(3000, 'f'));
    const uint16_t first = Camera().HttpPort();
    simcam::SimCamera& later = Camera();
    fleet::Options options = Options(fleet::Action::Update, package);
    options.Waves = {{1, false}};
    options.BakeMs = 2 * 3600 * 1000;
    StopSource stop;
    fleet::Runner runner(options, {On(first), On(later.HttpPort())}, stop.Token());
    runner.SetNotice([&](const fleet::Notice& notice) {
        // Stopping from inside the notice puts the request right at the beginning of the bake,
        // without a second thread or a guess at the timing.
        if (notice.What == fleet::Notice::Kind::Baking) stop.RequestStop();
    });
    const uint32_t start = platform::GetTickCount();
    runner.Run();
    // The fake clock has moved by less than the two hours, so the wait was broken off and not
    // slept through.
    EXPECT_LT(platform::GetTickCount() - start, options.BakeMs);
    // The first camera keeps its success although its bake was never completed, and the second is
    // marked as never started, not as belonging to a failed wave.
    EXPECT_EQ("1:ok 2:interrupted_before_start", Words(runner.Snapshots()));
    EXPECT_EQ(0, later.GetStats().Connections);
}
