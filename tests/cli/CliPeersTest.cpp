// tarnwick-cli against the servers people put in front of cameras, all on loopback: nginx
// terminating TLS, Apache httpd asking for Digest credentials, squid tunnelling HTTPS by CONNECT.
// Behind them a simulated camera in this process, whose stats tell what really arrived.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/ApacheServer.h"
#include "support/Child.h"
#include "support/FleetCamera.h"
#include "support/NginxServer.h"
#include "support/SquidProxy.h"
#include "support/TempDir.h"
#include "support/TestCert.h"
#include "support/TestSupport.h"
#include "tools/simcam/SimCamera.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::ApacheServer;
using testsupport::Child;
using testsupport::MakeTestCert;
using testsupport::NginxServer;
using testsupport::TestCert;

constexpr const char* kRealm = "camera";

std::string Hex(const unsigned char* bytes, unsigned int length, const char* separator) {
    std::string hex;
    char pair[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02X", bytes[i]);
        hex += (i > 0 ? separator : "") + std::string(pair);
    }
    return hex;
}

std::string Sha256Hex(const std::string& bytes) {
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), hash, &length, EVP_sha256(), nullptr);
    std::string hex = Hex(hash, length, "");
    for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return hex;
}

// The certificate's SHA-256 fingerprint, "AB:CD:...".
std::string Fingerprint(const TestCert& cert) {
    FILE* f = std::fopen(cert.CertFile.c_str(), "r");
    if (f == nullptr) return "";
    X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (x == nullptr) return "";
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    X509_digest(x, EVP_sha256(), hash, &length);
    X509_free(x);
    return Hex(hash, length, ":");
}

// Upper-case hex digits only: fingerprints compared whatever their separators.
std::string Digits(const std::string& text) {
    std::string digits;
    for (char c : text) {
        if (std::isxdigit(static_cast<unsigned char>(c))) {
            digits += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
    }
    return digits;
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A field of a report record as text; empty when it is null or missing.
std::string Field(const json& record, const char* key) {
    if (!record.contains(key) || !record[key].is_string()) return "";
    return record[key].get<std::string>();
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class CliPeersTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir_.Valid()); }
    void TearDown() override { cameras_.clear(); }

    // A plain camera on loopback with the test's accounts. After an accepted upgrade it
    // restarts briefly and comes back with the next build, as a camera does.
    simcam::SimCamera& AddCamera(const std::function<void(simcam::Config&)>& change = {}) {
        simcam::Config config = FleetCameraConfig();
        config.FinishScript = {"1", "0"};
        config.Restart = simcam::RestartMode::NewVersion;
        config.RestartMs = 300;
        if (change) change(config);
        cameras_.push_back(std::make_unique<simcam::SimCamera>(config));
        EXPECT_TRUE(cameras_.back()->Start());
        return *cameras_.back();
    }

    // An isolated user: passwords in the environment, no settings file, known cameras in
    // state (a folder of the test's), no proxy unless proxy is given.
    Child::Options Environment(const std::string& state, const std::string& proxy = "") const {
        Child::Options options;
        options.Environment = {"XDG_CONFIG_HOME=" + dir_.Path().string(),
                               "XDG_STATE_HOME=" + dir_.File(state),
                               std::string("TARNWICK_DEFAULT_PASSWORD=") + kAdminPassword,
                               std::string("TARNWICK_MAKER_USER=") + kMakerUser,
                               std::string("TARNWICK_MAKER_PASSWORD=") + kMakerPassword};
        options.Unset = {"HTTP_PROXY", "TARNWICK_DISCOVERY_TARGET"};
        if (proxy.empty()) {
            options.Unset.push_back("http_proxy");
        } else {
            options.Environment.push_back("http_proxy=" + proxy);
        }
        return options;
    }

    struct Run {
        int Status;
        std::string Out;
        std::string Err;
        json Record;  // the one camera's record of --format json; empty when there is none
    };
    Run Cli(std::vector<std::string> args, const Child::Options& options, int ms = 60000) {
        args.insert(args.begin(), TW_CLI_PROGRAM);
        args.insert(args.begin() + 2, {"--format", "json"});
        Child child(args, options);
        EXPECT_TRUE(child.Started());
        const int status = child.Wait(ms);
        Run run{status, child.Output(), child.Error(), json::object()};
        const json doc = json::parse(run.Out, nullptr, false);
        if (doc.is_array() && doc.size() == 1 && doc[0].is_object()) run.Record = doc[0];
        return run;
    }
    Run Cli(const std::vector<std::string>& args) { return Cli(args, Environment("state")); }

    std::string Package(size_t size) {
        std::string bytes(size, '\0');
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 % 251);
        return dir_.Write("package.pck", bytes);
    }

    std::string KnownCameras(const std::string& state = "state") const {
        return ReadFile(dir_.Path() / state / "tarnwick" / "known_cameras");
    }

    // A whole update with --verify of package; the camera must have received it intact, once
    // more than before, and come back with the next build.
    void ExpectUpdated(simcam::SimCamera& camera, const std::string& package,
                       std::vector<std::string> args, const Child::Options& options) {
        const int before = camera.GetStats().UploadsComplete;
        args.insert(args.begin(), {"update", "--package", package, "--verify", "--verify-interval",
                                   "0.2", "--verify-timeout", "30"});
        const Run run = Cli(args, options);
        EXPECT_EQ(0, run.Status) << run.Out << run.Err;
        EXPECT_EQ("success", Field(run.Record, "outcome")) << run.Out;
        EXPECT_EQ(fs::file_size(package), run.Record.value("bytes", uint64_t{0}));
        const simcam::Stats stats = camera.GetStats();
        EXPECT_EQ(before + 1, stats.UploadsComplete);
        EXPECT_EQ(Sha256Hex(ReadFile(package)), stats.UploadSha256);
        // Read again after the restart: the build that came back.
        EXPECT_NE(Field(run.Record, "version"), Field(run.Record, "version_after"));
    }

    testsupport::TempDir dir_{"tarnwick-peers-test"};
    std::vector<std::unique_ptr<simcam::SimCamera>> cameras_;
};

