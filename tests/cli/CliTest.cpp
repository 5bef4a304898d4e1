// tarnwick-cli run as users run it: a child process against simulated cameras on loopback, its
// reports read back with real JSON and CSV parsers.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "CsvParse.h"
#include "support/Child.h"
#include "support/FakePeer.h"
#include "support/FleetCamera.h"
#include "support/TempDir.h"
#include "tools/simcam/SimCamera.h"

namespace {

namespace fs = std::filesystem;
using clitest::ParseCsv;
using nlohmann::json;
using testsupport::Child;

// An address on loopback where nothing listens.
std::string ClosedAddress() {
    return testsupport::Loopback(testsupport::FreePort());
}

class CliTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.Valid());
        config_ = dir_.Path();
    }
    void TearDown() override { cameras_.clear(); }

    // A camera on its own loopback port with the test's passwords; change adjusts it.
    simcam::SimCamera& AddCamera(const std::function<void(simcam::Config&)>& change = {}) {
        simcam::Config config = FleetCameraConfig();
        config.FinishScript = {"1", "0"};
        if (change) change(config);
        cameras_.push_back(std::make_unique<simcam::SimCamera>(config));
        EXPECT_TRUE(cameras_.back()->Start());
        return *cameras_.back();
    }

    static std::string Address(const simcam::SimCamera& camera) {
        return "127.0.0.1:" + std::to_string(camera.HttpPort());
    }

    // The settings of an isolated user: the passwords in the environment, no settings file,
    // no proxy.
    Child::Options Environment(const std::string& input = "") const {
        Child::Options options;
        options.Environment = {"XDG_CONFIG_HOME=" + config_.string(),
                               std::string("TARNWICK_DEFAULT_PASSWORD=") + kAdminPassword,
                               std::string("TARNWICK_MAKER_USER=") + kMakerUser,
                               std::string("TARNWICK_MAKER_PASSWORD=") + kMakerPassword};
        options.Unset = {"http_proxy", "HTTP_PROXY", "TARNWICK_DISCOVERY_TARGET"};
        options.Input = input;
        return options;
    }

    struct Run {
        int Status;
        std::string Out;
        std::string Err;
    };
    Run Cli(std::vector<std::string> args, const Child::Options& options, int ms = 30000) {
        args.insert(args.begin(), TW_CLI_PROGRAM);
        Child child(args, options);
        EXPECT_TRUE(child.Started());
        const int status = child.Wait(ms);
        return Run{status, child.Output(), child.Error()};
    }
    Run Cli(const std::vector<std::string>& args) { return Cli(args, Environment()); }

    std::string Package(size_t size) {
        const fs::path path = config_ / ("package-" + std::to_string(size) + ".pck");
        std::ofstream out(path, std::ios::binary);
        for (size_t i = 0; i < size; ++i) out.put(static_cast<char>(i * 131 % 251));
        return path.string();
    }

    testsupport::TempDir dir_{"tarnwick-cli-test"};
    fs::path config_;  // the user's settings folder, and the packages
    std::vector<std::unique_ptr<simcam::SimCamera>> cameras_;
};

TEST_F(CliTest, UsageErrorsExitWithStatus2AndSayWhy) {
    const std::string package = Package(10);
    const struct {
        std::vector<std::string> Args;
        const char* Says;
    } rows[] = {
        {{}, "A subcommand is required"},
        {{"frobnicate"}, "subcommand"},
        {{"reset", "127.0.0.1"}, "--yes"},
        {{"update", "127.0.0.1"}, "--package"},
        {{"update", "--package", "/nonexistent/file.pck", "127.0.0.1"}, "/nonexistent/file.pck"},
        {{"info", "--jobs", "0", "127.0.0.1"}, "--jobs"},
        {{"info"}, "no camera given"},
        {{"info", "--format", "xml", "127.0.0.1"}, "--format"},
        {{"info", std::string(300, 'h')}, "not a camera address"},
        {{"update", "--package", package, "--expect-version", "2", "127.0.0.1"}, "--verify"},
        {{"info", "--password-stdin", "--hosts-file", "-"}, "standard input"},
        {{"info", "--hosts-file", "/nonexistent/hosts"}, "/nonexistent/hosts"},
        {{"discover", "--interface", "no-such-if0"}, "no-such-if0"},
        {{"discover", "--target", "cam.example"}, "--target is not a dotted IPv4 address"},
        {{"discover", "--target", "127.0.0.1:0"}, "127.0.0.1:0"},
        {{"discover", "--target", "127.0.0.1", "--interface", "lo"}, "excludes"},
        {{"info", "--discover-target", "127.0.0.1"}, "--discover"},
        {{"info", "--discover", "--discover-target", "cam.example"},
         "--discover-target is not a dotted IPv4 address"},
        {{"info", "--password", "x", "127.0.0.1"}, "--password"},
        {{"update", "--package", package, "--skip-current", "127.0.0.1"}, "--expect-version"},
        {{"update", "--package", package, "--max-failures", "x", "127.0.0.1"}, "--max-failures"},
        {{"update", "--package", package, "--max-failures", "150%", "127.0.0.1"}, "--max-failures"},
        {{"update", "--package", package, "--max-failures", "0", "127.0.0.1"}, "--max-failures"},
        {{"update", "--package", package, "--limit-rate", "12Mb/s", "127.0.0.1"}, "--limit-rate"},
        {{"update", "--package", package, "--resume", "/nonexistent/j", "127.0.0.1"},
         "/nonexistent/j"},
        {{"info", "ftp://127.0.0.1"}, "only http:// and https://"},
        {{"info", "https://127.0.0.1/cgi"}, "no path"},
        {{"info", "https://admin:pw@127.0.0.1"}, "no user or password"},
        {{"info", "https://127.0.0.1:65536"}, "from 1 to 65535"},
        {{"info", "--auth", "md5", "127.0.0.1"}, "--auth"},
        {{"info", "--tls-new", "ask", "127.0.0.1"}, "--tls-new"},
        {{"info", "--tls-fingerprint", "AB:CD", "127.0.0.1"}, "64 hex digits"},
        {{"info", "--tls-ca", package, "--tls-fingerprint", std::string(64, 'a'), "127.0.0.1"},
         "excludes"},
        {{"info", "--tls-new", "refuse", "--tls-fingerprint", std::string(64, 'a'), "127.0.0.1"},
         "--tls-new is for the known cameras"},
        {{"report"}, "journal"},
        {{"report", "/nonexistent/journal"}, "/nonexistent/journal"},
    };
    for (const auto& row : rows) {
        std::string line;
        for (const std::string& a : row.Args) line += a + " ";
        SCOPED_TRACE(line);
        const Run run = Cli(row.Args);
        EXPECT_EQ(2, run.Status);
        EXPECT_NE(std::string::npos, (run.Err + run.Out).find(row.Says)) << run.Err << run.Out;
    }
}

