// Rollouts of tarnwick-cli update against simulated fleets on loopback: the canary, the halt,
// retries, cameras already current or of another product, the dry run that tells what a run
// would do, one camera under several names, and
// the journal (runs killed with -9 or stopped by Ctrl-C and resumed; one run and one package per
// journal; the report of a journal).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CsvParse.h"
#include "support/Child.h"
#include "support/FleetCamera.h"
#include "support/TempDir.h"
#include "support/TestSupport.h"
#include "tools/simcam/SimCamera.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::Child;
using Steady = std::chrono::steady_clock;

class CliRolloutTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir_.Valid()); }
    void TearDown() override { cameras_.clear(); }

    simcam::SimCamera& AddCamera(const std::function<void(simcam::Config&)>& change = {}) {
        simcam::Config config = FleetCameraConfig();
        config.FinishScript = {"0"};
        config.UploadCloseAfterAnswer = true;
        if (change) change(config);
        cameras_.push_back(std::make_unique<simcam::SimCamera>(config));
        EXPECT_TRUE(cameras_.back()->Start());
        return *cameras_.back();
    }

    static std::string Address(const simcam::SimCamera& camera) {
        return "127.0.0.1:" + std::to_string(camera.HttpPort());
    }

    Child::Options Environment() const {
        Child::Options options;
        options.Environment = {"XDG_CONFIG_HOME=" + dir_.Path().string(),
                               std::string("TARNWICK_DEFAULT_PASSWORD=") + kAdminPassword,
                               std::string("TARNWICK_MAKER_USER=") + kMakerUser,
                               std::string("TARNWICK_MAKER_PASSWORD=") + kMakerPassword};
        options.Unset = {"http_proxy", "HTTP_PROXY", "TARNWICK_DISCOVERY_TARGET"};
        return options;
    }

    std::vector<std::string> Args(std::vector<std::string> args) const {
        args.insert(args.begin(), TW_CLI_PROGRAM);
        return args;
    }

    struct Run {
        int Status;
        std::string Out;
        std::string Err;
    };
    Run Cli(const std::vector<std::string>& args, int ms = 60000) {
        Child child(Args(args), Environment());
        EXPECT_TRUE(child.Started());
        const int status = child.Wait(ms);
        return Run{status, child.Output(), child.Error()};
    }

    std::string Package(size_t size) {
        std::string bytes(size, '\0');
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 % 251);
        return dir_.Write("package-" + std::to_string(size) + ".pck", bytes);
    }

    // The update's arguments for every camera added, in order.
    std::vector<std::string> Update(const std::string& package, std::vector<std::string> more) {
        std::vector<std::string> args = {"update", "--package", package};
        args.insert(args.end(), more.begin(), more.end());
        for (const auto& camera : cameras_) args.push_back(Address(*camera));
        return args;
    }

    static json Records(const Run& run) {
        const json doc = json::parse(run.Out, nullptr, false);
        EXPECT_TRUE(doc.is_array()) << run.Out << run.Err;
        return doc.is_array() ? doc : json::array();
    }

    static std::vector<json> JournalLines(const std::string& path) {
        std::ifstream in(path);
        std::vector<json> lines;
        for (std::string line; std::getline(in, line);) {
            const json entry = json::parse(line, nullptr, false);
            if (!entry.is_discarded()) lines.push_back(entry);
        }
        return lines;
    }

    testsupport::TempDir dir_{"tarnwick-rollout-test"};
    std::vector<std::unique_ptr<simcam::SimCamera>> cameras_;
};

TEST_F(CliRolloutTest, AFailedCanaryLeavesTheRestUntouched) {
    const std::string package = Package(4000);
    AddCamera();
    AddCamera([](simcam::Config& c) { c.Upload = simcam::UploadMode::Unauthorized; });
    for (int i = 0; i < 3; ++i) AddCamera();

    const Run run = Cli(Update(package, {"--canary", "2", "--jobs", "4"}));
    EXPECT_EQ(1, run.Status) << run.Err;
    // The rest were read for their product before the canary's upload, and sent nothing.
    for (size_t i = 2; i < cameras_.size(); ++i) {
        EXPECT_EQ(0, cameras_[i]->GetStats().Uploads) << i;
    }
    EXPECT_EQ(1, cameras_[0]->GetStats().UploadsComplete);
    const std::string last = run.Out.substr(run.Out.rfind('\n', run.Out.size() - 2) + 1);
    EXPECT_EQ("1 updated, 1 failed, 3 not started (canary failed)\n", last) << run.Out;
    EXPECT_NE(std::string::npos, run.Out.find("Not started: the canary failed")) << run.Out;
}

