// Rollouts of tarnwick-cli update driven by a package catalog against a mixed fleet of simulated
// cameras on loopback: each camera's package (or whole path) chosen by its product and version,
// the dry run that plans the same, a single package refused for a fleet of several products,
// and a catalog with faults refused before any camera is asked.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "CsvParse.h"
#include "support/Child.h"
#include "support/FleetCamera.h"
#include "support/SimPackage.h"
#include "support/TempDir.h"
#include "tools/simcam/Models.h"
#include "tools/simcam/SimCamera.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::Child;

// Three products: SC-100 needs a stepping stone (1.5.0 before 2.0.0), SC-200 one step, SC-300
// has no entry.
constexpr const char* kFleet = "SC-100@1.0.0*2,SC-200@2.0.0*2,SC-300@1.0.0";

class CliCatalogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.Valid());
        for (simcam::Config config : MixedFleetConfigs(kFleet)) {
            config.FinishScript = {"0"};
            config.UploadCloseAfterAnswer = true;
            config.Restart = simcam::RestartMode::NewVersion;
            config.RestartMs = 300;
            cameras_.push_back(std::make_unique<simcam::SimCamera>(config));
            ASSERT_TRUE(cameras_.back()->Start());
        }
        ASSERT_EQ(5u, cameras_.size());
        sc100a_ = Package("sc100-1.5.0.pck", "SC-100", "1.5.0", 3000);
        sc100b_ = Package("sc100-2.0.0.pck", "SC-100", "2.0.0", 5000);
        sc200_ = Package("sc200-2.1.0.pck", "SC-200", "2.1.0", 4000);
        catalog_ = dir_.Write("catalog.yaml",
                              testsupport::MixedCatalogText(testsupport::Sha256Hex(sc100a_)));
    }
    void TearDown() override { cameras_.clear(); }

    std::string Package(const std::string& name, const std::string& product,
                        const std::string& version, size_t size) {
        const std::string bytes = testsupport::PackageBytes(product, version, size);
        dir_.Write(name, bytes);
        return bytes;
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

    struct Run {
        int Status;
        std::string Out;
        std::string Err;
    };
    // update with the arguments given, then every camera.
    Run Update(std::vector<std::string> args) {
        args.insert(args.begin(), {TW_CLI_PROGRAM, "update"});
        for (const auto& camera : cameras_) {
            args.push_back("127.0.0.1:" + std::to_string(camera->HttpPort()));
        }
        Child child(args, Environment());
        EXPECT_TRUE(child.Started());
        const int status = child.Wait(120000);
        return Run{status, child.Output(), child.Error()};
    }

    // Each camera's package column, in camera order.
    static std::vector<std::string> JsonPackages(const Run& run) {
        const json doc = json::parse(run.Out, nullptr, false);
        EXPECT_TRUE(doc.is_array()) << run.Out << run.Err;
        std::vector<std::string> packages;
        if (!doc.is_array()) return packages;
        for (const json& r : doc) {
            packages.push_back(r["package"].is_string() ? r["package"].get<std::string>() : "");
        }
        return packages;
    }

    int TotalUploads() const {
        int uploads = 0;
        for (const auto& camera : cameras_) uploads += camera->GetStats().Uploads;
        return uploads;
    }

    testsupport::TempDir dir_{"tarnwick-catalog-test"};
    std::vector<std::unique_ptr<simcam::SimCamera>> cameras_;
    std::string sc100a_, sc100b_, sc200_, catalog_;
};

const std::vector<std::string> kPaths = {"sc100-1.5.0.pck, sc100-2.0.0.pck",
                                         "sc100-1.5.0.pck, sc100-2.0.0.pck", "sc200-2.1.0.pck",
                                         "sc200-2.1.0.pck", ""};

