// The update job without the window: against a camera that keeps its connections open, and
// through a real keep-alive proxy (squid) in front of the camera.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "camera/HttpCGI.h"
#include "net/Stop.h"
#include "support/FakePeer.h"
#include "support/SquidProxy.h"
#include "support/TempDir.h"
#include "tools/simcam/SimCamera.h"
#include "workers/UpdateJob.h"

namespace {

using Steady = std::chrono::steady_clock;

class CountingSink : public update::Sink {
  public:
    void Progress(int32_t progress) override { last = progress; }
    int32_t last = -1;
};

class UpdateJobTest : public ::testing::Test {
  protected:
    void SetUp() override {
        unsetenv("http_proxy");
        unsetenv("HTTP_PROXY");
        std::string bytes(300000, '\0');
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 253);
        package_ = dir_.Write("package.pck", bytes);
    }
    void TearDown() override { unsetenv("http_proxy"); }
    simcam::Config CameraConfig() const {
        simcam::Config config;
        config.HttpPort = 0;
        config.DiscoveryEnabled = false;
        config.MakerUser = "maker";
        config.MakerPassword = "job-secret";
        config.FinishScript = {"1", "0"};
        return config;
    }
    // Runs a job against the camera; returns its result and how long it took.
    update::Result Run(const simcam::SimCamera& camera, double& seconds) {
        return Run(camera.HttpPort(), seconds);
    }
    update::Result Run(uint16_t port, double& seconds, THttpCGI* given = nullptr) {
        THttpCGI own;
        THttpCGI& cgi = given != nullptr ? *given : own;
        std::string target = "127.0.0.1:" + std::to_string(port);
        cgi.SetTarget(target.data());
        std::strcpy(cgi.UserName, "maker");
        std::strcpy(cgi.Password, "job-secret");
        CountingSink sink;
        update::Job job(cgi, StopToken(), sink);
        const auto start = Steady::now();
        const update::Result result = job.Run(package_);
        seconds = std::chrono::duration<double>(Steady::now() - start).count();
        return result;
    }
    std::string PackageSha256() const {
        std::ifstream in(package_, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        return QCryptographicHash::hash(
                   QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())),
                   QCryptographicHash::Sha256)
            .toHex()
            .toStdString();
    }

    testsupport::TempDir dir_{"tarnwick-job"};
    std::string package_;
};

// The upload's answer and every poll are complete at their Content-Length: no wait for the
// camera to close (5 s after the upload, 8 s and a failure for each poll before).
TEST_F(UpdateJobTest, CameraKeepingConnectionsOpenPollsWithoutDelays) {
    simcam::Config config = CameraConfig();
    config.Http = simcam::HttpMode::KeepOpen;
    config.UploadCloseAfterAnswer = false;
    simcam::SimCamera camera(config);
    ASSERT_TRUE(camera.Start());
    double seconds = 0;
    const update::Result result = Run(camera, seconds);
    EXPECT_TRUE(result.Success) << result.Message;
    EXPECT_STREQ(update::kUpgradeSuccess, result.Message);
    EXPECT_EQ(2, camera.GetStats().FinishQueries);
    EXPECT_LT(seconds, 3.0);  // one 400 ms pause between the two polls
}

TEST_F(UpdateJobTest, WholeUpdateThroughAKeepAliveProxy) {
    testsupport::SquidProxy proxy;
    if (!proxy.Running()) GTEST_SKIP() << "squid: " << proxy.Problem();
    // The simulated camera serves one request per connection: closing the upload's connection
    // keeps squid from sending the first poll on it.
    simcam::Config config = CameraConfig();
    config.UploadCloseAfterAnswer = true;
    simcam::SimCamera camera(config);
    ASSERT_TRUE(camera.Start());
    setenv("http_proxy", proxy.Url().c_str(), 1);
    double seconds = 0;
    const update::Result result = Run(camera, seconds);
    EXPECT_TRUE(result.Success) << result.Message;
    const simcam::Stats stats = camera.GetStats();
    EXPECT_TRUE(stats.UploadValid) << stats.UploadError;
    EXPECT_EQ(300000u, stats.UploadSize);
    EXPECT_EQ(PackageSha256(), stats.UploadSha256);
    EXPECT_EQ(2, stats.FinishQueries);
    EXPECT_NE(std::string::npos, proxy.AccessLog().find("firmwareupgrade.cgi"))
        << proxy.AccessLog();
    EXPECT_LT(seconds, 3.0) << proxy.AccessLog();
}