// The journal's order proves it: no camera has a started entry after the third failure.
TEST_F(CliRolloutTest, MaxFailuresStartsNoCameraAfterTheLimit) {
    const std::string package = Package(4000);
    const std::vector<int> failing = {1, 3, 4, 7, 9, 12, 15, 18};
    for (int i = 0; i < 20; ++i) {
        const bool fails = std::find(failing.begin(), failing.end(), i) != failing.end();
        AddCamera([&](simcam::Config& c) {
            if (fails) c.Upload = simcam::UploadMode::RequestFailed;
        });
    }
    const std::string journal = dir_.File("rollout.journal");
    const Run run = Cli(Update(
        package, {"--max-failures", "3", "--jobs", "4", "--format", "json", "--journal", journal}));
    EXPECT_EQ(1, run.Status) << run.Err;

    int failures = 0;
    bool halted = false;
    for (const json& entry : JournalLines(journal)) {
        if (halted) {
            EXPECT_NE("started", entry.value("event", "")) << entry.dump();
        }
        if (entry.value("event", "") == "outcome" && entry["outcome"] == "failure" &&
            ++failures == 3) {
            halted = true;
        }
    }
    EXPECT_TRUE(halted);
    const json records = Records(run);
    ASSERT_EQ(20u, records.size());
    int skipped = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        if (records[i]["outcome"] != "skipped") continue;
        ++skipped;
        EXPECT_EQ("Not started: halted after 3 failures", records[i]["message"]);
        // Read for its product before the first upload (one package), never sent anything.
        EXPECT_EQ(0, cameras_[i]->GetStats().Uploads) << i;
        EXPECT_EQ(0, records[i]["attempts"]);
    }
    EXPECT_GT(skipped, 0);
}

// Each camera's product is read once before the run's first upload (one package, several
// cameras): that read takes the first refusal, the update's first two tries the next two.
TEST_F(CliRolloutTest, RetriesOnlyCamerasThatDidNotGetThePackage) {
    const std::string package = Package(4000);
    AddCamera([](simcam::Config& c) { c.RefuseFirst = 3; });
    AddCamera([](simcam::Config& c) { c.RefuseFirst = 3; });
    AddCamera([](simcam::Config& c) { c.Upload = simcam::UploadMode::Unauthorized; });

    const Run run =
        Cli(Update(package, {"--retries", "3", "--retry-delay", "0.01", "--format", "json"}));
    EXPECT_EQ(1, run.Status) << run.Err;
    const json records = Records(run);
    ASSERT_EQ(3u, records.size());
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ("success", records[i]["outcome"]) << records[i].dump();
        EXPECT_EQ(3, records[i]["attempts"]);
        EXPECT_EQ(1, cameras_[i]->GetStats().UploadsComplete);
    }
    EXPECT_EQ("failure", records[2]["outcome"]);
    EXPECT_EQ(1, records[2]["attempts"]);
    EXPECT_EQ(1, cameras_[2]->GetStats().Uploads);
}