// nginx terminates TLS and streams the upload to the plain camera. The first contact stores
// the certificate's fingerprint; once nginx serves another certificate the camera fails, and
// nothing of the request reaches the camera behind it.
TEST_F(CliPeersTest, ThroughNginxTrustsTheFirstCertificateAndRefusesAChangedOne) {
    simcam::SimCamera& camera = AddCamera();
    const std::string dir = dir_.Path().string();
    const TestCert first = MakeTestCert(dir, "first", "camera", {"DNS:camera.test"});
    const TestCert second = MakeTestCert(dir, "second", "camera", {"DNS:camera.test"});
    ASSERT_FALSE(first.CertFile.empty() || second.CertFile.empty());
    const std::string proxy = NginxServer::StreamingProxyTo(camera.HttpPort());
    NginxServer nginx({first.CertFile, first.KeyFile, proxy});
    if (!nginx.Running()) GTEST_SKIP() << nginx.Problem();
    const std::string hostPort = "127.0.0.1:" + std::to_string(nginx.Port());
    const std::string url = "https://" + hostPort;

    const Run info = Cli({"info", url});
    EXPECT_EQ(0, info.Status) << info.Out << info.Err;
    EXPECT_EQ("SC-100-1.0.6", Field(info.Record, "version")) << info.Out;
    EXPECT_EQ("https", Field(info.Record, "scheme")) << info.Out;
    EXPECT_EQ(nginx.Port(), info.Record.value("port", 0));
    const std::vector<std::string> known = Lines(KnownCameras());
    ASSERT_EQ(1u, known.size()) << KnownCameras();
    EXPECT_EQ(0u, known[0].find(hostPort + " ")) << known[0];
    EXPECT_EQ(Digits(Fingerprint(first)), Digits(known[0].substr(hostPort.size())));

    const std::string package = Package(3 * 1024 * 1024 + 17);
    ExpectUpdated(camera, package, {url}, Environment("state"));

    ASSERT_TRUE(nginx.Restart({second.CertFile, second.KeyFile, proxy})) << nginx.Problem();
    const size_t heads = camera.GetStats().Heads.size();
    const Run changed = Cli({"info", url});
    EXPECT_NE(0, changed.Status);
    EXPECT_EQ("failure", Field(changed.Record, "outcome")) << changed.Out;
    const std::string message = Field(changed.Record, "message");
    const size_t was = message.find("Certificate changed (was ");
    const size_t now = message.find(", now ");
    ASSERT_NE(std::string::npos, was) << message;
    ASSERT_NE(std::string::npos, now) << message;
    EXPECT_EQ(Fingerprint(first).substr(0, 11), message.substr(was + 25, 11)) << message;
    EXPECT_EQ(Fingerprint(second).substr(0, 11), message.substr(now + 6, 11)) << message;
    EXPECT_EQ(known, Lines(KnownCameras()));
    EXPECT_EQ(heads, camera.GetStats().Heads.size());
}

