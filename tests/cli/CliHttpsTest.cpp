// tarnwick-cli against simulated cameras that speak HTTPS and ask for Digest: addresses with
// their scheme, the trust in certificates (known cameras, a CA, a pinned fingerprint), the
// credentials' scheme learned before the upload, and the Host field on every request.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CsvParse.h"
#include "support/Child.h"
#include "support/FleetCamera.h"
#include "support/FleetCli.h"
#include "support/TempDir.h"
#include "support/TestCert.h"
#include "support/TestSupport.h"
#include "tools/simcam/SimCamera.h"

namespace {

namespace fs = std::filesystem;
using clitest::ParseCsv;
using nlohmann::json;
using testsupport::Child;
using testsupport::MakeTestCert;
using testsupport::TestCert;

// A non-empty separator also selects upper case, and an empty one lower case: the bytes 0x0a 0xff
// give "0A:FF" with ":" and "0aff" with "". Fingerprint depends on the first form and Sha256 on
// the second, so the two effects cannot be changed apart from each other here.
std::string Hex(const unsigned char* bytes, unsigned size, const char* separator) {
    std::string text;
    // Two digits and the terminating null; an unsigned char never needs more than two hex digits.
    char two[3];
    for (unsigned i = 0; i < size; ++i) {
        std::snprintf(two, sizeof two, separator[0] != '\0' ? "%02X" : "%02x", bytes[i]);
        // Put before each byte but the first, so the text has no trailing separator.
        if (i > 0) text += separator;
        text += two;
    }
    return text;
}

// The SHA-256 fingerprint of a PEM certificate, "AB:CD:...".
std::string Fingerprint(const std::string& certFile) {
    FILE* file = std::fopen(certFile.c_str(), "r");
    // A file that cannot be opened or parsed gives an empty string, not a test failure at this
    // point.
    if (file == nullptr) return "";
    // The parsed certificate is a new object owned here, so the file can be closed at once, while
    // the certificate must be released with X509_free after the digest is taken.
    X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (cert == nullptr) return "";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    // The digest covers the certificate's whole DER encoding, not just its key. SHA-256 sets size
    // to 32, so the text has 64 digits and 31 colons, 95 characters.
    X509_digest(cert, EVP_sha256(), digest, &size);
    X509_free(cert);
    return Hex(digest, size, ":");
}

// Lower-case hex without separators, the form the simulated camera's UploadSha256 is compared
// with.
std::string Sha256(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    return Hex(digest, size, "");
}

// A missing file reads as an empty string. SetUp uses this to notice a certificate that was not
// written.
std::string ReadText(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Each test gets its own temporary directory, certificates and cameras. The state directory lies
// inside that directory and is handed to each Cli call, so what one run stores in known_cameras is
// there for the next run of the same test, but never for another test.
class CliHttpsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.Valid());
        // self_ and other_ carry the same subject and address, so swapping one for the other on a
        // port leaves the fingerprint as the sign of the change, not a name mismatch.
        self_ = MakeTestCert(dir_.Path(), "self", "camera", {"IP:127.0.0.1"});
        other_ = MakeTestCert(dir_.Path(), "other", "camera", {"IP:127.0.0.1"});
        ca_ = MakeTestCert(dir_.Path(), "ca", "Site CA", {}, nullptr, true);
        // Must come after ca_, which issues it.
        signed_ = MakeTestCert(dir_.Path(), "signed", "camera", {"IP:127.0.0.1"}, &ca_);
        for (const TestCert* c : {&self_, &other_, &ca_, &signed_}) {
            // A fatal failure in SetUp keeps the test body from running, so a missing certificate
            // shows up here and not as a puzzling TLS error.
            ASSERT_FALSE(ReadText(c->CertFile).empty());
        }
    }
    // Ends the cameras while dir_, which holds their certificate and key files, still exists.
    void TearDown() override { cameras_.clear(); }

    // A camera with the test's passwords; over TLS with cert unless null.
    simcam::SimCamera& AddCamera(const TestCert* cert,
                                 const std::function<void(simcam::Config&)>& change = {}) {
        simcam::Config config = FleetCameraConfig();
        config.FinishScript = {"0"};
        config.UploadCloseAfterAnswer = true;
        if (cert != nullptr) {
            config.TlsCert = cert->CertFile;
            config.TlsKey = cert->KeyFile;
        }
        // Applied last, so a test can override anything set above, as the fixed HttpPort of a
        // replacement camera does. The check is needed because calling an empty std::function
        // throws.
        if (change) change(config);
        // Held by pointer so that the returned reference stays valid when the vector grows; it
        // ends when the entry is removed.
        cameras_.push_back(std::make_unique<simcam::SimCamera>(config));
        // An EXPECT, because the ASSERT macros return without a value and cannot be used in a
        // function that returns a reference.
        EXPECT_TRUE(cameras_.back()->Start());
        return *cameras_.back();
    }

    // The host can be replaced to reach the same camera under a name its certificate does not
    // list.
    static std::string Https(const simcam::SimCamera& camera, const char* host = "127.0.0.1") {
        return std::string("https://") + host + ":" + std::to_string(camera.HttpPort());
    }

    fs::path State() const { return dir_.Path() / "state"; }
    fs::path KnownFile() const { return State() / "tarnwick" / "known_cameras"; }

    struct Run {
        int Status;
        std::string Out;
        std::string Err;
    };
    Run Cli(std::vector<std::string> args) {
        const testsupport::CliRun run = testsupport::RunCliWithFleetAccounts(
            TW_CLI_PROGRAM, std::move(args), dir_.Path().string(), State().string());
        return Run{run.Status, run.Out, run.Err};
    }

    static json Records(const Run& run) {
        // With exceptions turned off, bad JSON gives a discarded value that is not an array. The
        // caller then gets an empty array, and its check on the record count fails instead of the
        // test throwing.
        const json doc = json::parse(run.Out, nullptr, false);
        EXPECT_TRUE(doc.is_array()) << run.Out << run.Err;
        return doc.is_array() ? doc : json::array();
    }

    // Declared first among the data members and so destroyed last, after the cameras that use its
    // files.
    testsupport::TempDir dir_{"tarnwick-cli-https"};
    TestCert self_, other_, ca_, signed_;
    // In the order of the AddCamera calls; tests match records to cameras by this index.
    std::vector<std::unique_ptr<simcam::SimCamera>> cameras_;
};

