// tarnwick-cli against cameras known by names that a name server of the test's own answers once
// and then never again (root only: private namespaces): each name is looked up once per run,
// whatever the number of requests, the requests and TLS still name the camera as written, and
// one Ctrl-C during a lookup that hangs ends the run at once.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/Child.h"
#include "support/FleetCamera.h"
#include "support/FleetCli.h"
#include "support/PrivateDns.h"
#include "support/TempDir.h"
#include "support/TestCert.h"
#include "tools/simcam/SimCamera.h"

namespace {

using nlohmann::json;
using testsupport::Child;
using Clock = std::chrono::steady_clock;

using testsupport::CliRun;

CliRun Cli(std::vector<std::string> args, const testsupport::TempDir& dir) {
    return testsupport::RunCliWithFleetAccounts(TW_CLI_PROGRAM, std::move(args), dir.File("config"),
                                                dir.File("state"));
}

// The one record of a run's JSON report.
json Record(const CliRun& run) {
    const json doc = json::parse(run.Out, nullptr, false);
    EXPECT_TRUE(doc.is_array() && doc.size() == 1) << run.Out << run.Err;
    return doc.is_array() && doc.size() == 1 ? doc[0] : json::object();
}

size_t HeadsWith(const simcam::SimCamera& camera, const std::string& line) {
    size_t count = 0;
    for (const std::string& head : camera.GetStats().Heads)
        count += head.find("\r\n" + line + "\r\n") != std::string::npos;
    return count;
}

TEST(CliResolve, EachNameIsLookedUpOncePerRunAndAStopEndsAHungLookup) {
    testsupport::TempDir dir("tarnwick-cli-resolve");
    ASSERT_TRUE(dir.Valid());
    const testsupport::TestCert ca =
        testsupport::MakeTestCert(dir.Path(), "ca", "Site CA", {}, nullptr, true);
    // For the name alone: trusted only when the name, not the address, is checked.
    const testsupport::TestCert cert =
        testsupport::MakeTestCert(dir.Path(), "camera", "camera", {"DNS:tls.tarnwick.test"}, &ca);
    const std::string package = dir.Write("package.pck", std::string(5000, 'p'));
    std::string skip;
    std::thread([&] {
        testsupport::OnceAnsweringDns dns(
            testsupport::OnceAnsweringDns::Table{{"info.tarnwick.test", "127.0.0.1"},
                                                 {"update.tarnwick.test", "127.0.0.1"},
                                                 {"tls.tarnwick.test", "127.0.0.1"}});
        if (!dns.Error().empty()) {
            skip = dns.Error();
            return;
        }
        simcam::Config plainConfig = FleetCameraConfig();
        plainConfig.FinishScript = {"0"};
        plainConfig.Restart = simcam::RestartMode::NewVersion;
        plainConfig.RestartMs = 100;
        simcam::SimCamera plain(plainConfig);
        simcam::Config tlsConfig = FleetCameraConfig();
        tlsConfig.TlsCert = cert.CertFile;
        tlsConfig.TlsKey = cert.KeyFile;
        simcam::SimCamera secure(tlsConfig);
        ASSERT_TRUE(plain.Start());
        ASSERT_TRUE(secure.Start());
        const std::string port = std::to_string(plain.HttpPort());

        // info: a read of the camera, one lookup.
        const CliRun info = Cli({"info", "--format", "json", "info.tarnwick.test:" + port}, dir);
        EXPECT_EQ(0, info.Status) << info.Err;
        EXPECT_EQ("success", Record(info)["outcome"]);
        EXPECT_EQ(1, dns.Queries("info.tarnwick.test"));
        EXPECT_GE(HeadsWith(plain, "Host: info.tarnwick.test:" + port), 1u);

        // update --verify: reads, the upload, the finish queries, the polls until the camera is
        // back with its new version; still one lookup.
        const size_t before = plain.GetStats().Heads.size();
        const CliRun update =
            Cli({"update", "--package", package, "--verify", "--verify-timeout", "20",
                 "--verify-interval", "0.2", "--format", "json", "update.tarnwick.test:" + port},
                dir);
        EXPECT_EQ(0, update.Status) << update.Err;
        EXPECT_EQ("success", Record(update)["outcome"]) << update.Out;
        EXPECT_EQ(1, dns.Queries("update.tarnwick.test"));
        const size_t requests = plain.GetStats().Heads.size() - before;
        EXPECT_GE(requests, 4u);
        EXPECT_EQ(requests, HeadsWith(plain, "Host: update.tarnwick.test:" + port));
        std::printf("update --verify: %zu requests, %d lookup(s) of its name\n", requests,
                    dns.Queries("update.tarnwick.test"));

        // https: the server name and the certificate's check name the camera, not its address.
        const std::string tlsPort = std::to_string(secure.HttpPort());
        const CliRun tls = Cli({"info", "--tls-ca", ca.CertFile, "--format", "json",
                                "https://tls.tarnwick.test:" + tlsPort},
                               dir);
        EXPECT_EQ(0, tls.Status) << tls.Err;
        EXPECT_EQ("success", Record(tls)["outcome"]) << tls.Out;
        EXPECT_EQ(1, dns.Queries("tls.tarnwick.test"));
        const std::vector<std::string> names = secure.GetStats().ServerNames;
        EXPECT_FALSE(names.empty());
        for (const std::string& name : names) EXPECT_EQ("tls.tarnwick.test", name);
        EXPECT_GE(HeadsWith(secure, "Host: tls.tarnwick.test:" + tlsPort), 1u);

        // The name server answers no more: the next run's lookup would hang about 10 s. One
        // Ctrl-C ends it.
        Child cli({TW_CLI_PROGRAM, "info", "--format", "json", "info.tarnwick.test:" + port}, [&] {
            Child::Options options;
            options.Environment = {"XDG_CONFIG_HOME=" + dir.File("config"),
                                   std::string("TARNWICK_DEFAULT_PASSWORD=") + kAdminPassword};
            options.Unset = {"http_proxy", "HTTP_PROXY"};
            return options;
        }());
        ASSERT_TRUE(cli.Started());
        ASSERT_TRUE(dns.WaitForQueries("info.tarnwick.test", 2, 10000));
        const auto stopped = Clock::now();
        cli.Signal(SIGINT);
        const int status = cli.Wait(15000);
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopped).count();
        EXPECT_EQ(130, status) << cli.Error();
        // Loose for a busy machine; the lookup itself would take 10 s.
        EXPECT_LT(ms, 2500);
        std::printf("Ctrl-C during a hung lookup: tarnwick-cli ended %lld ms after it\n",
                    static_cast<long long>(ms));
        EXPECT_EQ(2, dns.Queries("info.tarnwick.test"));
    }).join();
    if (!skip.empty()) GTEST_SKIP() << "no private name server (" << skip << ")";
}

}  // namespace