TEST_F(CliTest, HelpAndVersionExitWithStatus0) {
    for (const char* command : {"discover", "info", "update", "reset"}) {
        const Run run = Cli({command, "--help"});
        EXPECT_EQ(0, run.Status) << command;
        EXPECT_NE(std::string::npos, run.Out.find("Exit status")) << command;
    }
    const Run version = Cli({"--version"});
    EXPECT_EQ(0, version.Status);
    EXPECT_EQ(0u, version.Out.find("tarnwick-cli "));
}

// Each camera once, in the order given, whatever way it was named; every record in the JSON and
// the CSV report; the exit status from how many succeeded.
TEST_F(CliTest, InfoReportsEveryCameraOnceAsJsonAndCsv) {
    simcam::SimCamera& a = AddCamera();
    simcam::SimCamera& b = AddCamera([](simcam::Config& c) {
        c.Groups = {
            {"General", {{"Brand", "Cam, \"B\""}, {"ProdNbr", "SC-200"}, {"ProdBuild", "2.1.0"}}}};
    });
    const std::string closed = ClosedAddress();
    const fs::path hosts = config_ / "hosts";
    std::ofstream(hosts) << "# site A\n\n  " << Address(b) << "  \n" << Address(a) << "\n";

    for (const std::string format : {"json", "csv"}) {
        SCOPED_TRACE(format);
        const Run run = Cli({"info", "--format", format, Address(a), closed, "--hosts-file",
                             hosts.string(), Address(a)});
        EXPECT_EQ(1, run.Status) << run.Err;
        std::vector<std::map<std::string, std::string>> cameras;
        if (format == "json") {
            const json doc = json::parse(run.Out);
            ASSERT_TRUE(doc.is_array());
            for (const json& item : doc) {
                std::map<std::string, std::string> fields;
                for (const char* key :
                     {"host", "model", "version", "outcome", "message", "reason"}) {
                    fields[key] = item[key].is_null() ? "" : item[key].get<std::string>();
                }
                fields["port"] = std::to_string(item["port"].get<int>());
                EXPECT_TRUE(item.contains("version_after"));
                EXPECT_TRUE(item["seconds"].is_number());
                EXPECT_TRUE(item["bytes"].is_number());
                cameras.push_back(fields);
            }
        } else {
            const auto rows = ParseCsv(run.Out);
            ASSERT_FALSE(rows.empty());
            const std::vector<std::string> header = rows[0];
            EXPECT_EQ((std::vector<std::string>{"host", "port", "model", "version", "version_after",
                                                "outcome", "message", "seconds", "bytes", "product",
                                                "build", "attempts", "scheme", "auth", "reason",
                                                "package", "wave", "interface"}),
                      header);
            for (size_t i = 1; i < rows.size(); ++i) {
                ASSERT_EQ(header.size(), rows[i].size());
                std::map<std::string, std::string> fields;
                for (size_t k = 0; k < header.size(); ++k) fields[header[k]] = rows[i][k];
                cameras.push_back(fields);
            }
        }
        ASSERT_EQ(3u, cameras.size());
        EXPECT_EQ(std::to_string(a.HttpPort()), cameras[0]["port"]);
        EXPECT_EQ("success", cameras[0]["outcome"]);
        EXPECT_EQ("SimCam", cameras[0]["model"]);
        EXPECT_EQ("SC-100-1.0.6", cameras[0]["version"]);
        EXPECT_EQ("Model: SimCam       Ver.:SC-100-1.0.6", cameras[0]["message"]);
        EXPECT_EQ("failure", cameras[1]["outcome"]);
        EXPECT_EQ("Read Camera info Fail: connection failed", cameras[1]["message"]);
        EXPECT_EQ("ok", cameras[0]["reason"]);
        EXPECT_EQ("connect_failed", cameras[1]["reason"]);
        EXPECT_EQ(std::to_string(b.HttpPort()), cameras[2]["port"]);
        EXPECT_EQ("Cam, \"B\"", cameras[2]["model"]);
        EXPECT_EQ("SC-200-2.1.0", cameras[2]["version"]);
    }
}