TEST_F(CliRolloutTest, SkipCurrentMakesASecondRunSendNothing) {
    const std::string package = Package(4000);
    for (int i = 0; i < 2; ++i) {
        AddCamera([](simcam::Config& c) {
            c.Restart = simcam::RestartMode::NewVersion;
            c.NewVersion = "2.0.0";
            c.RestartMs = 50;
        });
    }
    const std::vector<std::string> args =
        Update(package, {"--skip-current", "--expect-version", "2.0.0", "--format", "json"});
    const Run first = Cli(args);
    EXPECT_EQ(0, first.Status) << first.Err;
    // Both back from their restart.
    const auto until = Steady::now() + std::chrono::seconds(10);
    for (const auto& camera : cameras_) {
        while ((camera->GetStats().Restarts == 0 || camera->GetStats().WebDown) &&
               Steady::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    const Run second = Cli(args);
    EXPECT_EQ(0, second.Status) << second.Err;
    for (const json& r : Records(second)) {
        EXPECT_EQ("current", r["outcome"]);
        EXPECT_EQ("Already at 2.0.0", r["message"]);
        EXPECT_EQ("2.0.0", r["build"]);
        EXPECT_EQ("SC-100", r["product"]);
    }
    for (const auto& camera : cameras_) EXPECT_EQ(1, camera->GetStats().Uploads);
}

TEST_F(CliRolloutTest, OnlyTheProductsNamedAreUpdated) {
    const std::string package = Package(4000);
    AddCamera();  // SC-100
    AddCamera([](simcam::Config& c) {
        c.Groups = {{"General", {{"Brand", "SimCam"}, {"ProdNbr", "SC-200"}, {"ProdBuild", "3"}}}};
    });
    const Run run =
        Cli(Update(package, {"--product", "SC-200", "--product", "SC-300", "--format", "json"}));
    EXPECT_EQ(1, run.Status) << run.Err;
    const json records = Records(run);
    ASSERT_EQ(2u, records.size());
    EXPECT_EQ("skipped", records[0]["outcome"]);
    EXPECT_EQ("Product SC-100 is not for this package", records[0]["message"]);
    EXPECT_EQ(0, cameras_[0]->GetStats().Uploads);
    EXPECT_EQ("success", records[1]["outcome"]);
    EXPECT_EQ("SC-200", records[1]["product"]);
    EXPECT_EQ("3", records[1]["build"]);
}

// The dry run reads each camera, sends none anything and names what the real run then does:
// the cameras it plans are the ones updated, the others end the same way in both.
TEST_F(CliRolloutTest, ADryRunSendsNothingAndPlansWhatTheUpdateDoes) {
    const std::string package = Package(4000);
    const auto General = [](const std::string& product, const std::string& build) {
        return [=](simcam::Config& c) {
            c.Groups = {
                {"General", {{"Brand", "SimCam"}, {"ProdNbr", product}, {"ProdBuild", build}}}};
        };
    };
    AddCamera(General("SC-100", "1.0.6"));  // planned
    AddCamera(General("SC-100", "2.0.0"));  // current
    AddCamera(General("SC-200", "1.0.6"));  // another product
    AddCamera([](simcam::Config& c) { c.Groups = {{"General", {{"Brand", "SimCam"}}}}; });
    const std::vector<std::string> rules = {
        "--skip-current", "--expect-version", "2.0.0", "--product", "SC-100", "--canary", "1"};
    struct Expected {
        const char* Outcome;
        const char* Reason;
        const char* Message;
    };
    const Expected expected[] = {
        {"planned", "would_update", "Would be updated"},
        {"current", "already_current", "Already at 2.0.0"},
        {"skipped", "other_product", "Product SC-200 is not for this package"},
        {"failure", "info_read_failed", nullptr},
    };
    const auto uploads = [&] {
        int sum = 0;
        for (const auto& camera : cameras_) sum += camera->GetStats().Uploads;
        return sum;
    };

    std::vector<std::string> args = rules;
    args.insert(args.end(), {"--dry-run", "--journal", (dir_.Path() / "dry.journal").string()});
    const Run json = Cli(Update(package, [&] {
        auto a = args;
        a.insert(a.end(), {"--format", "json"});
        return a;
    }()));
    EXPECT_EQ(1, json.Status) << json.Err;  // one camera could not be read
    const nlohmann::json records = Records(json);
    ASSERT_EQ(4u, records.size()) << json.Out;
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(expected[i].Outcome, records[i]["outcome"]) << i;
        EXPECT_EQ(expected[i].Reason, records[i]["reason"]) << i;
        if (expected[i].Message) {
            EXPECT_EQ(expected[i].Message, records[i]["message"]) << i;
        }
        EXPECT_EQ(0, records[i]["bytes"]) << i;
    }
    EXPECT_EQ("SC-100-1.0.6", records[0]["version"]);
    // The package by its file's name, for the camera that would get it alone.
    EXPECT_EQ(fs::path(package).filename().string(), records[0]["package"]);
    for (size_t i = 1; i < 4; ++i) EXPECT_TRUE(records[i]["package"].is_null()) << i;

    const Run csv = Cli(Update(package, [&] {
        auto a = args;
        a.insert(a.end(), {"--format", "csv"});
        return a;
    }()));
    EXPECT_EQ(1, csv.Status) << csv.Err;
    const auto rows = clitest::ParseCsv(csv.Out);
    ASSERT_EQ(5u, rows.size()) << csv.Out;
    const auto column = [&](const std::string& name) {
        return std::find(rows[0].begin(), rows[0].end(), name) - rows[0].begin();
    };
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(expected[i].Outcome, rows[i + 1].at(column("outcome"))) << i;
        EXPECT_EQ(expected[i].Reason, rows[i + 1].at(column("reason"))) << i;
    }
    EXPECT_EQ(0, uploads());
    EXPECT_FALSE(fs::exists(dir_.Path() / "dry.journal"));

    // Every camera read and planned: the dry run succeeds, also without the package.
    const Run readable =
        Cli({"update", "--product", "SC-100", "--dry-run", "--skip-current", "--expect-version",
             "2.0.0", Address(*cameras_[0]), Address(*cameras_[1]), Address(*cameras_[2])});
    EXPECT_EQ(0, readable.Status) << readable.Err;
    EXPECT_NE(std::string::npos,
              readable.Out.find("1 would be updated, 1 already current, 1 not for this product"))
        << readable.Out;
    EXPECT_NE(std::string::npos, readable.Out.find("1 of 3 cameras would be updated"))
        << readable.Out;
    EXPECT_EQ(0, uploads());

    const std::string journal = (dir_.Path() / "real.journal").string();
    args = rules;
    args.insert(args.end(), {"--journal", journal, "--format", "json"});
    const Run real = Cli(Update(package, args));
    const nlohmann::json done = Records(real);
    ASSERT_EQ(4u, done.size()) << real.Out << real.Err;
    for (size_t i = 0; i < 4; ++i) {
        const bool planned = records[i]["outcome"] == "planned";
        const std::string outcome = records[i]["outcome"];
        EXPECT_EQ(planned ? "success" : outcome, done[i]["outcome"]) << i;
        if (!planned) {
            EXPECT_EQ(records[i]["message"], done[i]["message"]) << i;
        }
        EXPECT_EQ(planned ? 1 : 0, cameras_[i]->GetStats().Uploads) << i;
    }

    // Resumed, the dry run leaves out what the journal shows done, and only reads the journal.
    std::ifstream before(journal);
    const std::string written{std::istreambuf_iterator<char>(before), {}};
    args = rules;
    args.insert(args.end(), {"--dry-run", "--resume", journal, "--format", "json"});
    const Run resumed = Cli(Update(package, args));
    const nlohmann::json again = Records(resumed);
    ASSERT_EQ(4u, again.size()) << resumed.Out << resumed.Err;
    const char* const outcomes[] = {"success", "current", "skipped", "failure"};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(outcomes[i], again[i]["outcome"]) << i;
        EXPECT_EQ(i < 2, again[i]["reason"] == "done_earlier") << i;
        EXPECT_EQ(i == 0 ? 1 : 0, cameras_[i]->GetStats().Uploads) << i;
    }
    std::ifstream after(journal);
    EXPECT_EQ(written, std::string(std::istreambuf_iterator<char>(after), {}));
}