// A hosts file of both schemes; the https cameras take Digest only. info's first contact stores
// each https camera's fingerprint; update --verify then sends each camera its package once,
// whole, and every request names its camera in a Host field.
TEST_F(CliHttpsTest, MixedSchemesAreReadAndUpdatedWholeOverTls) {
    const auto restarting = [](simcam::Config& c) {
        c.Auth = simcam::AuthScheme::Digest;
        c.Restart = simcam::RestartMode::NewVersion;
        c.RestartMs = 100;
    };
    simcam::SimCamera& a = AddCamera(&self_, restarting);
    simcam::SimCamera& b = AddCamera(&other_, restarting);
    simcam::SimCamera& plain = AddCamera(nullptr, [](simcam::Config& c) {
        c.Restart = simcam::RestartMode::NewVersion;
        c.RestartMs = 100;
    });
    // The comment line, the upper-case scheme and the trailing slash are deliberate variety: the
    // expected rows are the same as for the plain spelling. The order here must match the
    // AddCamera calls, as later checks compare by index.
    const std::string hosts = dir_.Write(
        "hosts", "# site\n" + Https(a) + "\nHTTPS://127.0.0.1:" + std::to_string(b.HttpPort()) +
                     "/\nhttp://127.0.0.1:" + std::to_string(plain.HttpPort()) + "\n");

    const Run info = Cli({"info", "--format", "csv", "--hosts-file", hosts});
    EXPECT_EQ(0, info.Status) << info.Out << info.Err;
    const auto rows = ParseCsv(info.Out);
    ASSERT_EQ(4u, rows.size()) << info.Out;
    // Pins the column numbers used below, so a moved column fails here by name.
    ASSERT_EQ("scheme", rows[0][12]);
    ASSERT_EQ("auth", rows[0][13]);
    const std::vector<std::vector<std::string>> expected = {
        {"https", "digest"}, {"https", "digest"}, {"http", "basic"}};
    // Row 0 is the header, so camera i is in row i + 1.
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ("success", rows[i + 1][5]) << rows[i + 1][6];
        EXPECT_EQ("SC-100-1.0.6", rows[i + 1][3]);
        EXPECT_EQ(expected[i][0], rows[i + 1][12]);
        EXPECT_EQ(expected[i][1], rows[i + 1][13]);
    }
    // One line per https camera, in the order their first contacts ended.
    std::set<std::string> lines;
    std::istringstream known(ReadText(KnownFile()));
    for (std::string line; std::getline(known, line);) lines.insert(line);
    // Equality of the sets also shows that the plain HTTP camera got no line.
    EXPECT_EQ(
        (std::set<std::string>{
            "127.0.0.1:" + std::to_string(a.HttpPort()) + " " + Fingerprint(self_.CertFile),
            "127.0.0.1:" + std::to_string(b.HttpPort()) + " " + Fingerprint(other_.CertFile)}),
        lines);
    struct stat folder {};
    ASSERT_EQ(0, stat(KnownFile().parent_path().c_str(), &folder));
    // The folder is open to its owner alone; the mask drops the file type bits from st_mode.
    EXPECT_EQ(0700u, folder.st_mode & 0777);

    std::string bytes(300000, '\0');
    // The pattern starts 0, 131, 11 (262 % 251) and repeats every 251 bytes. That period is prime,
    // so it does not line up with power-of-two buffers, and a lost or swapped block changes the
    // hash.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 % 251);
    const std::string package = dir_.Write("fw.pck", bytes);
    const std::string journal = dir_.File("journal");
    const Run update = Cli({"update", "--package", package, "--verify", "--verify-interval", "0.1",
                            "--journal", journal, "--format", "json", "--hosts-file", hosts});
    EXPECT_EQ(0, update.Status) << update.Out << update.Err;
    const json records = Records(update);
    ASSERT_EQ(3u, records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ("success", records[i]["outcome"]) << records[i].dump();
        EXPECT_EQ("SC-100-1.0.7", records[i]["version_after"]);
        EXPECT_EQ(expected[i][0], records[i]["scheme"]);
        EXPECT_EQ(expected[i][1], records[i]["auth"]);
        const simcam::Stats stats = cameras_[i]->GetStats();
        EXPECT_EQ(1, stats.Uploads);
        EXPECT_EQ(1, stats.UploadsComplete);
        EXPECT_EQ(Sha256(bytes), stats.UploadSha256);
        // The leading line break ties the match to the start of a header line, and the one added
        // in the loop ends it, so port 8080 is not satisfied by 80801.
        const std::string host = "\r\nHost: 127.0.0.1:" + std::to_string(cameras_[i]->HttpPort());
        for (const std::string& head : stats.Heads) {
            EXPECT_NE(std::string::npos, head.find(host + "\r\n")) << head;
        }
    }
    EXPECT_EQ(records[0]["host"], "127.0.0.1");

    // The journal keeps the scheme for its report.
    const json report = Records(Cli({"report", "--format", "json", journal}));
    ASSERT_EQ(3u, report.size());
    for (const json& r : report) {
        // Picked by port, so the check does not depend on the order of the report.
        EXPECT_EQ(r["port"] == plain.HttpPort() ? "http" : "https", r["scheme"]) << r.dump();
    }
}

