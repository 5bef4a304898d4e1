// One Ctrl-C ends tarnwick-cli update at once in every waiting state: a camera that stopped
// reading the package, one that never answers the upload, one that never accepts the
// connection, and the wait for a restarted camera to come back. Each such camera is reported
// interrupted and the exit status is 130. The waits' own limits are 27 s, 5 s, 5 s and the
// verify interval: ending within a few seconds proves the stop reached them.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/Child.h"
#include "support/FakePeer.h"
#include "support/FleetCamera.h"
#include "support/TempDir.h"
#include "tools/simcam/SimCamera.h"

namespace {

using testsupport::Child;
using testsupport::FakePeer;

// Far below every limit the waits have of their own.
constexpr auto kPrompt = std::chrono::milliseconds(2500);

class CliStopTest : public ::testing::Test {
  protected:
    Child::Options Environment() const {
        Child::Options options;
        options.Environment = {"XDG_CONFIG_HOME=" + dir_.Path().string(),
                               std::string("TARNWICK_DEFAULT_PASSWORD=") + kAdminPassword,
                               std::string("TARNWICK_MAKER_USER=") + kMakerUser,
                               std::string("TARNWICK_MAKER_PASSWORD=") + kMakerPassword};
        options.Unset = {"http_proxy", "HTTP_PROXY", "TARNWICK_DISCOVERY_TARGET"};
        return options;
    }

    std::unique_ptr<simcam::SimCamera> Camera(const std::function<void(simcam::Config&)>& change) {
        simcam::Config config = FleetCameraConfig();
        config.FinishScript = {"0"};
        change(config);
        auto camera = std::make_unique<simcam::SimCamera>(config);
        EXPECT_TRUE(camera->Start());
        return camera;
    }

    testsupport::TempDir dir_{"tarnwick-cli-stop"};
};

TEST_F(CliStopTest, OneInterruptEndsEveryWaitAtOnce) {
    // Sparse: far more than the socket buffers hold, nothing written to disk.
    const std::string big = dir_.Sparse("big.pck", off_t{256} << 20);
    const std::string small = dir_.Write("small.pck", std::string(1000, 'p'));

    using Silent = FakePeer::Silent;
    const struct {
        const char* Name;
        std::vector<std::string> Args;  // before the camera's address
        const char* Stage;              // the progress line that shows the wait has begun
        // The stalling camera: a silent peer, or else a simulated camera so changed.
        std::optional<Silent> Peer;
        std::function<void(simcam::Config&)> Change;
    } states[] = {
        {"camera stopped reading mid-upload",
         {"update", "--package", big},
         ": uploading",
         Silent::NeverAccept,
         {}},
        {"upload never answered",
         {"update", "--package", small},
         ": uploading",
         std::nullopt,
         [](simcam::Config& c) { c.Upload = simcam::UploadMode::NoAnswer; }},
        {"connection never accepted",
         {"update", "--package", small},
         ": connecting",
         Silent::FullBacklog,
         {}},
        {"waiting for the camera to come back",
         {"update", "--package", small, "--verify", "--verify-interval", "60"},
         ": verifying",
         std::nullopt,
         [](simcam::Config& c) { c.Restart = simcam::RestartMode::NeverBack; }},
    };
    for (const auto& state : states) {
        SCOPED_TRACE(state.Name);
        std::unique_ptr<FakePeer> peer;
        std::unique_ptr<simcam::SimCamera> camera;
        if (state.Peer) {
            peer = std::make_unique<FakePeer>(*state.Peer);
            EXPECT_TRUE(*state.Peer != Silent::FullBacklog || peer->Full());
        } else {
            camera = Camera(state.Change);
        }
        std::vector<std::string> args{TW_CLI_PROGRAM};
        args.insert(args.end(), state.Args.begin(), state.Args.end());
        args.insert(args.end(),
                    {"--format", "json",
                     "127.0.0.1:" + std::to_string(peer ? peer->Port() : camera->HttpPort())});
        Child cli(args, Environment());
        ASSERT_TRUE(cli.WaitForOutput(state.Stage, 10000, true)) << cli.Error();
        // Into the wait itself: the socket buffers full, the answer or the connection awaited,
        // the pause between version reads begun.
        usleep(500000);

        const auto start = std::chrono::steady_clock::now();
        cli.Signal(SIGINT);
        const int status = cli.Wait(30000);
        EXPECT_EQ(130, status) << cli.Error();
        EXPECT_LT(std::chrono::steady_clock::now() - start, kPrompt);
        if (status != 130) continue;
        const nlohmann::json records = nlohmann::json::parse(cli.Output());
        ASSERT_EQ(1u, records.size()) << cli.Output();
        EXPECT_EQ("interrupted", records[0]["outcome"]) << records.dump();
    }
}

int HourNow() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    return tm.tm_hour;
}