// A dry run is refused as the update is, with the same words, before any camera is asked.
TEST_F(CliRolloutTest, ADryRunIsRefusedAsTheUpdateIs) {
    const std::string empty = dir_.Write("empty.pck", "");
    const std::string package = Package(4000);
    AddCamera();
    const std::vector<std::vector<std::string>> refused = {
        Update(package, {"--skip-current"}),
        Update(package, {"--expect-version", "2.0.0"}),
        Update(package, {"--max-failures", "0"}),
        Update(empty, {}),
    };
    for (std::vector<std::string> args : refused) {
        const Run real = Cli(args);
        args.push_back("--dry-run");
        const Run dry = Cli(args);
        EXPECT_EQ(2, real.Status) << real.Err;
        EXPECT_EQ(2, dry.Status) << dry.Err;
        EXPECT_FALSE(dry.Err.empty());
        EXPECT_EQ(real.Err, dry.Err);
    }
    EXPECT_EQ(0, cameras_[0]->GetStats().Connections);
}

TEST_F(CliRolloutTest, OneCameraUnderThreeNamesGetsOneUpload) {
    const std::string noLocalhost = testsupport::LocalhostSkipReason();
    if (!noLocalhost.empty()) GTEST_SKIP() << noLocalhost;
    const std::string package = Package(4000);
    simcam::SimCamera& camera = AddCamera();
    const std::string port = std::to_string(camera.HttpPort());
    const Run run = Cli({"update", "--package", package, "--format", "json", "localhost:" + port,
                         "127.0.0.1:" + port, "LOCALHOST:" + port});
    EXPECT_EQ(1, run.Status) << run.Err;
    EXPECT_EQ(1, camera.GetStats().Uploads);
    const json records = Records(run);
    ASSERT_EQ(3u, records.size());
    EXPECT_EQ("success", records[0]["outcome"]);
    for (size_t i = 1; i < 3; ++i) {
        EXPECT_EQ("skipped", records[i]["outcome"]);
        EXPECT_EQ("Same camera as localhost:" + port, records[i]["message"]);
    }
}

// Cameras that restart quickly after an upgrade on a thin link: an upload takes a while.
void Thin(simcam::Config& c) {
    c.Restart = simcam::RestartMode::NewVersion;
    c.RestartMs = 300;
    c.UploadRate = 64 * 1024;
}

// Bytes a stopped or killed run left in the kernel still reach the cameras: the resumed run
// meets cameras that have them all, as a real camera would by then (the simulated one reports
// its finish script whatever it got).
void AwaitBytesInFlight(const std::vector<std::unique_ptr<simcam::SimCamera>>& cameras) {
    for (const auto& camera : cameras) {
        EXPECT_TRUE(camera->WaitFor(
            [](const simcam::Stats& s) { return s.UploadsChecked == s.Uploads; }, 30000));
    }
}

// No camera was given its package twice: one upload came whole, and none began after it.
void ExpectEachCameraOnce(const std::vector<std::unique_ptr<simcam::SimCamera>>& cameras,
                          const std::string& what) {
    for (const auto& camera : cameras) {
        const simcam::Stats stats = camera->GetStats();
        EXPECT_EQ(1, stats.UploadsComplete) << what << " camera " << camera->HttpPort();
        EXPECT_TRUE(stats.UploadValid)
            << what << " camera " << camera->HttpPort() << ": an upload began after the whole one";
    }
}