// Two dry runs (JSON and CSV) plan what the real run then does; each camera ends at its latest
// version having taken exactly its path's files in order, the product without entry untouched,
// and a resumed run sends nothing again.
TEST_F(CliCatalogTest, UntilCurrentTakesEachCameraAlongItsPath) {
    const std::vector<std::string> common = {
        "--catalog",        catalog_, "--until-current", "--verify-interval", "0.2",
        "--verify-timeout", "60"};
    std::vector<std::string> args = common;
    args.insert(args.end(), {"--dry-run", "--format", "json"});
    const Run dryJson = Update(args);
    // Every camera read and planned (SC-300's plan: left out), as with another product.
    EXPECT_EQ(0, dryJson.Status) << dryJson.Err;
    EXPECT_EQ(kPaths, JsonPackages(dryJson));

    args = common;
    args.insert(args.end(), {"--dry-run", "--format", "csv"});
    const Run dryCsv = Update(args);
    const auto rows = clitest::ParseCsv(dryCsv.Out);
    ASSERT_EQ(cameras_.size() + 1, rows.size()) << dryCsv.Out;
    const auto column = std::find(rows[0].begin(), rows[0].end(), "package") - rows[0].begin();
    ASSERT_LT(static_cast<size_t>(column), rows[0].size());
    for (size_t i = 0; i < cameras_.size(); ++i) EXPECT_EQ(kPaths[i], rows[i + 1][column]) << i;
    EXPECT_EQ(0, TotalUploads());

    const std::string journal = (dir_.Path() / "run.journal").string();
    args = common;
    args.insert(args.end(), {"--journal", journal, "--format", "json"});
    const Run real = Update(args);
    EXPECT_EQ(1, real.Status) << real.Err;
    EXPECT_EQ(kPaths, JsonPackages(real));

    const json records = json::parse(real.Out, nullptr, false);
    ASSERT_TRUE(records.is_array());
    const std::map<std::string, std::vector<std::string>> hashes = {
        {"SC-100", {testsupport::Sha256Hex(sc100a_), testsupport::Sha256Hex(sc100b_)}},
        {"SC-200", {testsupport::Sha256Hex(sc200_)}}};
    const std::map<std::string, std::string> latest = {
        {"SC-100", "2.0.0"}, {"SC-200", "2.1.0"}, {"SC-300", "1.0.0"}};
    for (size_t i = 0; i < cameras_.size(); ++i) {
        const simcam::Stats stats = cameras_[i]->GetStats();
        const std::string product = records[i]["product"];
        EXPECT_EQ(latest.at(product), records[i]["build"]) << i;
        const auto want = hashes.find(product);
        EXPECT_EQ(want == hashes.end() ? std::vector<std::string>{} : want->second,
                  stats.PackageHashes)
            << i;
        if (product == "SC-300") {
            EXPECT_EQ("skipped", records[i]["outcome"]);
            EXPECT_EQ("no_package", records[i]["reason"]);
            EXPECT_EQ("No package for SC-300 at 1.0.0", records[i]["message"]);
            EXPECT_EQ(0, stats.Uploads);
        } else {
            EXPECT_EQ("success", records[i]["outcome"]) << records[i].dump();
            EXPECT_EQ(product + "-" + latest.at(product), records[i]["version_after"]);
        }
    }

    // Resumed: every camera is read again and found at the end of its path.
    const int uploads = TotalUploads();
    EXPECT_EQ(6, uploads);
    args = common;
    args.insert(args.end(), {"--resume", journal, "--format", "json"});
    const Run again = Update(args);
    EXPECT_EQ(1, again.Status) << again.Err;
    EXPECT_EQ(uploads, TotalUploads());
    for (size_t i = 0; i + 1 < cameras_.size(); ++i) {
        EXPECT_EQ("current", json::parse(again.Out)[i]["outcome"]) << again.Out;
    }
}