TEST_F(CliTest, ExitStatusSaysWhetherAllSomeOrNoneSucceeded) {
    simcam::SimCamera& good = AddCamera();
    const std::string closed = ClosedAddress();
    EXPECT_EQ(0, Cli({"info", Address(good)}).Status);
    EXPECT_EQ(1, Cli({"info", Address(good), closed}).Status);
    EXPECT_EQ(3, Cli({"info", closed}).Status);
}

// The admin password comes from standard input when asked; it never shows in the output.
TEST_F(CliTest, PasswordFromStandardInputAndNeverShown) {
    simcam::SimCamera& camera = AddCamera();
    Child::Options withoutPassword = Environment(std::string(kAdminPassword) + "\n");
    withoutPassword.Unset.push_back("TARNWICK_DEFAULT_PASSWORD");

    const Run refused = Cli({"info", Address(camera)}, [&] {
        Child::Options o = withoutPassword;
        o.Input.clear();
        return o;
    }());
    EXPECT_EQ(3, refused.Status);
    EXPECT_NE(std::string::npos, refused.Out.find("answer refused")) << refused.Out;

    const Run run = Cli({"info", "--password-stdin", Address(camera)}, withoutPassword);
    EXPECT_EQ(0, run.Status) << run.Out << run.Err;
    EXPECT_EQ(std::string::npos, (run.Out + run.Err).find(kAdminPassword));
}

// Without a terminal: one plain line per change of stage, nothing redrawn; the summary last.
TEST_F(CliTest, PlainProgressLinesWithoutATerminal) {
    simcam::SimCamera& camera =
        AddCamera([](simcam::Config& c) { c.UploadCloseAfterAnswer = true; });
    const std::string package = Package(300000);
    const Run run = Cli({"update", "--package", package, Address(camera)});
    EXPECT_EQ(0, run.Status) << run.Out << run.Err;
    EXPECT_EQ(std::string::npos, run.Out.find('\x1b'));
    const std::string host = Address(camera);
    const size_t connecting = run.Out.find(host + ": connecting\n");
    const size_t uploading = run.Out.find(host + ": uploading 0.3 MiB\n");
    const size_t installing = run.Out.find(host + ": installing\n");
    const size_t success = run.Out.find(host + ": success: Server result update success!\n");
    const size_t summary = run.Out.find("1 of 1 camera succeeded");
    EXPECT_LT(connecting, uploading) << run.Out;
    EXPECT_LT(uploading, installing) << run.Out;
    EXPECT_LT(installing, success) << run.Out;
    EXPECT_LT(success, summary) << run.Out;
    EXPECT_TRUE(camera.GetStats().UploadValid);
    EXPECT_EQ(300000u, camera.GetStats().UploadSize);
}

