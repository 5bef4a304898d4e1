// Requests over TLS against the simulated camera's HTTPS: the same bytes inside the tunnel as
// in the clear, and the camera's certificate trusted by its first contact, a pin, or a CA.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "camera/HttpCGI.h"
#include "camera/KnownCameras.h"
#include "net/Tls.h"
#include "support/FakePeer.h"
#include "support/SquidProxy.h"
#include "support/TempDir.h"
#include "support/TestCert.h"
#include "support/TestSupport.h"
#include "tools/simcam/SimCamera.h"

namespace {

using testsupport::MakeTestCert;
using testsupport::TempDir;
using testsupport::TestCert;

constexpr const char* kParamPath = "/cgi/admin/param.cgi?action=list&group=General&name=Brand";

simcam::Config CameraConfig(const TestCert* cert) {
    simcam::Config c;
    c.HttpPort = 0;
    c.DiscoveryEnabled = false;
    c.AdminPassword = "pw-admin";
    c.MakerUser = "maker";
    c.MakerPassword = "pw-maker";
    if (cert != nullptr) {
        c.TlsCert = cert->CertFile;
        c.TlsKey = cert->KeyFile;
    }
    return c;
}

std::string ReadFile(const std::string& file) {
    std::ifstream in(file);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// The upload's multipart body, its data cut in pieces of uneven sizes: smaller than a TLS
// record, exactly one, spanning several, and ending one short of a record.
class Package : public camera::BodySource {
  public:
    explicit Package(std::string data) {
        pieces_.push_back(
            "--B\r\nContent-Disposition: form-data; name=\"firmware.bin\"; "
            "filename=\"firmware.bin\"\r\nContent-Type: application/octet-stream\r\n"
            "Content-Length: " +
            std::to_string(data.size()) + "\r\n\r\n");
        constexpr size_t kSizes[] = {1, 1023, 16384, 40000, 7, 16383, 1024, 50000};
        for (size_t at = 0, i = 0; at < data.size(); ++i) {
            const size_t size = std::min(kSizes[i % std::size(kSizes)], data.size() - at);
            pieces_.push_back(data.substr(at, size));
            at += size;
        }
        pieces_.push_back("--B\r\n");
    }
    size_t Size() const {
        size_t size = 0;
        for (const std::string& piece : pieces_) size += piece.size();
        return size;
    }
    Step Next(std::string_view& piece) override {
        if (next_ == pieces_.size()) return Step::End;
        piece = pieces_[next_++];
        return Step::Piece;
    }

  private:
    std::vector<std::string> pieces_;
    size_t next_ = 0;
};

// Bytes that differ along the package, so that a piece out of place changes its hash.
std::string PackageData(size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 31 + i / 251) & 0xff);
    return data;
}

class CameraTlsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.Valid());
        self_ = MakeTestCert(dir_.Path(), "self", "camera", {"IP:127.0.0.1"});
        ASSERT_FALSE(self_.CertFile.empty());
        known_ = std::make_unique<camera::KnownCameras>(dir_.File("state/known_cameras"));
        trust_.Known = known_.get();
    }
    // A camera on a free port, HTTPS with cert, plain HTTP without.
    simcam::SimCamera& Camera(const TestCert* cert) {
        cameras_.push_back(std::make_unique<simcam::SimCamera>(CameraConfig(cert)));
        EXPECT_TRUE(cameras_.back()->Start());
        return *cameras_.back();
    }
    // A client aimed at host:port, over TLS judged by trust when given.
    std::unique_ptr<THttpCGI> Client(const std::string& host, int port,
                                     const camera::TlsTrust* trust) {
        auto cgi = std::make_unique<THttpCGI>();
        cgi->ProxyMode = 0;
        cgi->SetTarget(camera::Address{host, port});
        cgi->SetCredentials("admin", "pw-admin");
        cgi->Configure({.Tls = trust});
        return cgi;
    }
    // A query of kParamPath: its result, and why it could not connect in error_.
    int Query(THttpCGI& cgi) {
        const camera::QueryResult answer = cgi.Ask(kParamPath);
        error_ = answer.Error;
        return answer.Result;
    }
    // One query of kParamPath by Exchange, which tells how the connection went.
    static camera::ExchangeResult Get(THttpCGI& cgi) {
        char head[1024] = "";
        EXPECT_TRUE(cgi.BuildGetHead(head, sizeof head, kParamPath + 1) &&
                    cgi.AppendAuthorization(head, sizeof head));
        const std::string request = std::string(head) + "\r\n";
        char buffer[4096];
        return cgi.Exchange(request, nullptr, camera::QueryAnswer, buffer, sizeof buffer);
    }
    int Upload(THttpCGI& cgi, Package& package) {
        char head[1024] = "";
        std::string fields = "Content-Type: multipart/form-data; boundary=B\r\nContent-Length: " +
                             std::to_string(package.Size()) + "\r\n\r\n";
        EXPECT_TRUE(
            cgi.BuildPostHead(head, sizeof head, "cgi/maker/firmwareupgrade.cgi?type=Firmware") &&
            cgi.AppendAuthorization(head, sizeof head));
        const std::string request = head + fields;
        char buffer[4096];
        const camera::ExchangeResult x =
            cgi.Exchange(request, &package, camera::UploadAnswer, buffer, sizeof buffer);
        error_ = x.Error;
        return x.Result;
    }

    TempDir dir_{"tw-tls"};
    TestCert self_;
    std::unique_ptr<camera::KnownCameras> known_;
    camera::TlsTrust trust_;
    std::vector<std::unique_ptr<simcam::SimCamera>> cameras_;
    std::string error_;
};