// Killed with -9 while a camera installs the second step of its path, then resumed: the step
// is followed to its end, never sent again, and the camera ends at its latest version.
TEST_F(CliCatalogTest, AResumedPathNeverSendsAStepTwice) {
    simcam::SimCamera& camera = *cameras_[0];
    // About 2 s of installing a step: time to be killed in.
    camera.Configure([](simcam::Config& c) { c.FinishScript = {"1", "1", "1", "1", "1", "0"}; });
    const std::string journal = (dir_.Path() / "path.journal").string();
    std::vector<std::string> args = {TW_CLI_PROGRAM,
                                     "update",
                                     "--catalog",
                                     catalog_,
                                     "--until-current",
                                     "--verify-interval",
                                     "0.2",
                                     "--format",
                                     "json",
                                     "127.0.0.1:" + std::to_string(camera.HttpPort())};
    std::vector<std::string> first = args;
    first.insert(first.begin() + 2, {"--journal", journal});
    {
        Child child(first, Environment());
        ASSERT_TRUE(child.Started());
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            int sent = 0;
            std::ifstream in(journal);
            for (std::string line; std::getline(in, line);) {
                sent += line.find(R"("event":"sent")") != std::string::npos;
            }
            if (sent >= 2 || std::chrono::steady_clock::now() > until) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        child.Signal(SIGKILL);
        EXPECT_EQ(128 + SIGKILL, child.Wait(5000));
    }
    ASSERT_EQ(2u, camera.GetStats().PackageHashes.size()) << "not killed in the second step";
    EXPECT_EQ(std::vector<std::string>{"1.5.0"}, camera.GetStats().Installed);

    args.insert(args.begin() + 2, {"--resume", journal});
    Child child(args, Environment());
    ASSERT_TRUE(child.Started());
    EXPECT_EQ(0, child.Wait(120000)) << child.Error();
    const json records = json::parse(child.Output(), nullptr, false);
    ASSERT_TRUE(records.is_array()) << child.Output();
    EXPECT_EQ("success", records[0]["outcome"]) << records[0].dump();
    EXPECT_EQ("SC-100-2.0.0", records[0]["version_after"]);
    EXPECT_EQ((std::vector<std::string>{testsupport::Sha256Hex(sc100a_),
                                        testsupport::Sha256Hex(sc100b_)}),
              camera.GetStats().PackageHashes);
    EXPECT_EQ((std::vector<std::string>{"1.5.0", "2.0.0"}), camera.GetStats().Installed);
}

// Without --until-current each camera takes one step, verified against the entry's version.
TEST_F(CliCatalogTest, OneStepPerRunWithoutUntilCurrent) {
    const Run run =
        Update({"--catalog", catalog_, "--verify", "--verify-interval", "0.2", "--format", "json"});
    EXPECT_EQ(1, run.Status) << run.Err;
    EXPECT_EQ((std::vector<std::string>{"sc100-1.5.0.pck", "sc100-1.5.0.pck", "sc200-2.1.0.pck",
                                        "sc200-2.1.0.pck", ""}),
              JsonPackages(run));
    EXPECT_EQ(std::vector<std::string>{testsupport::Sha256Hex(sc100a_)},
              cameras_[0]->GetStats().PackageHashes);
    EXPECT_EQ("SC-100-1.5.0", json::parse(run.Out)[0]["version_after"]);
}

// A step whose camera comes back with another version than its entry's ends the camera as a
// failure that names the step; no further step is sent.
TEST_F(CliCatalogTest, AFailedStepEndsTheCameraNamingIt) {
    Package("sc100-2.0.0.pck", "SC-100", "1.9.0", 5000);  // installs 1.9.0, not 2.0.0
    const Run run = Update({"--catalog", catalog_, "--until-current", "--product", "SC-100",
                            "--verify-interval", "0.2", "--format", "json"});
    EXPECT_EQ(3, run.Status) << run.Err;  // both SC-100 failed; the rest skipped
    const json records = json::parse(run.Out, nullptr, false);
    ASSERT_TRUE(records.is_array()) << run.Out;
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ("failure", records[i]["outcome"]);
        EXPECT_EQ("version_unexpected", records[i]["reason"]);
        EXPECT_EQ("Step 2 (sc100-2.0.0.pck): Installed, but the version is SC-100-1.9.0, not 2.0.0",
                  records[i]["message"]);
        EXPECT_EQ(kPaths[i], records[i]["package"]);
        EXPECT_EQ(2u, cameras_[i]->GetStats().PackageHashes.size());
    }
    EXPECT_EQ("other_product", records[2]["reason"]);
}