// Cameras on this machine, each on a discovery port of its own, found through --target alone:
// each once, though one is named twice and another answers every request twice.
TEST_F(CliTest, DiscoverSendsToEachTarget) {
    auto discoverable = [](simcam::DiscoveryMode mode) {
        return [mode](simcam::Config& c) {
            c.DiscoveryEnabled = true;
            c.DiscoveryPort = 0;
            c.Discovery = mode;
        };
    };
    simcam::SimCamera& a = AddCamera(discoverable(simcam::DiscoveryMode::Normal));
    simcam::SimCamera& b = AddCamera(discoverable(simcam::DiscoveryMode::Twice));
    simcam::SimCamera& silent = AddCamera(discoverable(simcam::DiscoveryMode::Silent));
    auto target = [](const simcam::SimCamera& c) {
        return "127.0.0.1:" + std::to_string(c.DiscoveryPort());
    };
    const Run run = Cli({"discover", "--format", "json", "--timeout", "5", "--target", target(a),
                         "--target", target(b), "--target", target(silent), "--target", target(a)});
    EXPECT_EQ(0, run.Status) << run.Err;
    const json found = json::parse(run.Out);
    ASSERT_EQ(2u, found.size()) << run.Out;
    std::vector<int> ports;
    for (const json& item : found) {
        EXPECT_EQ("127.0.0.1", item["host"]);
        ports.push_back(item["port"].get<int>());
    }
    std::sort(ports.begin(), ports.end());
    std::vector<int> expected{a.HttpPort(), b.HttpPort()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, ports);
    EXPECT_EQ(2, a.GetStats().DiscoveryRequests);
    EXPECT_EQ(1, b.GetStats().DiscoveryRequests);
    EXPECT_EQ(std::string::npos, run.Err.find("--target")) << run.Err;

    // Nothing at the target: no hint about broadcasts, none was sent.
    const Run none =
        Cli({"discover", "--timeout", "3", "--target", target(silent), "--format", "csv"});
    EXPECT_EQ(3, none.Status);
    EXPECT_EQ(std::string::npos, none.Err.find("broadcast")) << none.Err;

    // A fleet command's discovery aimed the same way: each camera found is read, once.
    const Run info = Cli({"info", "--format", "json", "--discover", "--discover-target", target(a),
                          "--discover-target", target(b), "--discover-target", target(silent)});
    EXPECT_EQ(0, info.Status) << info.Err;
    const json read = json::parse(info.Out);
    ASSERT_EQ(2u, read.size()) << info.Out;
    for (const json& item : read) EXPECT_EQ("success", item["outcome"]) << item.dump();
    EXPECT_EQ(3, a.GetStats().DiscoveryRequests);
    EXPECT_EQ(2, b.GetStats().DiscoveryRequests);

    // discover --info says why a camera could not be read by its reason word too.
    Child::Options wrong = Environment();
    wrong.Environment[1] = "TARNWICK_DEFAULT_PASSWORD=not-the-password";
    const Run refused = Cli(
        {"discover", "--info", "--format", "json", "--timeout", "5", "--target", target(a)}, wrong);
    EXPECT_EQ(0, refused.Status) << refused.Err;
    const json listed = json::parse(refused.Out);
    ASSERT_EQ(1u, listed.size()) << refused.Out;
    EXPECT_EQ("wrong_admin_credentials", listed[0]["reason"]) << refused.Out;
    EXPECT_TRUE(listed[0]["version"].is_null()) << refused.Out;
}

// A camera that answers 401: the window's message, then what it means and whose account it was
// (never the password), alike in text, JSON and CSV; a password that was not set is named as
// missing, not wrong. Other failures keep their message alone.
TEST_F(CliTest, RefusedCredentialsAreNamed) {
    simcam::SimCamera& camera = AddCamera();
    simcam::SimCamera& refusing =
        AddCamera([](simcam::Config& c) { c.Upload = simcam::UploadMode::Unauthorized; });
    Child::Options wrong = Environment();
    wrong.Environment[1] = "TARNWICK_DEFAULT_PASSWORD=not-the-password";
    Child::Options none = Environment();
    none.Environment[1] = "TARNWICK_DEFAULT_PASSWORD=";
    const std::string package = Package(1000);
    const std::string refused = ": wrong user or password (HTTP 401) ";
    const struct {
        std::vector<std::string> Args;
        Child::Options Env;
        std::string Message;
    } rows[] = {
        {{"info", Address(camera)},
         wrong,
         "Read Camera info Fail: answer refused" + refused + "for admin"},
        {{"info", Address(camera)},
         none,
         "Read Camera info Fail: answer refused: no password set (HTTP 401) for admin"},
        {{"info", "--user", "operator", Address(camera)},
         Environment(),
         "Read Camera info Fail: answer refused" + refused + "for the admin account operator"},
        {{"reset", "--yes", Address(camera)},
         wrong,
         "Factory reset failed: answer refused" + refused + "for admin"},
        {{"update", "--package", package, Address(refusing)},
         Environment(),
         "Http Response Error!" + refused + "for the maker account maker"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Args[0] + " " + row.Args[1]);
        for (const std::string format : {"text", "json", "csv"}) {
            std::vector<std::string> args = row.Args;
            args.insert(args.begin() + 1, {"--format", format});
            const Run run = Cli(args, row.Env);
            EXPECT_EQ(3, run.Status) << run.Err;
            for (const char* secret : {kAdminPassword, kMakerPassword, "not-the-password"}) {
                EXPECT_EQ(std::string::npos, (run.Out + run.Err).find(secret)) << format;
            }
            std::string message;
            if (format == "text") {
                EXPECT_NE(std::string::npos, run.Out.find(row.Message)) << run.Out;
                continue;
            } else if (format == "json") {
                message = json::parse(run.Out).at(0).at("message").get<std::string>();
            } else {
                const auto rows = ParseCsv(run.Out);
                ASSERT_EQ(2u, rows.size()) << run.Out;
                const auto column = std::find(rows[0].begin(), rows[0].end(), "message");
                ASSERT_NE(rows[0].end(), column);
                message = rows[1].at(static_cast<size_t>(column - rows[0].begin()));
            }
            EXPECT_EQ(row.Message, message) << format;
        }
    }
}