// A camera whose certificate changed since the last run fails with both fingerprints, and is
// not tried again; the other camera goes on, and the known cameras' file keeps what it had.
TEST_F(CliHttpsTest, AChangedCertificateFailsThatCameraOnly) {
    AddCamera(&self_);
    // Both cameras start with the same certificate on the same address, so the port is what tells
    // their known entries apart.
    simcam::SimCamera& changing = AddCamera(&self_);
    const std::string first = Https(*cameras_[0]);
    const std::string second = Https(changing);
    ASSERT_EQ(0, Cli({"info", first, second}).Status);
    const std::string known = ReadText(KnownFile());

    // Copied before pop_back, which destroys the camera that changing refers to and frees its port
    // for the replacement.
    const uint16_t port = changing.HttpPort();
    cameras_.pop_back();
    AddCamera(&other_, [&](simcam::Config& c) { c.HttpPort = port; });
    const Run run = Cli({"info", "--format", "json", first, second});
    // One success and one failure give 1; a run whose sole camera fails gives 3, as
    // TrustByCaPinOrKnownCameras checks.
    EXPECT_EQ(1, run.Status) << run.Err;
    const json records = Records(run);
    ASSERT_EQ(2u, records.size());
    EXPECT_EQ("success", records[0]["outcome"]);
    EXPECT_EQ("failure", records[1]["outcome"]);
    EXPECT_EQ("Certificate changed (was " + Fingerprint(self_.CertFile) + ", now " +
                  Fingerprint(other_.CertFile) + ")",
              records[1]["message"]);
    EXPECT_TRUE(records[1]["auth"].is_null());
    EXPECT_EQ(known, ReadText(KnownFile()));

    // Not tried again: no retry changes a certificate.
    const std::string package = dir_.Write("fw.pck", std::string(1000, 'p'));
    const json update = Records(Cli({"update", "--package", package, "--retries", "2",
                                     "--retry-delay", "0.01", "--format", "json", first, second}));
    ASSERT_EQ(2u, update.size());
    EXPECT_EQ("success", update[0]["outcome"]);
    EXPECT_EQ("failure", update[1]["outcome"]);
    // Two retries would allow three attempts, so 1 shows that none was used.
    EXPECT_EQ(1, update[1]["attempts"]);
    EXPECT_EQ(0u, update[1]["message"].get<std::string>().find("Certificate changed (was "));
    // The last camera is now the replacement, and no upload reached it.
    EXPECT_EQ(0, cameras_.back()->GetStats().Uploads);
    EXPECT_EQ(known, ReadText(KnownFile()));
}