// Killed with -9 mid-run, then the same command with --resume: every camera ends updated, none
// received the whole package twice, a torn last journal line is no obstacle. The run is slowed
// by its own --limit-rate, not by the cameras: bytes a camera has not read yet sit in the
// kernel's buffers and still reach it after the kill, so a slow camera may get its whole
// package from a sender that never saw its answer, which no journal can know.
TEST_F(CliRolloutTest, AKilledRunResumesWithoutSendingAnyPackageTwice) {
    const std::string package = Package(48 * 1024);
    // Verified: a camera whose upload the kill cut short proves by its version that it lacks
    // the package.
    for (int i = 0; i < 12; ++i) {
        AddCamera([](simcam::Config& c) {
            c.Restart = simcam::RestartMode::NewVersion;
            c.RestartMs = 300;
        });
    }
    const std::string journal = dir_.File("rollout.journal");
    // About 0.6 s an upload, 3 at once.
    std::vector<std::string> args =
        Update(package, {"--jobs", "3", "--limit-rate", "256kB/s", "--verify", "--verify-timeout",
                         "3", "--verify-interval", "0.2", "--format", "json"});
    std::vector<std::string> first = args;
    first.insert(first.begin() + 3, {"--journal", journal});
    {
        Child child(Args(first), Environment());
        ASSERT_TRUE(child.Started());
        const auto until = Steady::now() + std::chrono::seconds(30);
        for (;;) {
            int outcomes = 0;
            for (const json& e : JournalLines(journal))
                outcomes += e.value("event", "") == "outcome";
            if (outcomes >= 4 || Steady::now() > until) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        child.Signal(SIGKILL);
        EXPECT_EQ(128 + SIGKILL, child.Wait(5000));
    }
    AwaitBytesInFlight(cameras_);
    int done = 0;
    for (const auto& camera : cameras_) done += camera->GetStats().UploadsComplete;
    EXPECT_LT(done, 12) << "not killed mid-run";
    std::ofstream(journal, std::ios::app) << R"({"time":"2026-01-01T00:00:00.000Z","event":"outc)";

    std::vector<std::string> again = args;
    again.insert(again.begin() + 3, {"--resume", journal});
    const auto start = Steady::now();
    const Run resumed = Cli(again);
    const double seconds = std::chrono::duration<double>(Steady::now() - start).count();
    EXPECT_EQ(0, resumed.Status) << resumed.Err;
    for (const json& r : Records(resumed)) EXPECT_EQ("success", r["outcome"]) << r.dump();
    for (const auto& camera : cameras_) {
        EXPECT_EQ(1, camera->GetStats().UploadsComplete) << Address(*camera);
    }
    const auto size = fs::file_size(journal);
    std::printf("resumed run: %.2f s for %d cameras left; journal %ju bytes, %ju per camera\n",
                seconds, 12 - done, static_cast<uintmax_t>(size),
                static_cast<uintmax_t>(size / 12));

    const Run report = Cli({"report", "--format", "json", journal});
    EXPECT_EQ(0, report.Status) << report.Err;
    EXPECT_EQ(12u, Records(report).size());
}