// A camera that takes Basic alone, with the default --auth: each command's first request goes
// without credentials, and after the camera's Basic challenge every later one carries Basic.
// --auth basic sends Basic from the first request, as the window does.
TEST_F(CliTest, TheDefaultAuthAsksABasicCameraWithoutCredentialsFirst) {
    const std::string package = Package(1000);
    const struct {
        std::vector<std::string> Args;
        const char* First;  // the first request's Authorization
    } rows[] = {
        {{"info"}, ""},
        {{"update", "--package", package}, ""},
        {{"reset", "--yes"}, ""},
        {{"info", "--auth", "basic"}, "Authorization: Basic "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Args.back());
        simcam::SimCamera& camera = AddCamera();
        std::vector<std::string> args = row.Args;
        args.push_back(Address(camera));
        const Run run = Cli(args);
        EXPECT_EQ(0, run.Status) << run.Out << run.Err;
        const std::vector<std::string> heads = camera.GetStats().Heads;
        ASSERT_GE(heads.size(), 2u);
        const size_t at = heads[0].find("Authorization");
        EXPECT_EQ(row.First, at == std::string::npos ? "" : heads[0].substr(at, 21)) << heads[0];
        for (size_t i = 1; i < heads.size(); ++i) {
            EXPECT_NE(std::string::npos, heads[i].find("\r\nAuthorization: Basic ")) << heads[i];
        }
    }
}

TEST_F(CliTest, ResetNeedsYesAndOrdersEachCameraOnce) {
    simcam::SimCamera& a = AddCamera();
    simcam::SimCamera& b = AddCamera();
    EXPECT_EQ(2, Cli({"reset", Address(a), Address(b)}).Status);
    EXPECT_EQ(0, a.GetStats().ResetRequests);
    const Run run = Cli({"reset", "--yes", Address(a), Address(b), Address(a)});
    EXPECT_EQ(0, run.Status) << run.Out;
    EXPECT_EQ(1, a.GetStats().ResetRequests);
    EXPECT_EQ(1, b.GetStats().ResetRequests);
}

json Records(const std::string& out) {
    const json doc = json::parse(out);
    EXPECT_TRUE(doc.is_array());
    return doc;
}

// A mixed site updated with verification: each camera gets its own outcome and message, never
// success for one that did not come back with a new version.
TEST_F(CliTest, UpdateWithVerificationGivesEachCameraItsOutcome) {
    using simcam::RestartMode;
    const struct {
        const char* Name;
        std::function<void(simcam::Config&)> Change;  // nullptr: nothing listens
        const char* Outcome;
        std::string Message;
        const char* VersionAfter;
    } rows[] = {
        {"accepts and comes back new",
         [](simcam::Config& c) {
             c.Restart = RestartMode::NewVersion;
             c.RestartMs = 300;
         },
         "success", "Updated to SC-100-1.0.7", "SC-100-1.0.7"},
        {"refuses the connection", nullptr, "failure", "Read Camera info Fail: connection failed",
         ""},
        {"refuses the credentials",
         [](simcam::Config& c) { c.Upload = simcam::UploadMode::Unauthorized; }, "failure",
         "Http Response Error!: wrong user or password (HTTP 401) for the maker account maker", ""},
        {"reports a failed installation",
         [](simcam::Config& c) {
             c.FinishScript = {"1", "3"};
         },
         "failure", "Server result update fail!", ""},
        {"never comes back",
         [](simcam::Config& c) {
             c.Restart = RestartMode::NeverBack;
             c.RestartMs = 0;
         },
         "failure", "Installed, but the camera did not come back", ""},
        {"comes back with the old version",
         [](simcam::Config& c) {
             c.Restart = RestartMode::OldVersion;
             c.RestartMs = 300;
         },
         "failure", "Installed, but the version did not change", "SC-100-1.0.6"},
    };
    std::vector<std::string> args{"update",           "--package", Package(20000),      "--verify",
                                  "--verify-timeout", "3",         "--verify-interval", "0.2",
                                  "--jobs",           "6",         "--format",          "json"};
    for (const auto& row : rows) {
        args.push_back(row.Change ? Address(AddCamera(row.Change)) : ClosedAddress());
    }
    const Run run = Cli(args);
    EXPECT_EQ(1, run.Status) << run.Err;
    const json records = Records(run.Out);
    ASSERT_EQ(std::size(rows), records.size()) << run.Out;
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].Name);
        const json& r = records[i];
        EXPECT_EQ(rows[i].Outcome, r["outcome"]);
        EXPECT_EQ(rows[i].Message, r["message"]);
        EXPECT_EQ(rows[i].VersionAfter, r["version_after"].is_null()
                                            ? std::string()
                                            : r["version_after"].get<std::string>());
        if (rows[i].Change) {
            EXPECT_EQ("SC-100-1.0.6", r["version"]);
        }
    }
    // The package arrived whole wherever an upload was accepted.
    EXPECT_TRUE(cameras_[0]->GetStats().UploadValid);
    EXPECT_EQ(20000u, cameras_[0]->GetStats().UploadSize);

    // --expect-version: a camera back with another version does not count.
    simcam::SimCamera& other = AddCamera([](simcam::Config& c) {
        c.Restart = RestartMode::NewVersion;
        c.RestartMs = 100;
        c.NewVersion = "1.0.9";
    });
    const Run expect = Cli({"update", "--package", Package(1000), "--verify", "--expect-version",
                            "1.0.8", "--verify-timeout", "3", "--verify-interval", "0.2",
                            "--format", "json", Address(other)});
    EXPECT_EQ(3, expect.Status) << expect.Err;
    const json unexpected = Records(expect.Out);
    ASSERT_EQ(1u, unexpected.size());
    EXPECT_EQ("failure", unexpected[0]["outcome"]);
    EXPECT_EQ("Installed, but the version is SC-100-1.0.9, not 1.0.8", unexpected[0]["message"]);
}