// A camera that comes back from its upgrade with another certificate fails at once: waiting
// does not change a certificate.
TEST_F(CliHttpsTest, ACameraBackWithAnotherCertificateIsNotWaitedFor) {
    // This camera does not return by itself, which leaves its port to the replacement. There is no
    // info run beforehand: the update's own first contact supplies the "was" fingerprint.
    simcam::SimCamera& camera =
        AddCamera(&self_, [](simcam::Config& c) { c.Restart = simcam::RestartMode::NeverBack; });
    const std::string address = Https(camera);
    const uint16_t port = camera.HttpPort();
    std::unique_ptr<simcam::SimCamera> renewed;
    // A thread is needed because Cli blocks until the program ends, while the swap must happen in
    // the middle of that run.
    std::thread swap([&] {
        // If no restart is seen within 30 seconds the swap is given up, and the checks on the
        // message below fail.
        if (!camera.WaitFor([](const simcam::Stats& s) { return s.Restarts > 0; }, 30000)) return;
        // The restart begins before the finish answer goes out: Stop would cut it off.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        camera.Stop();
        simcam::Config config;
        config.HttpPort = port;
        config.DiscoveryEnabled = false;
        config.AdminPassword = kAdminPassword;
        config.TlsCert = other_.CertFile;
        config.TlsKey = other_.KeyFile;
        // Owned outside the lambda, so the replacement keeps answering after the thread has
        // finished.
        renewed = std::make_unique<simcam::SimCamera>(config);
        EXPECT_TRUE(renewed->Start());
    });
    const std::string package = dir_.Write("fw.pck", std::string(1000, 'p'));
    const auto start = std::chrono::steady_clock::now();
    const Run run = Cli({"update", "--package", package, "--verify", "--verify-interval", "0.1",
                         "--verify-timeout", "30", "--format", "json", address});
    // Destroying a joinable thread ends the process, so no ASSERT or early return may be placed
    // between the thread's start and this join.
    swap.join();
    // Well under the 30-second verify timeout, so a run that waited it out would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    const json records = Records(run);
    ASSERT_EQ(1u, records.size()) << run.Err;
    EXPECT_EQ("failure", records[0]["outcome"]);
    // The "Installed; " prefix shows that the package went in and that the failure belongs to the
    // check afterwards.
    EXPECT_EQ("Installed; Certificate changed (was " + Fingerprint(self_.CertFile) + ", now " +
                  Fingerprint(other_.CertFile) + ")",
              records[0]["message"]);
}