// Killed with -9 at random moments of a rollout with verification, each run resumed until it is
// done: every camera updated, none given its package twice, whether the kill came before, during
// or after an upload, or while a camera restarted. TW_KILL_ROUNDS sets how many moments (a few
// by default), TW_KILL_SEED the random sequence.
TEST_F(CliRolloutTest, RandomKillsThenResumesGiveNoCameraItsPackageTwice) {
    const char* roundsText = std::getenv("TW_KILL_ROUNDS");
    const char* seedText = std::getenv("TW_KILL_SEED");
    const int rounds = roundsText != nullptr ? std::atoi(roundsText) : 5;
    const unsigned seed =
        seedText != nullptr ? static_cast<unsigned>(std::atol(seedText)) : 20261217u;
    std::printf("kill rounds %d, seed %u\n", rounds, seed);
    std::mt19937 random(seed);
    const std::string package = Package(16 * 1024);  // 0.25 s a camera at its rate
    int resumes = 0;
    int maxUploads = 0;
    int cut = 0;  // cameras with an upload cut short by a kill
    int begun = 0;
    int complete = 0;
    int earliest = 1 << 30;
    int latest = 0;
    int finished = 0;  // first runs that ended before their kill
    for (int round = 0; round < rounds; ++round) {
        cameras_.clear();
        for (int i = 0; i < 12; ++i) AddCamera([](simcam::Config& c) { Thin(c); });
        const std::string journal = dir_.File("kill-" + std::to_string(round) + ".journal");
        const std::vector<std::string> common = {
            "--journal", journal,  "--verify", "--verify-timeout", "3",   "--verify-interval",
            "0.2",       "--jobs", "4",        "--format",         "json"};
        const int killAtMs = std::uniform_int_distribution<int>(0, 2500)(random);
        {
            Child child(Args(Update(package, common)), Environment());
            ASSERT_TRUE(child.Started());
            int status = child.Wait(killAtMs);
            earliest = std::min(earliest, killAtMs);
            latest = std::max(latest, killAtMs);
            if (status < 0) {
                child.Signal(SIGKILL);
                // The run may end by itself just before the signal lands.
                status = child.Wait(5000);
                EXPECT_TRUE(status == 128 + SIGKILL || status == 0) << status;
            }
            finished += status == 0;
        }
        AwaitBytesInFlight(cameras_);
        // Killed before its journal was made: the same command again.
        std::vector<std::string> again = Update(package, common);
        if (fs::exists(journal)) again.insert(again.begin() + 3, {"--resume", journal});
        Run resumed{};
        for (int tries = 0; tries < 3; ++tries) {
            resumed = Cli(again);
            ++resumes;
            if (resumed.Status == 0) break;
        }
        EXPECT_EQ(0, resumed.Status) << "kill at " << killAtMs << " ms\n" << resumed.Err;
        for (const json& r : Records(resumed)) {
            EXPECT_EQ("success", r["outcome"]) << "kill at " << killAtMs << " ms: " << r.dump();
        }
        ExpectEachCameraOnce(cameras_, "kill at " + std::to_string(killAtMs) + " ms");
        for (const auto& camera : cameras_) {
            const simcam::Stats stats = camera->GetStats();
            maxUploads = std::max(maxUploads, stats.UploadsBegun);
            cut += stats.UploadsBegun > stats.UploadsComplete;
            begun += stats.UploadsBegun;
            complete += stats.UploadsComplete;
        }
    }
    std::printf(
        "%d kills (%d-%d ms in; %d runs done before theirs) of 12 cameras, %d resumed "
        "runs; uploads begun %d, complete %d; at most %d begun on a camera, %d cameras "
        "with an upload cut short and sent again\n",
        rounds, earliest, latest, finished, resumes, begun, complete, maxUploads, cut);
}

// One Ctrl-C in the last second of an upload, then --resume: the camera that got its package
// whole from the stopped run is followed, not sent it again.
TEST_F(CliRolloutTest, ACtrlCNearTheEndOfAnUploadThenResumeSendsNothingTwice) {
    const std::string package = Package(128 * 1024);  // 2 s at the camera's rate
    for (int i = 0; i < 2; ++i) AddCamera([](simcam::Config& c) { Thin(c); });
    const std::string journal = dir_.File("stopped.journal");
    const std::vector<std::string> common = {
        "--journal", journal,  "--verify", "--verify-timeout", "5",   "--verify-interval",
        "0.2",       "--jobs", "2",        "--format",         "json"};
    {
        Child child(Args(Update(package, common)), Environment());
        ASSERT_TRUE(child.Started());
        ASSERT_TRUE(
            cameras_[0]->WaitFor([](const simcam::Stats& s) { return s.UploadsBegun > 0; }, 20000));
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        child.Signal(SIGINT);
        EXPECT_EQ(130, child.Wait(20000)) << child.Error();
        // Each camera stopped mid-way has its first byte on record.
        for (const json& r : Records(Run{0, child.Output(), child.Error()})) {
            if (r["outcome"] != "interrupted") continue;
            int began = 0;
            for (const json& e : JournalLines(journal)) {
                began += e.value("event", "") == "began" && e.value("port", 0) == r["port"];
            }
            EXPECT_EQ(1, began) << r.dump();
        }
    }
    AwaitBytesInFlight(cameras_);
    std::vector<std::string> again = Update(package, common);
    again.insert(again.begin() + 3, {"--resume", journal});
    const Run resumed = Cli(again);
    EXPECT_EQ(0, resumed.Status) << resumed.Err;
    for (const json& r : Records(resumed)) EXPECT_EQ("success", r["outcome"]) << r.dump();
    ExpectEachCameraOnce(cameras_, "after Ctrl-C");
}