// The other ways to trust, each against the same nginx serving a certificate for localhost
// signed by a test CA: a trusted connection reaches the camera, a refused one sends it nothing.
TEST_F(CliPeersTest, ThroughNginxTheCaChecksTheNameAndAPinTheCertificate) {
    simcam::SimCamera& camera = AddCamera();
    const std::string dir = dir_.Path().string();
    const TestCert ca = MakeTestCert(dir, "ca", "Test CA", {}, nullptr, true);
    const TestCert otherCa = MakeTestCert(dir, "other-ca", "Other CA", {}, nullptr, true);
    const TestCert leaf = MakeTestCert(dir, "leaf", "localhost", {"DNS:localhost"}, &ca);
    const TestCert stranger = MakeTestCert(dir, "stranger", "localhost", {"DNS:localhost"});
    ASSERT_FALSE(ca.CertFile.empty() || otherCa.CertFile.empty() || leaf.CertFile.empty() ||
                 stranger.CertFile.empty());
    NginxServer nginx(
        {leaf.CertFile, leaf.KeyFile, NginxServer::StreamingProxyTo(camera.HttpPort())});
    if (!nginx.Running()) GTEST_SKIP() << nginx.Problem();
    const std::string port = std::to_string(nginx.Port());
    const std::string byName = "https://localhost:" + port;
    const std::string byAddress = "https://127.0.0.1:" + port;

    const struct {
        std::vector<std::string> Trust;
        std::string Url;
        bool Passes;
    } rows[] = {
        {{"--tls-ca", ca.CertFile}, byName, true},
        // The certificate names localhost only.
        {{"--tls-ca", ca.CertFile}, byAddress, false},
        {{"--tls-ca", otherCa.CertFile}, byName, false},
        {{"--tls-fingerprint", Fingerprint(leaf)}, byAddress, true},
        {{"--tls-fingerprint", Fingerprint(stranger)}, byAddress, false},
        {{"--tls-new", "refuse"}, byAddress, false},
    };
    // By name only where the hosts file answers it.
    const std::string noLocalhost = testsupport::LocalhostSkipReason();
    int row = 0;
    for (const auto& r : rows) {
        if (!noLocalhost.empty() && r.Url == byName) continue;
        SCOPED_TRACE(r.Trust[0] + " " + r.Trust[1] + " " + r.Url);
        // Every row a first contact.
        const std::string state = "state-" + std::to_string(row++);
        std::vector<std::string> args = {"info"};
        args.insert(args.end(), r.Trust.begin(), r.Trust.end());
        args.push_back(r.Url);
        const size_t heads = camera.GetStats().Heads.size();
        const Run run = Cli(args, Environment(state));
        if (r.Passes) {
            EXPECT_EQ(0, run.Status) << run.Out << run.Err;
            EXPECT_EQ("SC-100-1.0.6", Field(run.Record, "version")) << run.Out;
            EXPECT_LT(heads, camera.GetStats().Heads.size());
        } else {
            EXPECT_NE(0, run.Status) << run.Out << run.Err;
            EXPECT_EQ("failure", Field(run.Record, "outcome")) << run.Out;
            EXPECT_EQ(heads, camera.GetStats().Heads.size());
            EXPECT_EQ("", KnownCameras(state));
        }
    }
    if (!noLocalhost.empty()) GTEST_SKIP() << "the rows by name: " << noLocalhost;
}