// A fleet of three products given one package stops before any upload; --product narrows it,
// --any-product lets it go on purpose.
TEST_F(CliCatalogTest, OnePackageForSeveralProductsIsRefusedBeforeAnyUpload) {
    const std::string package = (dir_.Path() / "sc100-1.5.0.pck").string();
    // A failure limit changes nothing: the products are read before the first upload.
    const std::vector<std::vector<std::string>> extras = {
        {"--dry-run"}, {}, {"--max-failures", "2"}, {"--canary", "1"}};
    for (const auto& extra : extras) {
        std::vector<std::string> args = {"--package", package};
        args.insert(args.end(), extra.begin(), extra.end());
        const Run refused = Update(args);
        EXPECT_EQ(2, refused.Status) << refused.Out << refused.Err;
        EXPECT_NE(std::string::npos,
                  refused.Err.find("--package fits one product; the cameras report SC-100 (2), "
                                   "SC-200 (2), SC-300 (1): narrow with --product or say "
                                   "--any-product"))
            << refused.Err;
        EXPECT_EQ(0, TotalUploads());
    }

    const Run narrowed = Update({"--package", package, "--product", "SC-100", "--jobs", "4"});
    EXPECT_EQ(1, narrowed.Status) << narrowed.Err;  // the others: not for this product
    EXPECT_EQ(1, cameras_[0]->GetStats().Uploads);
    EXPECT_EQ(2, TotalUploads());

    // On purpose: every camera is sent it (those of other products refuse to install it); the
    // two just updated may still be restarting.
    const Run any =
        Update({"--package", package, "--any-product", "--retries", "5", "--retry-delay", "0.5"});
    EXPECT_EQ(1, any.Status) << any.Err;
    EXPECT_EQ(7, TotalUploads());
}

// Every fault of the catalog is named with its line, and no camera is asked anything.
TEST_F(CliCatalogTest, CatalogFaultsAreNamedBeforeAnyCameraIsAsked) {
    const std::string bad = dir_.Write("bad.yaml",
                                       "packages:\n"
                                       "  - product: SC-100\n"
                                       "    file: missing.pck\n"
                                       "    version: 1.5.0\n"
                                       "  - product: SC-200\n"
                                       "    file: sc200-2.1.0.pck\n"
                                       "    version: 2.1.0\n"
                                       "    from: \"2.0\"\n");
    const Run run = Update({"--catalog", bad, "--until-current"});
    EXPECT_EQ(2, run.Status) << run.Err;
    EXPECT_NE(std::string::npos, run.Err.find("bad.yaml:2:")) << run.Err;
    EXPECT_NE(std::string::npos, run.Err.find("bad.yaml:8:")) << run.Err;
    for (const auto& camera : cameras_) EXPECT_EQ(0, camera->GetStats().Connections);

    // Choices that do not go with a catalog, refused as usage errors too.
    const std::string package = (dir_.Path() / "sc200-2.1.0.pck").string();
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--catalog", catalog_, "--package", package},
          std::vector<std::string>{"--catalog", catalog_, "--verify", "--expect-version", "2"},
          std::vector<std::string>{"--package", package, "--until-current"}}) {
        const Run refused = Update(args);
        EXPECT_EQ(2, refused.Status) << refused.Err;
    }
    for (const auto& camera : cameras_) EXPECT_EQ(0, camera->GetStats().Connections);
}

}  // namespace