TEST_F(CameraTlsTest, QueryAndUploadGoInsideTheTunnelUnchanged) {
    simcam::SimCamera& plain = Camera(nullptr);
    simcam::SimCamera& secure = Camera(&self_);
    for (auto* camera : {&plain, &secure}) {
        const bool tls = camera == &secure;
        auto cgi = Client("127.0.0.1", camera->HttpPort(), tls ? &trust_ : nullptr);
        cgi->SetCredentials("maker", "pw-maker");
        // The maker's account for the upload, the admin's for the query.
        auto admin = Client("127.0.0.1", camera->HttpPort(), tls ? &trust_ : nullptr);
        EXPECT_EQ(Query(*admin), qrOk) << error_;
        char brand[64] = "";
        EXPECT_TRUE(admin->FindParam("Brand", brand));
        EXPECT_STREQ(brand, "SimCam");
        Package package(PackageData(300000));
        EXPECT_EQ(Upload(*cgi, package), qrOk) << error_;
        EXPECT_TRUE(
            camera->WaitFor([](const simcam::Stats& s) { return s.UploadsChecked == 1; }, 5000));
    }
    const simcam::Stats a = plain.GetStats();
    const simcam::Stats b = secure.GetStats();
    ASSERT_EQ(a.Heads.size(), 2u);
    EXPECT_EQ(b.Heads, a.Heads);
    EXPECT_TRUE(b.UploadValid) << b.UploadError;
    EXPECT_EQ(b.UploadSha256, a.UploadSha256);
    EXPECT_EQ(b.UploadSize, 300000u);
}

// A camera that reads the package over TLS more slowly than the kernels take it: the body counts
// as delivered only once the connection's queue is empty after the last record, and the answer
// is awaited from then, however long after the handover the camera reads.
TEST_F(CameraTlsTest, AnUploadIsDeliveredWhenTheCameraTookTheLastRecord) {
    simcam::Config config = CameraConfig(&self_);
    config.UploadRate = 250000;
    config.ReceiveBuffer = 64 * 1024;
    simcam::SimCamera camera(config);
    ASSERT_TRUE(camera.Start());
    class Watched : public Package {
      public:
        using Package::Package;
        Step Next(std::string_view& piece) override {
            const Step step = Package::Next(piece);
            if (step == Step::End) handedAll_ = true;
            return step;
        }
        void Unacknowledged(uint64_t pending) override {
            if (handedAll_ && pending > 0) waitedAfterHandover = true;
        }
        void Delivered() override { ++deliveries; }

        bool waitedAfterHandover = false;
        int deliveries = 0;

      private:
        bool handedAll_ = false;
    };
    constexpr size_t kSize = 1500000;  // 6 s at the camera's pace
    Watched package(PackageData(kSize));
    auto cgi = Client("127.0.0.1", camera.HttpPort(), &trust_);
    cgi->SetCredentials("maker", "pw-maker");
    char head[1024] = "";
    ASSERT_TRUE(
        cgi->BuildPostHead(head, sizeof head, "cgi/maker/firmwareupgrade.cgi?type=Firmware") &&
        cgi->AppendAuthorization(head, sizeof head));
    const std::string request =
        std::string(head) + "Content-Type: multipart/form-data; boundary=B\r\nContent-Length: " +
        std::to_string(package.Size()) + "\r\n\r\n";
    char buffer[4096];
    const camera::ExchangeResult x =
        cgi->Exchange(request, &package, camera::UploadAnswer, buffer, sizeof buffer);
    EXPECT_EQ(qrOk, x.Result) << x.Error;
    EXPECT_TRUE(x.Began);
    EXPECT_TRUE(x.Delivered);
    EXPECT_EQ(1, package.deliveries);
    EXPECT_TRUE(package.waitedAfterHandover);
    EXPECT_TRUE(camera.GetStats().UploadValid) << camera.GetStats().UploadError;
}