// One journal, one run, one package: another package, a second run at once, and a file that is
// not a journal (or not a plain file) are refused with the file named, and left as they are.
TEST_F(CliRolloutTest, AJournalServesOneRunOfOnePackage) {
    const std::string packageA = Package(4000);
    const std::string packageB = Package(5000);
    AddCamera();
    const std::string journal = dir_.File("one.journal");
    const Run first = Cli(Update(packageA, {"--journal", journal, "--format", "json"}));
    ASSERT_EQ(0, first.Status) << first.Err;
    struct stat info {};
    ASSERT_EQ(0, stat(journal.c_str(), &info));
    EXPECT_EQ(0600u, info.st_mode & 0777);
    const std::vector<json> lines = JournalLines(journal);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ("package-4000.pck", lines[0]["package"]);
    EXPECT_EQ(4000, lines[0]["size"]);
    const std::string shortA = lines[0]["sha256"].get<std::string>().substr(0, 12);

    const Run other = Cli(Update(packageB, {"--resume", journal}));
    EXPECT_EQ(2, other.Status);
    EXPECT_NE(std::string::npos, other.Err.find("is for the package package-4000.pck (sha256 " +
                                                shortA + "), not package-5000.pck (sha256 "))
        << other.Err;
    EXPECT_EQ(1, cameras_[0]->GetStats().UploadsBegun);

    // A second run while the first one holds the journal.
    // It installs for 6 s (15 polls 400 ms apart) after its upload, holding the journal.
    AddCamera([](simcam::Config& c) {
        c.FinishScript.assign(15, "1");
        c.FinishScript.push_back("0");
    });
    Child running(
        Args({"update", "--package", packageA, "--journal", journal, Address(*cameras_[1])}),
        Environment());
    ASSERT_TRUE(running.Started());
    ASSERT_TRUE(cameras_[1]->WaitFor(
        [](const simcam::Stats& s) { return s.UploadsComplete > 0 && s.FinishQueries > 0; },
        20000));
    const Run second =
        Cli({"update", "--package", packageA, "--journal", journal, Address(*cameras_[0])});
    EXPECT_EQ(4, second.Status);
    EXPECT_NE(std::string::npos,
              second.Err.find("the journal " + journal + " is in use by another run (process " +
                              std::to_string(running.Pid()) + ")"))
        << second.Err;
    EXPECT_EQ(0, running.Wait(30000)) << running.Error();

    const std::string fifo = dir_.File("fifo");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    const std::string link = dir_.File("link.journal");
    fs::create_symlink(journal, link);
    const std::string junk = dir_.Write("junk.journal", std::string("\x89PNG\r\n\x1a\n\0\0\n", 11));
    const std::string folder = dir_.File("folder");
    fs::create_directory(folder);
    const auto journalSize = fs::file_size(journal);
    const struct {
        std::string Path;
        std::string Says;
    } rows[] = {
        {link, "it is a symbolic link, which is not followed"},
        {junk, "is not a journal"},
        {folder, "Is a directory"},
        {fifo, "not a regular file"},
    };
    for (const auto& row : rows) {
        const Run run = Cli(Update(packageA, {"--journal", row.Path}));
        EXPECT_EQ(4, run.Status) << row.Path;
        EXPECT_NE(std::string::npos, run.Err.find(row.Path)) << run.Err;
        EXPECT_NE(std::string::npos, run.Err.find(row.Says)) << run.Err;
    }
    EXPECT_EQ(journalSize, fs::file_size(journal));
    EXPECT_EQ(11u, fs::file_size(junk));
    const Run report = Cli({"report", junk});
    EXPECT_EQ(2, report.Status);
    EXPECT_NE(std::string::npos, report.Err.find("the file " + junk + " is not a journal"))
        << report.Err;
    EXPECT_EQ(1, cameras_[0]->GetStats().UploadsBegun);
}

TEST_F(CliRolloutTest, ReportPrintsEachCamerasLastState) {
    const std::string journal = dir_.Write(
        "old.journal",
        R"({"time":"2026-01-01T00:00:00.000Z","event":"started","host":"10.0.0.1","port":80,"attempt":1}
{"time":"2026-01-01T00:00:01.000Z","event":"outcome","host":"10.0.0.1","port":80,"attempt":1,"outcome":"success","message":"Server result update success!","product":"SC-100","build":"2.0"}
{"time":"2026-01-01T00:00:00.000Z","event":"started","host":"cam-b","port":8080,"attempt":2}
{"time":"2026-01-01T00:00:02.000Z","event":"sent","host":"cam-b","port":8080,"attempt":2}
{"time":"2026-01-01T00:00:00.000Z","event":"started","host":"10.0.0.3","port":80,"attempt":1}
{"time":"2026-01-01T00:00:00.000Z","event":"outcome","host":"10.0.0.3","port":80,"attempt":1,"outcome":"failure","message":"Connect Camera Fail!"}
{"time":"2026-01-01T00:00:03.000Z","event":"outcome","host":"cam-b","port":8080,"attempt":2,"outc)");
    const Run run = Cli({"report", "--format", "json", journal});
    EXPECT_EQ(1, run.Status) << run.Err;
    const json records = Records(run);
    ASSERT_EQ(3u, records.size());
    EXPECT_EQ("success", records[0]["outcome"]);
    EXPECT_EQ("SC-100", records[0]["product"]);
    EXPECT_EQ("cam-b", records[1]["host"]);
    EXPECT_EQ("interrupted", records[1]["outcome"]);
    EXPECT_EQ(2, records[1]["attempts"]);
    EXPECT_EQ("failure", records[2]["outcome"]);
    EXPECT_EQ("Connect Camera Fail!", records[2]["message"]);

    const Run text = Cli({"report", journal});
    EXPECT_NE(std::string::npos, text.Out.find("1 updated, 1 failed, 1 interrupted\n")) << text.Out;
    EXPECT_EQ(2, Cli({"report", dir_.File("missing.journal")}).Status);
}

}  // namespace