// Apache asks for Digest on both accounts' paths and hands the camera Basic credentials of its
// own. auto and digest alike send each run's first request without credentials, learn Digest
// from its refusal and never send Basic; a wrong maker password is refused on the completion
// status, and no upload goes through.
TEST_F(CliPeersTest, ThroughApacheDigestUpdatesWithAutoAndDigest) {
    // Apache keeps its connections to the camera for the next request; the simulated camera
    // serves none after an upload on the upload's connection unless it closes it.
    simcam::SimCamera& camera =
        AddCamera([](simcam::Config& c) { c.UploadCloseAfterAnswer = true; });
    const std::string dir = dir_.Path().string();
    const TestCert cert = MakeTestCert(dir, "apache", "camera", {"DNS:camera.test"});
    ASSERT_FALSE(cert.CertFile.empty());
    auto base64 = [](const std::string& text) {
        std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
        const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(text.data()),
                                      static_cast<int>(text.size()));
        out.resize(static_cast<size_t>(n));
        return out;
    };
    auto location = [&](const std::string& path, const std::string& user,
                        const std::string& password) {
        return "<Location " + path + ">\n" + "AuthType Digest\nAuthName \"" + kRealm +
               "\"\nAuthDigestProvider file\nAuthUserFile @DIR@/users.digest\n" + "Require user " +
               user + "\nRequestHeader set Authorization \"Basic " + base64(user + ":" + password) +
               "\"\n</Location>\n";
    };
    ApacheServer::Site site;
    site.CertFile = cert.CertFile;
    site.KeyFile = cert.KeyFile;
    site.Modules = {"authz_user", "authn_file", "auth_digest", "headers", "proxy", "proxy_http"};
    site.Files = {
        {"users.digest", ApacheServer::DigestUser("admin", kRealm, kAdminPassword) +
                             ApacheServer::DigestUser(kMakerUser, kRealm, kMakerPassword)}};
    // retry=0: the camera's restart (connections refused) must not bar it for a minute.
    // disablereuse: the camera closes its side after each answer, and a pooled connection
    // reused just as that close arrives gives a 502 on a busy machine.
    site.Directives = "ProxyPass / http://127.0.0.1:" + std::to_string(camera.HttpPort()) +
                      "/ retry=0 disablereuse=On\n" +
                      location("/cgi/admin/", "admin", kAdminPassword) +
                      location("/cgi/maker/", kMakerUser, kMakerPassword);
    ApacheServer apache(site);
    if (!apache.Running()) GTEST_SKIP() << apache.Problem();
    const std::string url = "https://127.0.0.1:" + std::to_string(apache.Port());
    const std::string package = Package(2 * 1024 * 1024 + 5);

    // The access log's lines from line from on, each ending in its Authorization scheme.
    auto linesFrom = [&](size_t from) {
        const std::vector<std::string> all = Lines(apache.AccessLog());
        return std::vector<std::string>(all.begin() + static_cast<long>(std::min(from, all.size())),
                                        all.end());
    };
    auto endsWith = [](const std::string& line, const std::string& end) {
        return line.size() >= end.size() &&
               line.compare(line.size() - end.size(), end.size(), end) == 0;
    };
    for (const std::string mode : {"auto", "digest"}) {
        SCOPED_TRACE(mode);
        const size_t before = Lines(apache.AccessLog()).size();
        const Run info = Cli({"info", "--auth", mode, url});
        EXPECT_EQ(0, info.Status) << info.Out << info.Err;
        EXPECT_EQ(0u, Field(info.Record, "version").find("SC-100-")) << info.Out;
        EXPECT_EQ("digest", Field(info.Record, "auth")) << info.Out;
        const size_t between = Lines(apache.AccessLog()).size();
        ExpectUpdated(camera, package, {"--auth", mode, url}, Environment("state"));

        // Each run: the first request bare and refused, every later one Digest.
        for (const auto& run : {linesFrom(before), linesFrom(between)}) {
            ASSERT_FALSE(run.empty());
            EXPECT_TRUE(endsWith(run[0], "\" 401 -")) << run[0];
        }
        const std::vector<std::string> lines = linesFrom(before);
        int bare = 0;
        int digestPassed = 0;
        for (const std::string& line : lines) {
            EXPECT_FALSE(endsWith(line, " Basic")) << line;
            bare += endsWith(line, " -") ? 1 : 0;
            if (line.find("\" 200 Digest") != std::string::npos) ++digestPassed;
        }
        // One bare request per run; info, the version read, the maker's check, the upload, the
        // finish polls, the version reads after it.
        EXPECT_EQ(2, bare) << ::testing::PrintToString(lines);
        EXPECT_GE(digestPassed, 5) << ::testing::PrintToString(lines);
        EXPECT_NE(std::string::npos, linesFrom(between).back().find(" Digest"));
    }

    // A wrong maker password: refused on the completion status, the package never sent.
    Child::Options wrong = Environment("state");
    for (std::string& variable : wrong.Environment) {
        if (variable.rfind("TARNWICK_MAKER_PASSWORD=", 0) == 0) {
            variable = "TARNWICK_MAKER_PASSWORD=not-the-maker-password";
        }
    }
    const int uploads = camera.GetStats().Uploads;
    const size_t before = Lines(apache.AccessLog()).size();
    const Run refused = Cli({"update", "--package", package, url}, wrong);
    EXPECT_NE(0, refused.Status);
    EXPECT_EQ("failure", Field(refused.Record, "outcome")) << refused.Out;
    EXPECT_EQ("Http Response Error!: wrong user or password (HTTP 401) for the maker account " +
                  std::string(kMakerUser),
              Field(refused.Record, "message"));
    EXPECT_EQ(uploads, camera.GetStats().Uploads);
    const std::vector<std::string> lines = linesFrom(before);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(endsWith(lines[0], "\" 401 -")) << lines[0];
    for (const std::string& line : lines) {
        EXPECT_EQ(std::string::npos, line.find("\"POST ")) << line;
        EXPECT_FALSE(endsWith(line, " Basic")) << line;
    }
    EXPECT_TRUE(endsWith(lines.back(), "finish.cgi HTTP/1.1\" 401 Digest"))
        << ::testing::PrintToString(lines);
}