// A fingerprint that differs from print in its first byte (the certificates are made anew for
// each run, so their first byte is anything, AB too).
std::string AnotherPrint(const std::string& print) {
    return (print.rfind("AB:", 0) == 0 ? "CD:" : "AB:") + print.substr(3);
}

TEST_F(CameraTlsTest, FirstContactIsStoredAndAChangedCertificateFails) {
    simcam::SimCamera& camera = Camera(&self_);
    const std::string key = "127.0.0.1:" + std::to_string(camera.HttpPort());
    auto cgi = Client("127.0.0.1", camera.HttpPort(), &trust_);
    ASSERT_EQ(Query(*cgi), qrOk) << error_;
    const std::optional<std::string> stored = known_->Find(key);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->size(), 95u);
    EXPECT_EQ(ReadFile(known_->File()), key + " " + *stored + "\n");
    EXPECT_EQ(Query(*cgi), qrOk) << error_;

    // The same address, another certificate.
    const std::string was = AnotherPrint(*stored);
    std::ofstream(known_->File()) << key << " " << was << "\n";
    EXPECT_EQ(Query(*cgi), qrConnectFailed);
    EXPECT_EQ(error_, "Certificate changed (was " + was + ", now " + *stored + ")");
    EXPECT_EQ(ReadFile(known_->File()), key + " " + was + "\n");
    EXPECT_EQ(camera.GetStats().Heads.size(), 2u);
}