// Without verification the update job's own messages decide, as in the window.
TEST_F(CliTest, UpdateWithoutVerificationReportsTheJobsMessages) {
    simcam::SimCamera& good = AddCamera();
    const std::string closed = ClosedAddress();
    const Run run =
        Cli({"update", "--package", Package(5000), "--format", "csv", Address(good), closed});
    EXPECT_EQ(1, run.Status) << run.Err;
    const auto rows = ParseCsv(run.Out);
    ASSERT_EQ(3u, rows.size()) << run.Out;
    EXPECT_EQ("success", rows[1][5]);
    EXPECT_EQ("Server result update success!", rows[1][6]);
    EXPECT_EQ("5000", rows[1][8]);
    EXPECT_EQ("failure", rows[2][5]);
    EXPECT_EQ("Connect Camera Fail!", rows[2][6]);
    EXPECT_EQ("0", rows[2][8]);
}

// Parallel uploads, proven by the cameras' own records: with --jobs 4 the four uploads overlap;
// with --jobs 1 each starts after the one before has ended.
TEST_F(CliTest, JobsBoundHowManyUploadsRunAtOnce) {
    const std::string package = Package(400000);
    for (const int jobs : {1, 4}) {
        SCOPED_TRACE(jobs);
        cameras_.clear();
        std::vector<std::string> args{"update", "--package", package, "--jobs",
                                      std::to_string(jobs)};
        for (int i = 0; i < 4; ++i) {
            args.push_back(Address(AddCamera([](simcam::Config& c) {
                c.UploadRate = 2'000'000;  // 0.2 s a package
                c.UploadCloseAfterAnswer = true;
            })));
        }
        ASSERT_EQ(0, Cli(args).Status);
        std::vector<simcam::UploadSpan> spans;
        for (const auto& camera : cameras_) {
            const auto stats = camera->GetStats();
            ASSERT_EQ(1u, stats.UploadSpans.size());
            spans.push_back(stats.UploadSpans[0]);
        }
        std::sort(spans.begin(), spans.end(),
                  [](const auto& a, const auto& b) { return a.Start < b.Start; });
        if (jobs == 1) {
            for (size_t i = 1; i < spans.size(); ++i) EXPECT_GE(spans[i].Start, spans[i - 1].End);
        } else {
            // The last to start began before the first to end had ended: all four at once.
            const auto firstEnd =
                std::min_element(spans.begin(), spans.end(), [](auto& a, auto& b) {
                    return a.End < b.End;
                })->End;
            EXPECT_LT(spans.back().Start, firstEnd);
        }
    }
}