// Each way of trusting a certificate, right and wrong; a CA or a pin keeps no known cameras.
TEST_F(CliHttpsTest, TrustByCaPinOrKnownCameras) {
    simcam::SimCamera& selfSigned = AddCamera(&self_);
    simcam::SimCamera& caSigned = AddCamera(&signed_);
    std::string wrongPin(95, 'A');  // 32 bytes, "AA:AA:..."
    // Colons go to positions 2, 5, ... 92, which is 31 of them, leaving 64 digits: a well-formed
    // fingerprint that fails by its value, not its format.
    for (size_t i = 2; i < wrongPin.size(); i += 3) wrongPin[i] = ':';
    // The same fingerprint in lower case without colons.
    std::string plainPin;
    for (const char c : Fingerprint(self_.CertFile)) {
        // The cast to unsigned char is needed because tolower is undefined for negative values.
        if (c != ':') plainPin += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* message;  // the start of the message; null: success
    } rows[] = {
        {"an unknown camera refused",
         {"--tls-new", "refuse", Https(selfSigned)},
         "Certificate unknown ("},
        {"the pinned fingerprint",
         {"--tls-fingerprint", Fingerprint(self_.CertFile), Https(selfSigned)},
         nullptr},
        {"a pin in lower case without colons",
         {"--tls-fingerprint", plainPin, Https(selfSigned)},
         nullptr},
        {"another fingerprint",
         {"--tls-fingerprint", wrongPin, Https(selfSigned)},
         "Certificate does not match the pinned one"},
        {"signed by the CA for its address", {"--tls-ca", ca_.CertFile, Https(caSigned)}, nullptr},
        {"signed by the CA, but for another name",
         {"--tls-ca", ca_.CertFile, Https(caSigned, "localhost")},
         "Certificate not trusted: "},
        {"not signed by the CA",
         {"--tls-ca", ca_.CertFile, Https(selfSigned)},
         "Certificate not trusted: "},
        {"plain HTTP to a TLS port",
         {"http://127.0.0.1:" + std::to_string(caSigned.HttpPort())},
         "Read Camera info Fail: "},
    };
    // A camera by name is reached only where the hosts file answers the name.
    const std::string noLocalhost = testsupport::LocalhostSkipReason();
    for (const auto& row : rows) {
        // The address must stay the last argument of each row, since this is where the name is
        // looked for.
        if (!noLocalhost.empty() && row.args.back().find("localhost") != std::string::npos)
            continue;
        SCOPED_TRACE(row.name);
        std::vector<std::string> args = {"info", "--format", "json"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const Run run = Cli(args);
        const json records = Records(run);
        ASSERT_EQ(1u, records.size());
        if (row.message == nullptr) {
            EXPECT_EQ(0, run.Status) << run.Err;
            EXPECT_EQ("success", records[0]["outcome"]) << records[0].dump();
        } else {
            EXPECT_EQ(3, run.Status);
            EXPECT_EQ("failure", records[0]["outcome"]);
            EXPECT_EQ(0u, records[0]["message"].get<std::string>().find(row.message))
                << records[0].dump();
        }
        // The rows share one state directory, so a file written by one row would fail that row and
        // those after it.
        EXPECT_FALSE(fs::exists(KnownFile()));
    }
    // Called after the loop, so the remaining rows have been checked before the test is marked as
    // skipped.
    if (!noLocalhost.empty()) GTEST_SKIP() << "the row by name: " << noLocalhost;
}

// Against a camera that takes Digest only: auto learns it on one read before the upload, its first
// request without credentials, and neither auto nor digest ever sends Basic, each sending the
// package once; basic is refused with the 401 words before a package byte goes.
TEST_F(CliHttpsTest, DigestIsLearnedBeforeTheUpload) {
    const std::string package = dir_.Write("fw.pck", std::string(20000, 'p'));
    const struct {
        const char* auth;
        bool https;
        const char* outcome;
        const char* recorded;  // the report's auth
    } rows[] = {
        {"auto", false, "success", "digest"},
        {"digest", false, "success", "digest"},
        {"digest", true, "success", "digest"},
        {"basic", false, "failure", "basic"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.auth) + (row.https ? " https" : ""));
        // A new camera for each row, so the counts below belong to that row's run alone.
        simcam::SimCamera& camera = AddCamera(row.https ? &self_ : nullptr, [](simcam::Config& c) {
            c.Auth = simcam::AuthScheme::Digest;
            c.DigestNonceUses = 3;
        });
        // The plain rows give no scheme at all, which also covers a bare address and port being
        // taken as HTTP.
        const std::string address =
            (row.https ? Https(camera) : "127.0.0.1:" + std::to_string(camera.HttpPort()));
        const Run run =
            Cli({"update", "--package", package, "--auth", row.auth, "--format", "json", address});
        const json records = Records(run);
        ASSERT_EQ(1u, records.size());
        EXPECT_EQ(row.outcome, records[0]["outcome"]) << records[0].dump();
        EXPECT_EQ(row.recorded, records[0]["auth"]);
        const simcam::Stats stats = camera.GetStats();
        // The refused basic row must show no upload at all, not merely an incomplete one.
        EXPECT_EQ(std::string(row.outcome) == "success" ? 1 : 0, stats.Uploads);
        if (std::string(row.outcome) == "success") {
            EXPECT_EQ(1, stats.UploadsComplete);
        } else {
            EXPECT_NE(std::string::npos,
                      records[0]["message"].get<std::string>().find(
                          "wrong user or password (HTTP 401) for the maker account maker"));
        }
        if (std::string(row.auth) != "basic") {
            EXPECT_GT(stats.DigestAccepted, 0);
        }
        if (std::string(row.auth) != "basic") {
            // Guards the access to Heads[0] below. That first request carries no credentials even
            // with --auth digest, since a Digest answer is computed from the nonce in the camera's
            // challenge.
            ASSERT_FALSE(stats.Heads.empty());
            EXPECT_EQ(std::string::npos, stats.Heads[0].find("Authorization")) << stats.Heads[0];
            for (const std::string& head : stats.Heads) {
                EXPECT_EQ(std::string::npos, head.find("Authorization: Basic")) << head;
            }
        }
    }
}

}  // namespace