namespace {

// Each camera's "wave:reason" in a JSON report.
std::string WaveWords(const nlohmann::json& records) {
    std::string words;
    for (const auto& r : records) {
        const auto text = [&](const char* key) {
            return r.contains(key) && r[key].is_string() ? r[key].get<std::string>() : "-";
        };
        words += (words.empty() ? "" : " ") + text("wave") + ":" + text("reason");
    }
    return words;
}

}  // namespace

// The first wave alone, then the run pauses (status 5) with the rest left for --resume, which
// sends the first wave nothing again and does not pause a second time.
TEST_F(CliRolloutTest, PauseAfterTheFirstWaveThenResumeTheRest) {
    const std::string package = Package(4000);
    const struct {
        std::vector<std::string> First;  // what goes first
        const char* Paused;              // wave:reason of each camera
        const char* Resumed;
    } rows[] = {
        {{"--waves", "1,50%"}, "1:ok 2:paused 3:paused 3:paused", "1:done_earlier 2:ok 3:ok 3:ok"},
        {{"--canary", "1"}, "-:ok -:paused -:paused -:paused", "-:done_earlier -:ok -:ok -:ok"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Paused);
        cameras_.clear();
        for (int i = 0; i < 4; ++i) AddCamera();
        const std::string journal = (dir_.Path() / ("paused-" + row.First[0])).string();
        std::vector<std::string> plan = row.First;
        plan.insert(plan.end(), {"--pause-after-canary", "--format", "json"});

        std::vector<std::string> first = plan;
        first.insert(first.end(), {"--journal", journal});
        const Run paused = Cli(Update(package, first));
        EXPECT_EQ(5, paused.Status) << paused.Err;
        const json records = Records(paused);
        EXPECT_EQ(row.Paused, WaveWords(records)) << paused.Out;
        if (records.size() == 4) {
            EXPECT_EQ("Not started: paused after the first wave", records[1]["message"]);
        }
        // Read for their product before the first upload (one package), sent nothing.
        for (size_t i = 1; i < cameras_.size(); ++i) {
            EXPECT_EQ(0, cameras_[i]->GetStats().Uploads) << i;
        }

        std::vector<std::string> again = plan;
        again.insert(again.end(), {"--resume", journal});
        const Run resumed = Cli(Update(package, again));
        EXPECT_EQ(0, resumed.Status) << resumed.Err;
        EXPECT_EQ(row.Resumed, WaveWords(Records(resumed))) << resumed.Out;
        for (size_t i = 0; i < cameras_.size(); ++i) {
            EXPECT_EQ(1, cameras_[i]->GetStats().Uploads) << i;
        }
    }
}

// Three products: the first wave is the first camera of each; --waves 4 counts them, so one
// more camera makes wave 2, and its failure leaves wave 3 without an upload.
TEST_F(CliRolloutTest, CanaryPerProductThenWavesStopAtAFailedWave) {
    const std::string package = Package(4000);
    const char* const products[] = {"SC-100", "SC-100", "SC-100", "SC-200", "SC-200", "SC-300"};
    for (size_t i = 0; i < std::size(products); ++i) {
        AddCamera([&](simcam::Config& c) {
            c.Groups = {
                {"General", {{"Brand", "SimCam"}, {"ProdNbr", products[i]}, {"ProdBuild", "1.0"}}}};
            if (i == 1) c.RequiresVersion = ">= 9.0";
        });
    }
    const Run run = Cli(Update(package, {"--canary-per-product", "--waves", "4", "--any-product",
                                         "--jobs", "3", "--format", "json"}));
    EXPECT_EQ(1, run.Status) << run.Err;
    const json records = Records(run);
    ASSERT_EQ(6u, records.size()) << run.Out;
    const std::string failed = records[1].value("reason", std::string());
    EXPECT_EQ("1:ok 2:" + failed + " 3:wave_failed 1:ok 3:wave_failed 1:ok", WaveWords(records));
    EXPECT_EQ("failure", records[1]["outcome"]);
    EXPECT_EQ("Not started: wave 2 failed", records[2]["message"]);
    for (size_t i : {size_t{2}, size_t{4}}) EXPECT_EQ(0, cameras_[i]->GetStats().Uploads) << i;
}