// Ctrl-C: no new camera starts, the uploads in flight end, the summary marks those cameras
// interrupted, never success; a second Ctrl-C ends at once.
TEST_F(CliTest, InterruptStopsTheUpdateAndNothingCountsAsUpdated) {
    const std::string package = Package(4'000'000);
    std::vector<std::string> args{"update", "--package", package, "--jobs",
                                  "2",      "--format",  "json"};
    for (int i = 0; i < 3; ++i) {
        args.push_back(Address(AddCamera([](simcam::Config& c) { c.UploadRate = 400'000; })));
    }
    args.insert(args.begin(), TW_CLI_PROGRAM);
    {
        Child cli(args, Environment());
        ASSERT_TRUE(cli.WaitForOutput(": uploading", 10000, true)) << cli.Error();
        cli.Signal(SIGINT);
        EXPECT_EQ(130, cli.Wait(10000)) << cli.Error();
        const json records = Records(cli.Output());
        ASSERT_EQ(3u, records.size());
        for (const json& r : records) EXPECT_EQ("interrupted", r["outcome"]) << r.dump();
        // The cameras never had the whole package; the third was never asked.
        for (int i = 0; i < 2; ++i) EXPECT_FALSE(cameras_[i]->GetStats().UploadValid);
        EXPECT_EQ("Interrupted before it started", records[2]["message"]);
        EXPECT_EQ(0, cameras_[2]->GetStats().Uploads);
    }
    {
        // The proxy check at start waits up to 5 s on a proxy whose backlog is full, and no
        // stop request cuts it short: only the second Ctrl-C ends the program then.
        testsupport::FakePeer proxy(testsupport::FakePeer::Silent::FullBacklog);
        ASSERT_TRUE(proxy.Full());
        Child::Options env = Environment();
        env.Unset.erase(std::find(env.Unset.begin(), env.Unset.end(), "http_proxy"));
        env.Environment.push_back("http_proxy=" + proxy.Address());
        simcam::SimCamera& camera = AddCamera();
        Child cli({TW_CLI_PROGRAM, "update", "--package", Package(1000), Address(camera)}, env);
        usleep(500000);  // in the proxy check by now
        const auto start = std::chrono::steady_clock::now();
        cli.Signal(SIGINT);
        usleep(100000);
        cli.Signal(SIGINT);
        EXPECT_EQ(130, cli.Wait(4000)) << cli.Error();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
        EXPECT_EQ(0, camera.GetStats().Uploads);
    }
}

// Standard output on a full disk, or a pipe whose reader has gone: the report is not written,
// and the exit status says so (on the full disk with a message, on the closed pipe quietly).
// The closed pipe ends neither the process nor the upload in flight.
TEST_F(CliTest, AReportThatCannotBeWrittenEndsWithStatus4) {
    simcam::SimCamera& camera = AddCamera([](simcam::Config& c) {
        c.DiscoveryEnabled = true;
        c.DiscoveryPort = 0;
        c.UploadCloseAfterAnswer = true;
    });
    Child::Options aimed = Environment();
    aimed.Unset.erase(
        std::find(aimed.Unset.begin(), aimed.Unset.end(), "TARNWICK_DISCOVERY_TARGET"));
    aimed.Environment.push_back("TARNWICK_DISCOVERY_TARGET=127.0.0.1:" +
                                std::to_string(camera.DiscoveryPort()));
    const std::string full = "exec 4>/dev/full;";
    // A pipe without a reader: the fifo's only reader (fd 3) closes once fd 4 is open.
    const std::string fifo = (config_ / "pipe").string();
    const std::string closed = "mkfifo '" + fifo + "' && exec 3<>'" + fifo + "' 4>'" + fifo +
                               "' 3<&- && rm '" + fifo + "' &&";
    const std::string package = Package(200000);
    const struct {
        std::string Setup;
        std::vector<std::string> Args;
        bool Message;
    } rows[] = {
        {full, {"info", "--format", "text", Address(camera)}, true},
        {full, {"info", "--format", "json", Address(camera)}, true},
        {full, {"info", "--format", "csv", Address(camera)}, true},
        {full, {"discover", "--timeout", "1", "--format", "json"}, true},
        {closed, {"info", "--format", "json", Address(camera)}, false},
        {closed, {"update", "--package", package, Address(camera)}, false},
    };
    for (const auto& row : rows) {
        std::string line = row.Setup + " ";
        for (const std::string& a : row.Args) line += a + " ";
        SCOPED_TRACE(line);
        // sh opens fd 4 as the setup says, then runs the program with it as standard output.
        std::vector<std::string> args{"sh", "-c", row.Setup + " exec \"$0\" \"$@\" >&4 4>&-",
                                      TW_CLI_PROGRAM};
        args.insert(args.end(), row.Args.begin(), row.Args.end());
        Child sh(args, aimed);
        ASSERT_TRUE(sh.Started());
        EXPECT_EQ(4, sh.Wait(30000)) << sh.Error();
        const bool said = sh.Error().find("tarnwick-cli: report not written") != std::string::npos;
        EXPECT_EQ(row.Message, said) << sh.Error();
        if (row.Message) {
            EXPECT_NE(std::string::npos, sh.Error().find("No space left on device")) << sh.Error();
        }
    }
    EXPECT_TRUE(camera.GetStats().UploadValid);
    EXPECT_EQ(200000u, camera.GetStats().UploadSize);
}

// A camera whose model and version hold terminal controls (a new title, a cleared screen, red
// text, the cursor moved up), DEL, a C1 control as UTF-8 and a raw 0x9B: text output shows them
// escaped, in the progress lines and the table, with columns measured in characters; JSON and
// CSV carry the camera's text.
TEST_F(CliTest, CameraTextIsEscapedForTheTerminalAndKeptInJsonAndCsv) {
    const std::string brand = "\x1b]0;owned\x07\x1b[2J\x1b[31mRED";
    const std::string product =
        "\x1b[1A\x7f\xc2\x9b\x9bS\xc3\xbc"
        "d";
    simcam::SimCamera& camera = AddCamera([&](simcam::Config& c) {
        c.Groups = {{"General", {{"Brand", brand}, {"ProdNbr", product}, {"ProdBuild", "1.0.6"}}}};
    });
    const std::string host = Address(camera);

    const Run text = Cli({"info", host});
    EXPECT_EQ(0, text.Status) << text.Err;
    for (const char raw : {'\x1b', '\x07', '\x7f', '\x9b'}) {
        EXPECT_EQ(std::string::npos, text.Out.find(raw)) << static_cast<int>(raw) << text.Out;
    }
    const std::string model = "\\x1b]0;owned\\x07\\x1b[2J\\x1b[31mRED";
    const std::string version =
        "\\x1b[1A\\x7f\\xc2\\x9b\\x9bS\xc3\xbc"
        "d-1.0.6";
    EXPECT_NE(std::string::npos,
              text.Out.find(host + ": success: Model: " + model + "       Ver.:" + version + "\n"))
        << text.Out;
    // The table: each cell under its heading, counted in characters (ü is one).
    auto column = [](const std::string& line, const std::string& cell) {
        const size_t at = line.find(cell);
        if (at == std::string::npos) return std::string::npos;
        return static_cast<size_t>(std::count_if(line.begin(), line.begin() + at, [](char c) {
            return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        }));
    };
    const size_t head = text.Out.find("HOST ");
    ASSERT_NE(std::string::npos, head) << text.Out;
    const std::string header = text.Out.substr(head, text.Out.find('\n', head) - head);
    const size_t rowAt = text.Out.find('\n', head) + 1;
    const std::string row = text.Out.substr(rowAt, text.Out.find('\n', rowAt) - rowAt);
    EXPECT_EQ(column(header, "MODEL"), column(row, model)) << text.Out;
    EXPECT_EQ(column(header, "VERSION"), column(row, version)) << text.Out;
    EXPECT_EQ(column(header, "OUTCOME"), column(row, "success")) << text.Out;

    const Run asJson = Cli({"info", "--format", "json", host});
    EXPECT_EQ(0, asJson.Status) << asJson.Err;
    EXPECT_EQ(std::string::npos, asJson.Out.find('\x1b'));
    const json records = Records(asJson.Out);
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(brand, records[0]["model"]);
    // The byte that is not UTF-8 becomes U+FFFD; the rest is the camera's.
    EXPECT_EQ(
        "\x1b[1A\x7f\xc2\x9b\xef\xbf\xbdS\xc3\xbc"
        "d-1.0.6",
        records[0]["version"]);

    const Run csv = Cli({"info", "--format", "csv", host});
    EXPECT_EQ(0, csv.Status) << csv.Err;
    const auto rows = ParseCsv(csv.Out);
    ASSERT_EQ(2u, rows.size());
    EXPECT_EQ(brand, rows[1][2]);
    EXPECT_EQ(product + "-1.0.6", rows[1][3]);
}

// Model and version values of up to 1 KiB are taken whole (escaped for the terminal, a
// right-to-left override among them); a longer one fails the camera, naming the value.
TEST_F(CliTest, ValuesUpTo1KiBAreTakenAndLongerOnesNamed) {
    const std::string brand = std::string(994, 'M') + "\u202e" + "xyz";  // 1000 bytes
    const std::string build(1024, 'b');
    simcam::SimCamera& fits = AddCamera([&](simcam::Config& c) {
        c.Groups = {{"General", {{"Brand", brand}, {"ProdNbr", "SC-100"}, {"ProdBuild", build}}}};
    });
    simcam::SimCamera& tooLong = AddCamera([](simcam::Config& c) {
        c.Groups = {
            {"General",
             {{"Brand", "SimCam"}, {"ProdNbr", std::string(1100, 'N')}, {"ProdBuild", "1"}}}};
    });
    const std::string fail = "Read Camera info Fail: the ProdNbr value is longer than 1024 bytes";

    const Run asJson = Cli({"info", "--format", "json", Address(fits), Address(tooLong)});
    EXPECT_EQ(1, asJson.Status) << asJson.Err;
    const json records = Records(asJson.Out);
    ASSERT_EQ(2u, records.size());
    EXPECT_EQ("success", records[0]["outcome"]);
    EXPECT_EQ(brand, records[0]["model"]);
    EXPECT_EQ("SC-100-" + build, records[0]["version"]);
    EXPECT_EQ("failure", records[1]["outcome"]);
    EXPECT_EQ(fail, records[1]["message"]);

    const Run text = Cli({"info", Address(fits), Address(tooLong)});
    EXPECT_EQ(1, text.Status) << text.Err;
    EXPECT_EQ(std::string::npos, text.Out.find("\u202e")) << text.Out;
    EXPECT_NE(std::string::npos, text.Out.find(std::string(994, 'M') + "\\u202Exyz")) << text.Out;
    EXPECT_NE(std::string::npos, text.Out.find(fail)) << text.Out;
}

// The command line runs on a machine without display libraries: it links no Qt.
TEST(CliProgram, LinksNoQt) {
    Child ldd({"ldd", TW_CLI_PROGRAM});
    ASSERT_TRUE(ldd.Started());
    ASSERT_EQ(0, ldd.Wait(30000)) << ldd.Output() << ldd.Error();
    const std::string& libraries = ldd.Output();
    EXPECT_NE(std::string::npos, libraries.find("libc.so")) << libraries;
    EXPECT_EQ(std::string::npos, libraries.find("libQt")) << libraries;
}

}  // namespace