// The result carries the status of the last answer the job had; the client it was given keeps
// its own state (the job polls through a client of its own).
TEST_F(UpdateJobTest, ResultCarriesTheLastStatusAndLeavesTheGivenClientAlone) {
    const struct {
        const char* name;
        simcam::UploadMode upload;
        bool listening;
        const char* message;
        int status;
    } cases[] = {
        {"success", simcam::UploadMode::Normal, true, update::kUpgradeSuccess, 200},
        {"wrong credentials", simcam::UploadMode::Unauthorized, true, update::kAnswerError, 401},
        {"nothing listens", simcam::UploadMode::Normal, false, update::kConnectFail, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        simcam::Config config = CameraConfig();
        config.Upload = c.upload;
        config.UploadCloseAfterAnswer = true;
        simcam::SimCamera camera(config);
        ASSERT_TRUE(camera.Start());
        const uint16_t port = c.listening ? camera.HttpPort() : testsupport::FreePort();
        THttpCGI given;
        double seconds = 0;
        const update::Result result = Run(port, seconds, &given);
        EXPECT_STREQ(c.message, result.Message);
        EXPECT_EQ(c.status, result.HttpStatus);
        EXPECT_EQ(0, given.LastResult);
        EXPECT_EQ(0, given.ParamCount);
    }
}

// A package whose bytes are not those of the hash the job was given (the file changed after it
// was checked) is abandoned before its last block leaves: the camera never has it whole.
TEST_F(UpdateJobTest, BytesThatDoNotHaveTheExpectedHashNeverArriveWhole) {
    const std::string right = PackageSha256();
    std::string wrong = right;
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    const struct {
        const char* name;
        std::string sha256;
        fleet::Reason reason;
        int complete;
    } cases[] = {
        {"its hash", right, fleet::Reason::Ok, 1},
        {"another hash", wrong, fleet::Reason::PackageChanged, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        simcam::Config config = CameraConfig();
        config.UploadCloseAfterAnswer = true;
        simcam::SimCamera camera(config);
        ASSERT_TRUE(camera.Start());
        THttpCGI cgi;
        std::string target = "127.0.0.1:" + std::to_string(camera.HttpPort());
        cgi.SetTarget(target.data());
        std::strcpy(cgi.UserName, "maker");
        std::strcpy(cgi.Password, "job-secret");
        CountingSink sink;
        update::Job job(cgi, StopToken(), sink);
        job.SetExpectedSha256(c.sha256);
        const update::Result result = job.Run(package_);
        EXPECT_EQ(c.reason, result.Reason) << result.Message;
        EXPECT_FALSE(result.Delivered && c.complete == 0);
        EXPECT_EQ(c.complete, camera.GetStats().UploadsComplete);
        EXPECT_EQ(c.complete, static_cast<int>(camera.GetStats().PackageHashes.size()));
    }
}

// What the result says of the package's way (Began, Delivered) on each path, and a job told to
// follow an unanswered delivered upload going on to the polling.
TEST_F(UpdateJobTest, BeganAndDeliveredOnEachPathAndFollowingAnUnansweredUpload) {
    class Sink : public update::Sink {
      public:
        void Progress(int32_t) override {}
        void Sent(uint64_t, uint64_t) override {
            if (stopOnSent != nullptr) stopOnSent->RequestStop();
        }
        bool Beginning() override {
            ++beginnings;
            return begin;
        }
        void Delivered() override { ++deliveries; }

        StopSource* stopOnSent = nullptr;
        bool begin = true;
        int beginnings = 0;
        int deliveries = 0;
    };
    const struct {
        const char* name;
        simcam::UploadMode upload;
        uint64_t rate;
        bool listening, begin, stop, follow;
        const char* message;
        bool began, delivered;
    } cases[] = {
        {"connect failed", simcam::UploadMode::Normal, 0, false, true, false, false,
         update::kConnectFail, false, false},
        {"beginning refused", simcam::UploadMode::Normal, 0, true, false, false, false,
         update::kSendFail, false, false},
        {"stopped mid-body", simcam::UploadMode::Normal, 100000, true, true, true, false,
         update::kSizeUnmatch, true, false},
        {"delivered, no answer", simcam::UploadMode::NoAnswer, 0, true, true, false, false,
         update::kAnswerTimeout, true, true},
        {"delivered, no answer, followed", simcam::UploadMode::NoAnswer, 0, true, true, false, true,
         update::kUpgradeSuccess, true, true},
        {"answered, read slowly", simcam::UploadMode::Normal, 150000, true, true, false, false,
         update::kUpgradeSuccess, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        simcam::Config config = CameraConfig();
        config.Upload = c.upload;
        config.UploadRate = c.rate;
        config.UploadCloseAfterAnswer = true;
        simcam::SimCamera camera(config);
        ASSERT_TRUE(camera.Start());
        const uint16_t port = c.listening ? camera.HttpPort() : testsupport::FreePort();
        if (!c.listening) camera.Stop();
        THttpCGI cgi;
        std::string target = "127.0.0.1:" + std::to_string(port);
        cgi.SetTarget(target.data());
        std::strcpy(cgi.UserName, "maker");
        std::strcpy(cgi.Password, "job-secret");
        StopSource stop;
        Sink sink;
        sink.begin = c.begin;
        sink.stopOnSent = c.stop ? &stop : nullptr;
        update::Job job(cgi, stop.Token(), sink);
        job.SetFollowUnanswered(c.follow);
        const update::Result result = job.Run(package_);
        EXPECT_STREQ(c.message, result.Message);
        EXPECT_EQ(c.began, result.Began);
        EXPECT_EQ(c.delivered, result.Delivered);
        EXPECT_EQ(c.listening ? 1 : 0, sink.beginnings);
        EXPECT_EQ(c.delivered ? 1 : 0, sink.deliveries);
        if (c.listening && !c.begin) {
            EXPECT_EQ(0, camera.GetStats().Uploads);
        }
    }
}

}  // namespace