// "HH:00" of the hour that is offset hours after hour.
std::string Hour(int hour, int offset) {
    char text[8];
    std::snprintf(text, sizeof text, "%02d:00", (hour + offset) % 24);
    return text;
}

// Outside the hours (the local time of the child's TZ) the run tells why it waits, sends
// nothing, and one Ctrl-C ends the wait; a resumed run inside the hours does the camera.
TEST_F(CliStopTest, OutsideTheHoursOneInterruptEndsTheWaitAndAResumeGoesOn) {
    const std::string small = dir_.Write("small.pck", std::string(1000, 'p'));
    const std::string journal = (dir_.Path() / "night.journal").string();
    const std::unique_ptr<simcam::SimCamera> camera = Camera([](simcam::Config&) {});
    const std::string address = "127.0.0.1:" + std::to_string(camera->HttpPort());
    Child::Options environment = Environment();
    environment.Environment.push_back("TZ=UTC");

    // Closed now: it opens two hours on at the earliest.
    const int hour = HourNow();
    const std::string closed = Hour(hour, 2) + "-" + Hour(hour, 3);
    Child cli({TW_CLI_PROGRAM, "update", "--package", small, "--format", "json", "--window", closed,
               "--journal", journal, address},
              environment);
    const std::string told =
        "tarnwick-cli: Outside the hours " + closed + ": going on at " + Hour(hour, 2) + " (in ";
    ASSERT_TRUE(cli.WaitForOutput(told, 10000, true)) << cli.Error();
    usleep(300000);
    const auto start = std::chrono::steady_clock::now();
    cli.Signal(SIGINT);
    const int status = cli.Wait(30000);
    EXPECT_EQ(130, status) << cli.Error();
    EXPECT_LT(std::chrono::steady_clock::now() - start, kPrompt);
    ASSERT_EQ(130, status);
    const nlohmann::json records = nlohmann::json::parse(cli.Output());
    ASSERT_EQ(1u, records.size()) << cli.Output();
    EXPECT_EQ("interrupted", records[0]["outcome"]) << records.dump();
    EXPECT_EQ(0, camera->GetStats().Connections);

    const int later = HourNow();
    const std::string open = Hour(later, 0) + "-" + Hour(later, 2);
    Child resumed({TW_CLI_PROGRAM, "update", "--package", small, "--format", "json", "--window",
                   open, "--resume", journal, address},
                  environment);
    EXPECT_EQ(0, resumed.Wait(60000)) << resumed.Error();
    const nlohmann::json again = nlohmann::json::parse(resumed.Output());
    ASSERT_EQ(1u, again.size()) << resumed.Output();
    EXPECT_EQ("success", again[0]["outcome"]) << again.dump();
    EXPECT_EQ(1, camera->GetStats().UploadsComplete);

    // A dry run tells at once what would be done, whatever the hours.
    Child dry({TW_CLI_PROGRAM, "update", "--package", small, "--dry-run", "--window", closed,
               address},
              environment);
    EXPECT_EQ(0, dry.Wait(30000)) << dry.Error();
    EXPECT_EQ(std::string::npos, dry.Error().find("Outside the hours")) << dry.Error();
}

// Hours that do not read, or a zone without hours, are refused before any camera is asked.
TEST_F(CliStopTest, HoursThatDoNotReadAreRefused) {
    const std::string small = dir_.Write("small.pck", std::string(1000, 'p'));
    const std::unique_ptr<simcam::SimCamera> camera = Camera([](simcam::Config&) {});
    const std::string address = "127.0.0.1:" + std::to_string(camera->HttpPort());
    const struct {
        std::vector<std::string> Args;
        std::string Error;
    } cases[] = {
        {{"--window", "25:00-01:00"},
         "tarnwick-cli: --window takes times of day from 00:00 to 23:59: 25:00-01:00"},
        {{"--window", "22:00"}, "--window takes hours as HH:MM-HH:MM"},
        {{"--window", "22:00-22:00"}, "--window needs an end other than its start"},
        {{"--window", "22:00-05:00", "--window-tz", "Atlantis/Capital"},
         "--window-tz takes a time zone name such as Europe/Berlin; unknown zone: "
         "Atlantis/Capital"},
        {{"--window-tz", "Europe/Berlin"}, "--window-tz needs --window"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Error);
        std::vector<std::string> args{TW_CLI_PROGRAM, "update", "--package", small};
        args.insert(args.end(), c.Args.begin(), c.Args.end());
        args.push_back(address);
        Child cli(args, Environment());
        EXPECT_EQ(2, cli.Wait(30000)) << cli.Error();
        EXPECT_NE(std::string::npos, cli.Error().find(c.Error)) << cli.Error();
    }
    EXPECT_EQ(0, camera->GetStats().Connections);
}

}  // namespace