TEST_F(CameraTlsTest, PinsAndRefusedFirstContacts) {
    simcam::SimCamera& camera = Camera(&self_);
    auto probe = Client("127.0.0.1", camera.HttpPort(), &trust_);
    ASSERT_EQ(Query(*probe), qrOk);
    const std::string fingerprint = *known_->Find("127.0.0.1:" + std::to_string(camera.HttpPort()));
    std::string lower;
    for (char c : fingerprint) lower += c == ':' ? c : static_cast<char>(std::tolower(c));

    camera::KnownCameras empty(dir_.File("other/known_cameras"));
    struct {
        const char* name;
        camera::TlsTrust trust;
        bool ok;
        const char* error;
    } cases[] = {
        {"pin matches, any case", {"", lower, nullptr, false}, true, ""},
        {"pin differs",
         {"", std::string(95, '0').replace(2, 1, ":"), nullptr, false},
         false,
         "Certificate does not match the pinned one"},
        {"first contact refused", {"", "", &empty, true}, false, "Certificate unknown ("},
        {"no trust at all", {}, false, "No way to trust the certificate"},
        {"self-signed against a CA file",
         {self_.CertFile + ".none", "", nullptr, false},
         false,
         "TLS handshake failed: cannot read the CA file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cgi = Client("127.0.0.1", camera.HttpPort(), &c.trust);
        EXPECT_EQ(Query(*cgi), c.ok ? qrOk : qrConnectFailed);
        EXPECT_EQ(error_.rfind(c.error, 0), 0u) << error_;
    }
    EXPECT_FALSE(std::filesystem::exists(empty.File()));
}

TEST_F(CameraTlsTest, ACaSignedCertificateVerifiesForItsNamesOnly) {
    const TestCert ca = MakeTestCert(dir_.Path(), "ca", "Site CA", {}, nullptr, true);
    const TestCert leaf =
        MakeTestCert(dir_.Path(), "leaf", "camera", {"DNS:camera.test", "IP:127.0.0.1"}, &ca);
    const TestCert otherCa = MakeTestCert(dir_.Path(), "other", "Other CA", {}, nullptr, true);
    ASSERT_FALSE(leaf.CertFile.empty());
    simcam::SimCamera& camera = Camera(&leaf);
    struct {
        const char* name;
        const char* host;
        std::string caFile;
        const char* error;
    } cases[] = {
        {"its address", "127.0.0.1", ca.CertFile, ""},
        {"a name it does not carry", "localhost", ca.CertFile,
         "Certificate not trusted: hostname mismatch"},
        {"another CA", "127.0.0.1", otherCa.CertFile, "Certificate not trusted: "},
    };
    // By name only where the hosts file answers it.
    const std::string noLocalhost = testsupport::LocalhostSkipReason();
    for (const auto& c : cases) {
        if (!noLocalhost.empty() && std::string(c.host) == "localhost") continue;
        SCOPED_TRACE(c.name);
        camera::TlsTrust trust;
        trust.CaFile = c.caFile;
        auto cgi = Client(c.host, camera.HttpPort(), &trust);
        EXPECT_EQ(Query(*cgi), c.error[0] == '\0' ? qrOk : qrConnectFailed);
        EXPECT_EQ(error_.rfind(c.error, 0), 0u) << error_;
    }
    EXPECT_FALSE(std::filesystem::exists(known_->File()));
    if (!noLocalhost.empty()) GTEST_SKIP() << "the row by name: " << noLocalhost;
}

// Later connections to a camera resume its session, and the certificate the session carries is
// judged as a full handshake's: the run's context, made once, no longer needs its CA file.
TEST_F(CameraTlsTest, SessionsResumeAndKeepTheTrustChecks) {
    const TestCert ca = MakeTestCert(dir_.Path(), "ca", "Site CA", {}, nullptr, true);
    const TestCert leaf = MakeTestCert(dir_.Path(), "leaf", "camera", {"IP:127.0.0.1"}, &ca);
    ASSERT_FALSE(leaf.CertFile.empty());
    const std::string caCopy = dir_.File("ca-copy.pem");
    std::filesystem::copy_file(ca.CertFile, caCopy);
    simcam::SimCamera& selfSigned = Camera(&self_);
    simcam::SimCamera& signedByCa = Camera(&leaf);
    auto probe = Client("127.0.0.1", selfSigned.HttpPort(), &trust_);
    ASSERT_EQ(Query(*probe), qrOk) << error_;
    const std::string selfPrint =
        *known_->Find("127.0.0.1:" + std::to_string(selfSigned.HttpPort()));

    camera::TlsTrust pinned;
    pinned.PinnedFingerprint = selfPrint;
    camera::TlsTrust byCa;
    byCa.CaFile = caCopy;
    struct {
        const char* name;
        const camera::TlsTrust* trust;
        simcam::SimCamera* camera;
        bool warm;  // the probe left a session under this trust
    } cases[] = {
        {"known camera", &trust_, &selfSigned, true},
        {"pinned", &pinned, &selfSigned, false},
        {"CA verified", &byCa, &signedByCa, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cgi = Client("127.0.0.1", c.camera->HttpPort(), c.trust);
        std::string fingerprint;
        for (int i = 0; i < 3; ++i) {
            const camera::ExchangeResult x = Get(*cgi);
            EXPECT_EQ(x.Result, qrOk) << x.Error;
            // Sessions are kept per trust: another trust's session is not offered.
            EXPECT_EQ(x.Resumed, i > 0 || c.warm) << "connection " << i;
            if (i == 0) fingerprint = x.Fingerprint;
            EXPECT_EQ(x.Fingerprint, fingerprint);
            EXPECT_EQ(x.Fingerprint.size(), 95u);
        }
        // The CA file was read once, into the run's context.
        if (c.trust == &byCa) std::filesystem::remove(caCopy);
    }
    auto again = Client("127.0.0.1", signedByCa.HttpPort(), &byCa);
    EXPECT_EQ(Query(*again), qrOk) << error_;

    // A resumed session is still judged: the known camera's entry changed under it refuses it.
    const std::string key = "127.0.0.1:" + std::to_string(selfSigned.HttpPort());
    const std::string was = AnotherPrint(selfPrint);
    std::ofstream(known_->File()) << key << " " << was << "\n";
    auto known = Client("127.0.0.1", selfSigned.HttpPort(), &trust_);
    EXPECT_EQ(Query(*known), qrConnectFailed);
    EXPECT_EQ(error_, "Certificate changed (was " + was + ", now " + selfPrint + ")");
}

// A camera that comes back on its port with another certificate cannot resume the session it
// gave before: the full handshake shows the new certificate, which is refused.
TEST_F(CameraTlsTest, AChangedCertificateIsRefusedAfterAResumedSession) {
    const TestCert other = MakeTestCert(dir_.Path(), "other", "camera", {"IP:127.0.0.1"});
    simcam::SimCamera& first = Camera(&self_);
    const uint16_t port = first.HttpPort();
    auto cgi = Client("127.0.0.1", port, &trust_);
    for (int i = 0; i < 2; ++i) {
        const camera::ExchangeResult x = Get(*cgi);
        ASSERT_EQ(x.Result, qrOk) << x.Error;
        EXPECT_EQ(x.Resumed, i == 1);
    }
    first.Stop();
    simcam::Config config = CameraConfig(&other);
    config.HttpPort = port;
    simcam::SimCamera second(config);
    if (!second.Start()) GTEST_SKIP() << "port " << port << " could not be taken again";
    const camera::ExchangeResult x = Get(*cgi);
    EXPECT_EQ(x.Result, qrConnectFailed);
    EXPECT_FALSE(x.Resumed);
    EXPECT_EQ(x.Error.rfind("Certificate changed (was ", 0), 0u) << x.Error;
    second.Stop();
}

// Through a proxy the request goes in origin form inside a CONNECT tunnel: the camera sees the
// head it sees without the proxy.
TEST_F(CameraTlsTest, ThroughAProxyByConnect) {
    testsupport::SquidProxy proxy;
    if (!proxy.Running()) GTEST_SKIP() << "squid: " << proxy.Problem();
    simcam::SimCamera& camera = Camera(&self_);
    auto direct = Client("127.0.0.1", camera.HttpPort(), &trust_);
    ASSERT_EQ(Query(*direct), qrOk) << error_;
    THttpCGI cgi;
    cgi.SetProxy(camera::Proxy{"127.0.0.1", proxy.Port()});
    cgi.Configure({.Tls = &trust_});
    cgi.SetTarget(camera::Address{"127.0.0.1", camera.HttpPort()});
    cgi.SetCredentials("admin", "pw-admin");
    ASSERT_EQ(cgi.ConnectPort, proxy.Port());
    EXPECT_EQ(Query(cgi), qrOk) << error_;
    const simcam::Stats stats = camera.GetStats();
    ASSERT_EQ(stats.Heads.size(), 2u);
    EXPECT_EQ(stats.Heads[1], stats.Heads[0]);
    // squid logs the tunnel once both its sides have closed.
    const std::string connect = "CONNECT 127.0.0.1:" + std::to_string(camera.HttpPort());
    for (int i = 0; i < 100 && proxy.AccessLog().find(connect) == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_NE(proxy.AccessLog().find(connect), std::string::npos) << proxy.AccessLog();

    // A proxy that refuses the tunnel: the camera is not reached, and the reason is told.
    testsupport::FakePeer refusing({{"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"}});
    cgi.SetProxy(camera::Proxy{"127.0.0.1", refusing.Port()});
    cgi.SetTarget(camera::Address{"cam.example", 8443});
    EXPECT_EQ(Query(cgi), qrConnectFailed);
    EXPECT_EQ(error_, "the proxy refused CONNECT (403)");
    EXPECT_EQ(refusing.Requests(),
              std::vector<std::string>{
                  "CONNECT cam.example:8443 HTTP/1.1\r\nHost: cam.example:8443\r\n\r\n"});
}

TEST_F(CameraTlsTest, AStopEndsTheHandshakeAtOnce) {
    // A listener that never answers: the handshake would wait its whole limit.
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = testsupport::LoopbackAddress(0);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    socklen_t length = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
    StopSource stop;
    THttpCGI cgi(stop.Token());
    cgi.ProxyMode = 0;
    cgi.SetTarget(camera::Address{"127.0.0.1", ntohs(a.sin_port)});
    cgi.Configure({.Tls = &trust_});
    // Once the connection is queued the client waits in the handshake.
    std::thread stopper([&] {
        pollfd p{listener, POLLIN, 0};
        poll(&p, 1, 10000);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stop.RequestStop();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Query(cgi), qrConnectFailed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(error_, "TLS handshake failed: stopped");
    stopper.join();
    close(listener);
}

}  // namespace