// An https:// camera behind the user's proxy: the TLS session goes through squid's CONNECT
// tunnel, end to end with the camera.
TEST_F(CliPeersTest, ThroughSquidByConnect) {
    const TestCert cert = MakeTestCert(dir_.Path().string(), "camera", "camera", {"IP:127.0.0.1"});
    ASSERT_FALSE(cert.CertFile.empty());
    simcam::SimCamera& camera = AddCamera([&](simcam::Config& c) {
        c.TlsCert = cert.CertFile;
        c.TlsKey = cert.KeyFile;
    });
    testsupport::SquidProxy squid;
    if (!squid.Running()) GTEST_SKIP() << squid.Problem();
    const std::string url = "https://127.0.0.1:" + std::to_string(camera.HttpPort());
    const Child::Options options = Environment("state", squid.Url());

    const Run info = Cli({"info", url}, options);
    EXPECT_EQ(0, info.Status) << info.Out << info.Err;
    EXPECT_EQ("SC-100-1.0.6", Field(info.Record, "version")) << info.Out;
    ExpectUpdated(camera, Package(1024 * 1024 + 3), {url}, options);
    EXPECT_NE(std::string::npos,
              squid.AccessLog().find("CONNECT 127.0.0.1:" + std::to_string(camera.HttpPort())))
        << squid.AccessLog();
}

}  // namespace
