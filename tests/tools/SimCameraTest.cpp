// The simulated camera seen from a raw socket on loopback: exact discovery replies, exact HTTP
// answers, the streaming upload check, the finish script, the restart after an upgrade, the
// upload pace, fleets in one process, and the program's start lines.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/Child.h"
#include "support/SimPackage.h"
#include "support/TempDir.h"
#include "support/TestCert.h"
#include "support/TestSupport.h"
#include "tools/simcam/Models.h"
#include "tools/simcam/SimCamera.h"

namespace {

using simcam::Config;
using simcam::DiscoveryMode;
using simcam::Fleet;
using simcam::HttpMode;
using simcam::RestartMode;
using simcam::SimCamera;
using simcam::Stats;
using simcam::UploadMode;
using Clock = std::chrono::steady_clock;
using testsupport::Child;

const std::string kAdminAuth = "Authorization: Basic YWRtaW46cHctYWRtaW4=\r\n";  // admin:pw-admin
const std::string kMakerAuth = "Authorization: Basic bWFrZXI6cHctbWFrZXI=\r\n";  // maker:pw-maker
const std::string kWrongAuth = "Authorization: Basic YWRtaW46d3Jvbmc=\r\n";      // admin:wrong

const std::string kUnauthorized =
    "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"camera\"\r\n"
    "Content-Type: text/plain\r\nContent-Length: 14\r\n\r\nUnauthorized\r\n";
const std::string kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 13\r\n\r\n"
    "Bad request\r\n";

std::string Ok(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

Config TestConfig() {
    Config c;
    c.HttpPort = 0;
    c.DiscoveryPort = 0;
    c.AdminPassword = "pw-admin";
    c.MakerUser = "maker";
    c.MakerPassword = "pw-maker";
    return c;
}

int Connect(uint16_t port, const std::string& address = "127.0.0.1") {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = testsupport::LoopbackAddress(address, port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        const int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

void SendAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        ASSERT_GT(n, 0) << std::strerror(errno);
        done += static_cast<size_t>(n);
    }
}

struct Received {
    std::string bytes;
    bool closed = false;
};

// Reads until the peer closes, `want` bytes have come (0: no such limit), or ms pass.
Received Read(int fd, int ms, size_t want = 0) {
    Received r;
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (want == 0 || r.bytes.size() < want) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);  // sockets and pipes
        if (n <= 0) {
            r.closed = true;
            break;
        }
        r.bytes.append(buf, static_cast<size_t>(n));
    }
    return r;
}

// One request on its own connection; the answer up to the camera's close.
Received Exchange(uint16_t port, const std::string& request, int ms = 2000,
                  const std::string& address = "127.0.0.1") {
    int fd = Connect(port, address);
    if (fd < 0) return {};
    SendAll(fd, request);
    Received r = Read(fd, ms);
    close(fd);
    return r;
}

std::string ParamHead(const std::string& name, const std::string& auth = kAdminAuth) {
    return "GET /cgi/admin/param.cgi?action=list&group=General&name=" + name + " HTTP/1.1\r\n" +
           auth + "\r\n";
}

// ---- Discovery ----

std::string DiscoveryRequest(uint8_t seqLo, uint8_t seqHi) {
    std::string r = "KRAE";
    r += std::string("\x00\x00\x00\x01\x0A\x01\x00", 7);
    r += static_cast<char>(seqLo);
    r += static_cast<char>(seqHi);
    r += std::string(4, '\0') + std::string(6, '\xFF') + std::string(6, '\0');
    return r;
}

std::vector<std::string> Discover(uint16_t port, const std::string& request, size_t expected,
                                  const std::string& address = "127.0.0.1") {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in any = testsupport::LoopbackAddress(0);
    bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
    sockaddr_in to = testsupport::LoopbackAddress(address, port);
    sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    std::vector<std::string> replies;
    // Wait long for the expected replies, briefly for any beyond them.
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, replies.size() < expected ? 2000 : 100) <= 0) break;
        char buf[2048];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0) break;
        replies.emplace_back(buf, static_cast<size_t>(n));
    }
    close(fd);
    return replies;
}

TEST(SimCameraDiscovery, RepliesByteForByteInEveryMode) {
    struct Case {
        DiscoveryMode mode;
        uint8_t seqLo, seqHi;
        int replyWebPort;
        size_t copies;
        size_t size;
        uint8_t replySeqLo, replySeqHi, status0;
    };
    const Case cases[] = {
        {DiscoveryMode::Normal, 0x01, 0x00, -1, 1, 541, 0x01, 0x00, 0x00},
        {DiscoveryMode::Normal, 0x34, 0x12, 80, 1, 541, 0x34, 0x12, 0x00},
        {DiscoveryMode::Twice, 0x02, 0x00, -1, 2, 541, 0x02, 0x00, 0x00},
        {DiscoveryMode::OldSequence, 0x00, 0x00, -1, 1, 541, 0xFF, 0xFF, 0x00},
        {DiscoveryMode::BadStatus, 0x03, 0x00, -1, 1, 541, 0x03, 0x00, 0x01},
        {DiscoveryMode::WrongLength, 0x04, 0x00, -1, 1, 540, 0x04, 0x00, 0x00},
        {DiscoveryMode::Silent, 0x05, 0x00, -1, 0, 0, 0, 0, 0},
    };
    Config config = TestConfig();
    config.CameraAddress = "10.0.0.7";
    SimCamera cam(config);
    ASSERT_TRUE(cam.Start());
    int requests = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << static_cast<int>(c.mode) << " seq "
                                        << int(c.seqLo) << "," << int(c.seqHi));
        cam.Configure([&](Config& cfg) {
            cfg.Discovery = c.mode;
            cfg.ReplyWebPort = c.replyWebPort;
        });
        const int webPort = c.replyWebPort >= 0 ? c.replyWebPort : cam.HttpPort();
        std::string expected(541, '\0');
        expected.replace(0, 13, "KRAE\x00\x00\x00\x01\x0B\x01\x00??", 13);
        expected[11] = static_cast<char>(c.replySeqLo);
        expected[12] = static_cast<char>(c.replySeqHi);
        expected.replace(13, 4, "\x0A\x00\x00\x07", 4);
        expected.replace(17, 6, std::string(6, '\xFF'));
        expected[23] = static_cast<char>(c.status0);
        expected[299] = static_cast<char>(webPort & 0xFF);
        expected[300] = static_cast<char>(webPort >> 8);
        expected.resize(c.size);

        auto replies = Discover(cam.DiscoveryPort(), DiscoveryRequest(c.seqLo, c.seqHi), c.copies);
        ++requests;
        ASSERT_EQ(replies.size(), c.copies);
        for (const auto& r : replies) EXPECT_EQ(r, expected);
    }
    // Datagrams that are not requests get no reply and are not counted.
    std::string shortRequest = DiscoveryRequest(1, 0).substr(0, 28);
    std::string wrongType = DiscoveryRequest(1, 0);
    wrongType[8] = 0x0B;
    std::string wrongMagic = DiscoveryRequest(1, 0);
    wrongMagic[0] = 'k';
    cam.Configure([](Config& cfg) { cfg.Discovery = DiscoveryMode::Normal; });
    for (const auto& bad : {shortRequest, wrongType, wrongMagic}) {
        EXPECT_TRUE(Discover(cam.DiscoveryPort(), bad, 0).empty());
    }
    EXPECT_EQ(cam.GetStats().DiscoveryRequests, requests);
}

// ---- Web side ----

class SimCameraWeb : public testing::Test {
  protected:
    void SetUp() override {
        Config c = TestConfig();
        c.DiscoveryEnabled = false;
        Adjust(c);
        cam_ = std::make_unique<SimCamera>(c);
        ASSERT_TRUE(cam_->Start());
        port_ = cam_->HttpPort();
    }
    virtual void Adjust(Config&) {}
    std::unique_ptr<SimCamera> cam_;
    uint16_t port_ = 0;
};

TEST_F(SimCameraWeb, AnswersParametersAndRefusesCredentials) {
    struct Case {
        const char* what;
        std::string request;  // PORT is replaced by the camera's port
        std::string answer;
        bool openAdmin = false;  // no admin account configured
    };
    const std::string absoluteTarget =
        "/cgi/admin/param.cgi?action=list&group=General&name=ProdNbr";
    const Case cases[] = {
        {"direct form", ParamHead("Brand"), Ok("[General]\r\nBrand=SimCam\r\n")},
        {"proxy form",
         "GET HTTP://127.0.0.1:PORT" + absoluteTarget +
             " HTTP/1.1\r\nProxy-Connection: Keep-Alive\r\nHost: 127.0.0.1\r\n" + kAdminAuth +
             "\r\n",
         Ok("[General]\r\nProdNbr=SC-100\r\n")},
        {"proxy form, scheme in lower case",
         "GET http://127.0.0.1:PORT" + absoluteTarget + " HTTP/1.1\r\n" + kAdminAuth + "\r\n",
         Ok("[General]\r\nProdNbr=SC-100\r\n")},
        {"as a proxy forwards it",
         "GET " + absoluteTarget +
             " HTTP/1.0\r\nHost: 127.0.0.1:PORT\r\nVia: 1.1 proxy\r\nConnection: close\r\n"
             "authorization: basic YWRtaW46cHctYWRtaW4=\r\n\r\n",
         Ok("[General]\r\nProdNbr=SC-100\r\n")},
        {"whole group",
         "GET /cgi/admin/param.cgi?action=list&group=General HTTP/1.1\r\n" + kAdminAuth + "\r\n",
         Ok("[General]\r\nBrand=SimCam\r\nProdNbr=SC-100\r\nProdBuild=1.0.6\r\n")},
        {"unknown name", ParamHead("Nope"), Ok("# Error: no such parameter\r\n")},
        {"unknown group",
         "GET /cgi/admin/param.cgi?action=list&group=Nope&name=Brand HTTP/1.1\r\n" + kAdminAuth +
             "\r\n",
         Ok("# Error: no such parameter\r\n")},
        {"no credentials", ParamHead("Brand", ""), kUnauthorized},
        {"wrong password", ParamHead("Brand", kWrongAuth), kUnauthorized},
        {"admin account on a maker CGI",
         "GET /cgi/maker/finish.cgi HTTP/1.1\r\n" + kAdminAuth + "\r\n", kUnauthorized},
        {"reset without credentials", "GET /cgi/admin/hardfactorydefault.cgi HTTP/1.1\r\n\r\n",
         kUnauthorized},
        {"reset", "GET /cgi/admin/hardfactorydefault.cgi HTTP/1.1\r\n" + kAdminAuth + "\r\n",
         Ok("Reset=OK\r\n")},
        {"unknown CGI", "GET /cgi/admin/nothing.cgi HTTP/1.1\r\n" + kAdminAuth + "\r\n",
         "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 11\r\n\r\n"
         "Not found\r\n"},
        {"no account configured", ParamHead("Brand", ""), Ok("[General]\r\nBrand=SimCam\r\n"),
         true},
    };
    std::vector<std::string> sent;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cam_->Configure([&](Config& cfg) { cfg.AdminUser = c.openAdmin ? "" : "admin"; });
        std::string request = c.request;
        if (size_t at = request.find("PORT"); at != std::string::npos) {
            request.replace(at, 4, std::to_string(port_));
        }
        Received r = Exchange(port_, request);
        EXPECT_TRUE(r.closed);
        EXPECT_EQ(r.bytes, c.answer);
        if (c.answer.rfind("HTTP/1.1 200", 0) != 0) {
            EXPECT_EQ(r.bytes.find("200"), std::string::npos);
        }
        sent.push_back(request);
    }
    Stats s = cam_->GetStats();
    EXPECT_EQ(s.Heads, sent);  // raw, byte for byte
    EXPECT_EQ(s.ResetRequests, 1);
}

TEST_F(SimCameraWeb, EachHttpModeShowsOnTheWire) {
    const std::string body = "[General]\r\nBrand=SimCam\r\n";  // 25 bytes
    struct Case {
        HttpMode mode;
        std::string answer;
        bool closed;
        int minMs;
    };
    const Case cases[] = {
        {HttpMode::Normal, Ok(body), true, 0},
        {HttpMode::KeepOpen, Ok(body), false, 0},
        {HttpMode::NoAnswer, "", false, 0},
        {HttpMode::Slow, Ok(body), true, 300},
        {HttpMode::ZeroLength,
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n\r\n", true, 0},
        {HttpMode::LengthCase,
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\ncontent-length: 25\r\n\r\n" + body, true,
         0},
        {HttpMode::RequestFailed, Ok("Request failed\r\n"), true, 0},
        {HttpMode::ShortBody, Ok(body).substr(0, Ok(body).size() - 13), true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        cam_->Configure([&](Config& cfg) {
            cfg.Http = c.mode;
            cfg.SlowDelayMs = 300;
        });
        int fd = Connect(port_);
        ASSERT_GE(fd, 0);
        auto start = Clock::now();
        SendAll(fd, ParamHead("Brand"));
        // An open connection is judged after a while; a closing one as soon as it closes.
        Received r = Read(fd, c.closed ? 3000 : 300);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        close(fd);
        EXPECT_EQ(r.bytes, c.answer);
        EXPECT_EQ(r.closed, c.closed);
        EXPECT_GE(ms.count(), c.minMs);
    }
}

// ---- Upload ----

const std::string kPartHeadFront =
    "Content-Disposition: form-data; name=\"firmware.bin\"; filename=\"firmware.bin\"\r\n"
    "Content-Type: application/octet-stream\r\n";

struct Upload {
    Upload(std::string p, std::string before = "", int lengthDelta = 0,
           std::string open = "--AsCg5y\r\n", std::string credentials = kMakerAuth)
        : package(std::move(p)),
          beforeClosing(std::move(before)),
          lengthError(lengthDelta),
          opening(std::move(open)),
          auth(std::move(credentials)) {}
    std::string package;
    std::string beforeClosing;  // bytes wrongly put between the data and the closing line
    int lengthError;            // added to the announced Content-Length
    std::string opening;
    std::string auth;
    // The form of common clients: no Content-Length in the part head, the package ended by
    // formClosing instead of the closing line.
    bool form = false;
    std::string formClosing;
    std::vector<size_t> pauses;  // the sender pauses when this many bytes are left to send
};

Upload Form(std::string package, std::string closing = "\r\n--AsCg5y--\r\n",
            std::vector<size_t> pauses = {}) {
    Upload u(std::move(package));
    u.form = true;
    u.formClosing = std::move(closing);
    u.pauses = std::move(pauses);
    return u;
}

std::string PartHead(const Upload& u) {
    if (u.form) return kPartHeadFront + "\r\n";
    return kPartHeadFront + "Content-Length: " + std::to_string(u.package.size()) + "\r\n\r\n";
}

std::string UploadRequest(const Upload& u) {
    std::string body = u.opening + PartHead(u) + u.package +
                       (u.form ? u.formClosing : u.beforeClosing + "--AsCg5y\r\n");
    return "POST /cgi/maker/firmwareupgrade.cgi?type=overwrite HTTP/1.1\r\n" + u.auth +
           "Content-Type: multipart/form-data; boundary=AsCg5y\r\n" +
           "Content-Length: " + std::to_string(static_cast<long>(body.size()) + u.lengthError) +
           "\r\n\r\n" + body;
}

TEST_F(SimCameraWeb, ChecksTheUploadAsItStreams) {
    const std::string million(1000000, 'a');
    const std::string ok = Ok("OK\r\n");
    const std::string failed = Ok("Request failed\r\n");
    // SHA-256 of "abc", of nothing and of a million "a". The hash is reported once the whole
    // package has come, whether the framing fails after it or not.
    const char* abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    const char* none = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    const char* as = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
    // More than one read of the camera, ending in a false start of the delimiter; the pauses
    // split that false start and then the delimiter and the closing dashes over many reads.
    const std::string longer = std::string(300000, 'a') + "\r\n--AsCg5x";
    const char* longerSha = "3762e08ca9afad8123593142711ad74a00b0dad123f30f46d54377ce59f37a2c";
    const UploadMode normal = UploadMode::Normal;
    struct Case {
        const char* what;
        Upload upload;
        UploadMode mode;
        bool closeAfter;
        std::string answer;
        bool valid;
        const char* sha;
        bool closed;
    };
    // clang-format off
    const Case cases[] = {
        {"small package",          {"abc"},            normal, false, ok,          true,  abc, false},
        {"empty package",          {""},               normal, false, ok,          true,  none, false},
        {"package over many reads", {million},         normal, false, ok,          true,  as,  false},
        {"CR LF before closing",   {"abc", "\r\n"},    normal, false, kBadRequest, false, abc, true},
        {"length one more",        {"abc", "", 1},     normal, false, kBadRequest, false, abc, true},
        {"length one less",        {"abc", "", -1},    normal, false, kBadRequest, false, abc, true},
        {"other boundary",         {"abc", "", 0, "--Other1\r\n"},
                                                       normal, false, kBadRequest, false, "",  true},
        {"wrong credentials",      {"abc", "", 0, "--AsCg5y\r\n", kWrongAuth},
                                                       normal, false, kUnauthorized, true, abc, false},
        {"mode unauthorized",      {"abc"}, UploadMode::Unauthorized,  false, kUnauthorized, true, abc, false},
        {"mode request failed",    {"abc"}, UploadMode::RequestFailed, false, failed, true, abc, false},
        {"mode no answer",         {"abc"}, UploadMode::NoAnswer,      false, "",     true, abc, false},
        {"closed after answer",    {"abc"},            normal, true,  ok,          true,  abc, true},
        {"form",                   Form("abc"),        normal, false, ok,          true,  abc, false},
        {"form, no CR LF at the end", Form("abc", "\r\n--AsCg5y--"),
                                                       normal, false, ok,          true,  abc, false},
        {"form over many reads",   Form(million),      normal, false, ok,          true,  as,  false},
        {"form, delimiter split over reads",
                                   Form(longer, "\r\n--AsCg5y--\r\n", {15, 13, 10, 5, 3, 1}),
                                                       normal, false, ok,          true,  longerSha, false},
        {"form without its delimiter", Form("abc", ""), normal, false, kBadRequest, false, "",  true},
        {"form, a second part",    Form("abc", "\r\n--AsCg5y\r\n"),
                                                       normal, false, kBadRequest, false, abc, true},
    };
    // clang-format on
    int uploads = 0;
    int whole = 0;  // uploads whose whole body came intact
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cam_->Configure([&](Config& cfg) {
            cfg.Upload = c.mode;
            cfg.UploadCloseAfterAnswer = c.closeAfter;
        });
        int fd = Connect(port_);
        ASSERT_GE(fd, 0);
        const std::string request = UploadRequest(c.upload);
        size_t sent = 0;
        for (size_t left : c.upload.pauses) {
            SendAll(fd, request.substr(sent, request.size() - left - sent));
            sent = request.size() - left;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // one read each
        }
        SendAll(fd, request.substr(sent));
        // Stop at the whole answer; then a kept connection must still be open a moment later.
        Received r = Read(fd, c.answer.empty() ? 300 : 3000, c.answer.size());
        if (!r.closed && !c.answer.empty()) r.closed = Read(fd, 100).closed;
        close(fd);
        EXPECT_EQ(r.bytes, c.answer);
        EXPECT_EQ(r.closed, c.closed);
        if (c.answer.rfind("HTTP/1.1 200", 0) != 0) {
            EXPECT_EQ(r.bytes.find("200"), std::string::npos);
        }

        ++uploads;
        if (c.valid) ++whole;
        ASSERT_TRUE(
            cam_->WaitFor([&](const Stats& s) { return s.UploadsChecked == uploads; }, 2000));
        Stats s = cam_->GetStats();
        EXPECT_EQ(s.Uploads, uploads);
        EXPECT_EQ(s.UploadsBegun, uploads);
        EXPECT_EQ(s.UploadsComplete, whole);
        EXPECT_EQ(s.UploadValid, c.valid) << s.UploadError;
        EXPECT_EQ(s.UploadError.empty(), c.valid);
        EXPECT_EQ(s.UploadSha256, c.sha);
        if (c.valid) {
            EXPECT_EQ(s.UploadSize, c.upload.package.size());
            EXPECT_EQ(s.UploadPartHead, PartHead(c.upload));
        }
    }
}

TEST_F(SimCameraWeb, CountsUploadsBegunAndWhole) {
    // What shows that a camera was sent its package once: the upgrade requests whose body began
    // to come, cut short or not, and those whose whole body came intact.
    const std::string upload = UploadRequest({"abc"});
    const size_t head = upload.find("\r\n\r\n") + 4;
    struct Case {
        const char* what;
        std::string sent;  // then the client closes, after reading the answer to a whole one
        int uploads;
        int begun;
        int complete;
    };
    const Case cases[] = {
        {"head alone", upload.substr(0, head), 1, 0, 0},
        {"cut short in its body", upload.substr(0, head + 10), 2, 1, 0},
        {"whole", upload, 3, 2, 1},
        {"a parameter query", ParamHead("Brand"), 3, 2, 1},
        {"whole again", upload, 4, 3, 2},
    };
    size_t heads = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int fd = Connect(port_);
        ASSERT_GE(fd, 0);
        SendAll(fd, c.sent);
        if (c.sent == upload) {
            EXPECT_EQ(Read(fd, 3000, Ok("OK\r\n").size()).bytes, Ok("OK\r\n"));
        }
        close(fd);
        ++heads;
        ASSERT_TRUE(cam_->WaitFor(
            [&](const Stats& s) {
                return s.Heads.size() == heads && s.UploadsChecked == c.uploads;
            },
            2000));
        const Stats s = cam_->GetStats();
        EXPECT_EQ(s.Uploads, c.uploads);
        EXPECT_EQ(s.UploadsBegun, c.begun);
        EXPECT_EQ(s.UploadsComplete, c.complete);
    }
}

TEST_F(SimCameraWeb, TakesAFormUploadOfCurl) {
    // 2 MiB, so that curl asks for 100 Continue; full of false starts of its delimiter.
    std::string package;
    while (package.size() < 2 * 1024 * 1024) package += "tarnwick\r\n" + std::string(40, '-');
    package.resize(2 * 1024 * 1024);
    const char* sha = "c86825436f1bd0c00e1291673ae8201f2e02f9c1d629500b285afc6304752842";
    const testsupport::TempDir dir("simcam-test");
    const std::string file = dir.Write("firmware.bin", package);

    const std::string url = "http://127.0.0.1:" + std::to_string(port_) +
                            "/cgi/maker/firmwareupgrade.cgi?type=overwrite";
    Child curl({"curl", "-s", "--noproxy", "*", "-o", "/dev/null", "-w", "%{http_code}", "-u",
                "maker:pw-maker", "-F", "firmware.bin=@" + file, url});
    if (!curl.Started()) GTEST_SKIP() << "curl cannot be run";
    EXPECT_EQ(curl.Wait(10000), 0) << curl.Error();
    EXPECT_EQ(curl.Output(), "200");
    ASSERT_TRUE(cam_->WaitFor([](const Stats& s) { return s.UploadsChecked == 1; }, 2000));
    Stats s = cam_->GetStats();
    EXPECT_TRUE(s.UploadValid) << s.UploadError;
    EXPECT_EQ(s.UploadSize, package.size());
    EXPECT_EQ(s.UploadSha256, sha);
    EXPECT_EQ(s.UploadPartHead.find("Content-Length"), std::string::npos) << s.UploadPartHead;
}

// ---- Finish polling ----

std::string FinishHead() {
    return "GET /cgi/maker/finish.cgi HTTP/1.1\r\n" + kMakerAuth + "\r\n";
}

class SimCameraFinish : public SimCameraWeb {
    void Adjust(Config& c) override {
        c.FinishScript = {"1", "3", "0"};
        c.RefuseFirstFinish = 2;
    }
};

TEST_F(SimCameraFinish, FollowsTheScriptAfterRefusals) {
    // Before any upload nothing installs: a client checking its account gets the first value,
    // and neither a refusal nor a value is spent on it.
    EXPECT_EQ(Exchange(port_, FinishHead()).bytes, Ok("finish=1\r\n"));
    EXPECT_EQ(Exchange(port_, UploadRequest({"abc"}), 300).bytes, Ok("OK\r\n"));
    // Refused queries are closed without a byte and take no script value.
    const std::string expected[] = {
        "", "", Ok("finish=1\r\n"), Ok("finish=3\r\n"), Ok("finish=0\r\n"), Ok("finish=0\r\n")};
    for (const auto& answer : expected) {
        Received r = Exchange(port_, FinishHead());
        EXPECT_TRUE(r.closed);
        EXPECT_EQ(r.bytes, answer);
    }
    EXPECT_EQ(cam_->GetStats().FinishQueries, 7);
    cam_->Configure([](Config& c) { c.FinishWithoutKey = true; });
    EXPECT_EQ(Exchange(port_, FinishHead()).bytes, Ok("status=busy\r\n"));
}

// Connects and sends request: true when the camera reset the connection (the send or the read
// failed with a reset) without a byte of answer, not when it closed the connection in order.
bool ResetBy(uint16_t port, const std::string& request, const std::string& address = "127.0.0.1") {
    const int fd = Connect(port, address);
    if (fd < 0) return false;
    bool reset = send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0 &&
                 (errno == ECONNRESET || errno == EPIPE);
    pollfd p{fd, POLLIN, 0};
    ssize_t n = -1;
    if (poll(&p, 1, 2000) == 1) {
        char byte = 0;
        n = recv(fd, &byte, 1, 0);
        reset = reset || (n < 0 && errno == ECONNRESET);
    }
    close(fd);
    return reset && n <= 0;
}

class SimCameraRefusing : public SimCameraWeb {
    void Adjust(Config& c) override {
        c.RefuseFirst = 3;
        c.FinishScript = {"0"};
    }
};

TEST_F(SimCameraRefusing, ResetsTheFirstConnectionsOfAnyKindThenServes) {
    // Each one reset before the camera reads a byte of it: nothing is counted but the connection.
    for (const std::string& request : {ParamHead("Brand"), FinishHead(), UploadRequest({"abc"})}) {
        SCOPED_TRACE(request.substr(0, request.find('\r')));
        EXPECT_TRUE(ResetBy(port_, request));
    }
    Stats s = cam_->GetStats();
    EXPECT_EQ(s.Connections, 3);
    EXPECT_EQ(s.ConnectionsRefused, 3);
    EXPECT_TRUE(s.Heads.empty());
    EXPECT_EQ(s.FinishQueries, 0);
    EXPECT_EQ(s.Uploads, 0);
    // Then it serves, every kind.
    EXPECT_EQ(Exchange(port_, ParamHead("Brand")).bytes, Ok("[General]\r\nBrand=SimCam\r\n"));
    EXPECT_EQ(Exchange(port_, FinishHead()).bytes, Ok("finish=0\r\n"));
    EXPECT_EQ(Exchange(port_, UploadRequest({"abc"}), 300).bytes, Ok("OK\r\n"));
    s = cam_->GetStats();
    EXPECT_EQ(s.Connections, 6);
    EXPECT_EQ(s.ConnectionsRefused, 3);
    EXPECT_EQ(s.Heads.size(), 3u);
}

TEST_F(SimCameraWeb, StopsListeningAfterTheLastAllowedFinishAnswer) {
    cam_->Configure([](Config& c) {
        c.FinishScript = {"1"};
        c.StopAfterFinishQueries = 2;
    });
    EXPECT_EQ(Exchange(port_, UploadRequest({"abc"}), 300).bytes, Ok("OK\r\n"));
    EXPECT_EQ(Exchange(port_, FinishHead()).bytes, Ok("finish=1\r\n"));
    EXPECT_EQ(Exchange(port_, FinishHead()).bytes, Ok("finish=1\r\n"));
    // Refused at once, without a wait, for every CGI.
    EXPECT_EQ(Connect(port_), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_EQ(cam_->GetStats().FinishQueries, 2);
}

TEST_F(SimCameraWeb, StopEndsOpenConnectionsPromptly) {
    cam_->Configure([](Config& c) { c.Http = HttpMode::NoAnswer; });
    int quiet = Connect(port_);
    int upload = Connect(port_);
    ASSERT_GE(quiet, 0);
    ASSERT_GE(upload, 0);
    SendAll(quiet, ParamHead("Brand"));
    std::string partial = UploadRequest({std::string(100000, 'x')});
    SendAll(upload, partial.substr(0, partial.size() / 2));
    ASSERT_TRUE(cam_->WaitFor([](const Stats& s) { return s.Heads.size() == 2; }, 2000));
    auto start = Clock::now();
    cam_->Stop();
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
    EXPECT_TRUE(Read(quiet, 1000).closed);
    EXPECT_TRUE(Read(upload, 1000).closed);
    close(quiet);
    close(upload);
}

// ---- Restart after an upgrade ----

// Web port and (network order) camera address of a discovery reply.
uint16_t ReplyWebPort(const std::string& reply) {
    return static_cast<uint16_t>(static_cast<uint8_t>(reply[299]) |
                                 (static_cast<uint8_t>(reply[300]) << 8));
}

std::string ReplyAddress(const std::string& reply) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, reply.data() + 13, text, sizeof text);
    return text;
}

TEST(SimCameraRestart, ComesBackAsSwitchedAfterASuccessfulUpgrade) {
    enum UploadKind { NoUpload, Accepted, Refused };
    struct Case {
        const char* what;
        RestartMode mode;
        std::string newVersion;
        UploadKind upload;  // before the polling; its connection stays open through it
        std::vector<std::string> script;
        bool restarts;
        bool back;  // within a few restart times
        std::string version;
        int restartMs = 200;
    };
    const Case cases[] = {
        {"new version, counted up",
         RestartMode::NewVersion,
         "",
         Accepted,
         {"1", "3", "1", "0"},
         true,
         true,
         "1.0.7"},
        {"new version, as given; any value but 1 and 3 ends the polling",
         RestartMode::NewVersion,
         "2.0.0",
         Accepted,
         {"2"},
         true,
         true,
         "2.0.0"},
        {"old version", RestartMode::OldVersion, "", Accepted, {"1", "0"}, true, true, "1.0.6"},
        {"never back", RestartMode::NeverBack, "", Accepted, {"0"}, true, false, ""},
        {"stopped while down",
         RestartMode::NewVersion,
         "",
         Accepted,
         {"0"},
         true,
         false,
         "",
         60000},
        {"without an upload", RestartMode::NewVersion, "", NoUpload, {"0"}, false, true, "1.0.6"},
        {"after a refused upload",
         RestartMode::NewVersion,
         "",
         Refused,
         {"0"},
         false,
         true,
         "1.0.6"},
        {"polling not over",
         RestartMode::NewVersion,
         "",
         Accepted,
         {"1", "3"},
         false,
         true,
         "1.0.6"},
        {"switched off", RestartMode::Off, "", Accepted, {"0"}, false, true, "1.0.6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Config config = TestConfig();
        config.DiscoveryEnabled = false;
        config.Restart = c.mode;
        config.RestartMs = c.restartMs;
        config.NewVersion = c.newVersion;
        config.FinishScript = c.script;
        SimCamera cam(config);
        ASSERT_TRUE(cam.Start());
        const uint16_t port = cam.HttpPort();
        int upload = -1;
        if (c.upload != NoUpload) {
            upload = Connect(port);
            ASSERT_GE(upload, 0);
            SendAll(upload, UploadRequest({"abc", "", 0, "--AsCg5y\r\n",
                                           c.upload == Accepted ? kMakerAuth : kWrongAuth}));
            const std::string answer = c.upload == Accepted ? Ok("OK\r\n") : kUnauthorized;
            EXPECT_EQ(Read(upload, 3000, answer.size()).bytes, answer);
        }
        for (const std::string& value : c.script) {
            EXPECT_EQ(Exchange(port, FinishHead()).bytes, Ok("finish=" + value + "\r\n"));
        }
        const auto answered = Clock::now();
        Stats s = cam.GetStats();
        EXPECT_EQ(s.Restarts, c.restarts ? 1 : 0);
        EXPECT_EQ(s.WebDown, c.restarts);
        if (c.restarts) {
            // Refused at once, as by a camera that is booting.
            EXPECT_EQ(Connect(port), -1);
            EXPECT_EQ(errno, ECONNREFUSED);
        }
        const bool up =
            cam.WaitFor([](const Stats& st) { return !st.WebDown; }, c.back ? 3000 : 3 * 200);
        EXPECT_EQ(up, c.back);
        if (c.restarts && c.back) {
            EXPECT_GE(Clock::now() - answered, std::chrono::milliseconds(c.restartMs / 2));
        }
        if (upload >= 0) close(upload);
        if (c.back) {
            EXPECT_EQ(Exchange(port, ParamHead("ProdBuild")).bytes,
                      Ok("[General]\r\nProdBuild=" + c.version + "\r\n"));
            // A restarted camera has forgotten the upgrade: its script starts over.
            if (c.restarts) {
                EXPECT_EQ(Exchange(port, FinishHead()).bytes,
                          Ok("finish=" + c.script.front() + "\r\n"));
            }
        } else {
            EXPECT_EQ(Connect(port), -1);
            EXPECT_EQ(errno, ECONNREFUSED);
        }
        const auto stopping = Clock::now();
        cam.Stop();
        EXPECT_LT(Clock::now() - stopping, std::chrono::milliseconds(1000));
    }
}

// ---- Upload pace ----

TEST(SimCameraRate, ReadsAnUploadNoFasterThanItsRate) {
    Config config = TestConfig();
    config.DiscoveryEnabled = false;
    config.UploadRate = 4000000;
    SimCamera cam(config);
    ASSERT_TRUE(cam.Start());
    const std::string package(1 << 20, 'r');
    int fd = Connect(cam.HttpPort());
    ASSERT_GE(fd, 0);
    SendAll(fd, UploadRequest({package}));
    EXPECT_EQ(Read(fd, 5000, Ok("OK\r\n").size()).bytes, Ok("OK\r\n"));
    close(fd);
    ASSERT_TRUE(cam.WaitFor([](const Stats& s) { return s.UploadsChecked == 1; }, 2000));
    const Stats s = cam.GetStats();
    EXPECT_TRUE(s.UploadValid) << s.UploadError;
    ASSERT_EQ(s.UploadSpans.size(), 1u);
    // The camera's own record: from the request head to the last body byte read. The whole body
    // is paced, bytes that came with the head included.
    const double took =
        std::chrono::duration<double>(s.UploadSpans[0].End - s.UploadSpans[0].Start).count();
    const double expected = static_cast<double>(package.size()) / config.UploadRate;
    EXPECT_GE(took, 0.95 * expected);
    EXPECT_LT(took, 4 * expected);  // loose: only a pace far below the rate
}

// ---- Fleets ----

TEST(SimCameraFleet, CamerasKeepTheirOwnSwitchesAndServeAtOnce) {
    std::vector<Config> configs(3, TestConfig());
    for (Config& c : configs) c.UploadRate = 2000000;
    configs[1].Discovery = DiscoveryMode::Silent;
    configs[1].Upload = UploadMode::Unauthorized;
    configs[2].Discovery = DiscoveryMode::Twice;
    Fleet fleet(configs);
    ASSERT_TRUE(fleet.Start());
    ASSERT_EQ(fleet.Size(), 3u);
    const uint16_t discovery = fleet.Camera(0).DiscoveryPort();
    ASSERT_NE(discovery, 0);
    for (size_t i = 0; i < fleet.Size(); ++i) {
        EXPECT_EQ(fleet.Camera(i).DiscoveryPort(), discovery);
    }

    // One request, a reply per camera in camera order, each by its own switch.
    auto replies = Discover(discovery, DiscoveryRequest(7, 0), 3);
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(ReplyWebPort(replies[0]), fleet.Camera(0).HttpPort());
    EXPECT_EQ(ReplyWebPort(replies[1]), fleet.Camera(2).HttpPort());
    EXPECT_EQ(ReplyWebPort(replies[2]), fleet.Camera(2).HttpPort());
    for (const auto& r : replies) EXPECT_EQ(r.size(), 541u);

    // Paced uploads to the three at once: the cameras' records show them overlap.
    const std::string package(512 * 1024, 'f');
    std::vector<Received> answers(fleet.Size());
    std::vector<std::thread> senders;
    for (size_t i = 0; i < fleet.Size(); ++i) {
        senders.emplace_back([&, i] {
            int fd = Connect(fleet.Camera(i).HttpPort());
            if (fd < 0) return;
            SendAll(fd, UploadRequest({package}));
            answers[i] = Read(fd, 5000, i == 1 ? kUnauthorized.size() : Ok("OK\r\n").size());
            close(fd);
        });
    }
    for (auto& t : senders) t.join();
    EXPECT_EQ(answers[0].bytes, Ok("OK\r\n"));
    EXPECT_EQ(answers[1].bytes, kUnauthorized);
    EXPECT_EQ(answers[2].bytes, Ok("OK\r\n"));
    Clock::time_point lastStart{};
    Clock::time_point firstEnd = Clock::time_point::max();
    for (size_t i = 0; i < fleet.Size(); ++i) {
        SCOPED_TRACE(i);
        SimCamera& cam = fleet.Camera(i);
        ASSERT_TRUE(cam.WaitFor([](const Stats& s) { return s.UploadsChecked == 1; }, 2000));
        const Stats s = cam.GetStats();
        EXPECT_EQ(s.DiscoveryRequests, 1);
        EXPECT_EQ(s.Uploads, 1);
        EXPECT_TRUE(s.UploadValid) << s.UploadError;
        EXPECT_EQ(s.UploadSize, package.size());
        ASSERT_EQ(s.UploadSpans.size(), 1u);
        lastStart = std::max(lastStart, s.UploadSpans[0].Start);
        firstEnd = std::min(firstEnd, s.UploadSpans[0].End);
    }
    EXPECT_LT(lastStart, firstEnd);
}

// ---- A mixed site: products and versions, packages that name them ----

std::string GeneralHead() {
    return "GET /cgi/admin/param.cgi?action=list&group=General HTTP/1.1\r\n" + kAdminAuth + "\r\n";
}

std::string General(const std::string& product, const std::string& version) {
    return Ok("[General]\r\nBrand=SimCam\r\nProdNbr=" + product + "\r\nProdBuild=" + version +
              "\r\n");
}

// Uploads a package and takes the camera's answer; the connection closes then.
std::string SendPackage(uint16_t port, const std::string& package) {
    const int fd = Connect(port);
    if (fd < 0) return "";
    SendAll(fd, UploadRequest({package}));
    const std::string answer = Read(fd, 5000, Ok("OK\r\n").size()).bytes;
    close(fd);
    return answer;
}

// A camera of a mixed site: SC-100 at 1.0.6 whose installs end after one "working" answer and
// whose restarts are short.
Config SiteCamera() {
    Config c = TestConfig();
    c.DiscoveryEnabled = false;
    simcam::SetModel(c, "SC-100", "1.0.6");
    c.FinishScript = {"1", "0"};
    c.RestartMs = 50;
    return c;
}

// Polls the finish script through once; after a success, waits for the restart to end.
void FinishInstall(SimCamera& cam, int restarts) {
    const uint16_t port = cam.HttpPort();
    EXPECT_EQ(Exchange(port, FinishHead()).bytes, Ok("finish=1\r\n"));
    EXPECT_EQ(Exchange(port, FinishHead()).bytes, Ok("finish=0\r\n"));
    EXPECT_TRUE(
        cam.WaitFor([&](const Stats& s) { return s.Restarts == restarts && !s.WebDown; }, 5000));
}

TEST(SimCameraMixedSite, FleetCamerasReportTheirOwnProductAndVersion) {
    std::vector<simcam::ModelRun> runs;
    std::string error;
    ASSERT_TRUE(simcam::ParseModels("SC-100@1.0.6*2,SC-200@2.1.0,SC-300@1.0.0", runs, error))
        << error;
    Fleet fleet(simcam::MixedFleet(SiteCamera(), runs));
    ASSERT_TRUE(fleet.Start());
    const char* expected[][2] = {
        {"SC-100", "1.0.6"}, {"SC-100", "1.0.6"}, {"SC-200", "2.1.0"}, {"SC-300", "1.0.0"}};
    ASSERT_EQ(fleet.Size(), std::size(expected));
    for (size_t k = 0; k < fleet.Size(); ++k) {
        EXPECT_EQ(Exchange(fleet.Camera(k).HttpPort(), GeneralHead()).bytes,
                  General(expected[k][0], expected[k][1]))
            << "camera " << k + 1;
    }
    // Each keeps to itself what it installs.
    ASSERT_EQ(
        SendPackage(fleet.Camera(2).HttpPort(), testsupport::PackageBytes("SC-200", "2.2.0", 1000)),
        Ok("OK\r\n"));
    FinishInstall(fleet.Camera(2), 0);
    for (size_t k = 0; k < fleet.Size(); ++k) {
        EXPECT_EQ(fleet.Camera(k).Parameter("General", "ProdBuild"),
                  k == 2 ? "2.2.0" : expected[k][1]);
    }
}

TEST(SimCameraMixedSite, InstallsWhatThePackageNamesOrRefusesIt) {
    using simcam::InstallRefusal;
    const std::string own = testsupport::PackageBytes("SC-100", "1.5.0", 4000);
    struct Case {
        const char* what;
        RestartMode restart;
        std::string package;
        std::string version;  // ProdBuild once the install is over
        InstallRefusal refusal = InstallRefusal::None;
        std::string error = "";  // the failed finish answers' error line
        std::string range = "";  // Config.RequiresVersion
    };
    const Case cases[] = {
        {"its own product, no restart", RestartMode::Off, own, "1.5.0"},
        {"its own product, a restart: the package's version, not NewVersion",
         RestartMode::NewVersion, own, "1.5.0"},
        {"a restart that comes back old", RestartMode::OldVersion, own, "1.0.6"},
        {"no header, no restart: as before", RestartMode::Off, "abc", "1.0.6"},
        {"no header, a restart: as before", RestartMode::NewVersion, "abc", "9.9.9"},
        {"another product", RestartMode::NewVersion,
         testsupport::PackageBytes("SC-200", "2.0.0", 4000), "1.0.6", InstallRefusal::Product,
         "the package is for SC-200, this camera is SC-100"},
        {"a broken header", RestartMode::NewVersion, "TWPKG product=SC-100\nrest", "1.0.6",
         InstallRefusal::Header,
         "package header \"TWPKG product=SC-100\" wants exactly product=... version=..."},
        {"from a version in the range", RestartMode::Off, own, "1.5.0", InstallRefusal::None, "",
         ">= 1.0.6, < 2"},
        {"from a version below the range", RestartMode::NewVersion, own, "1.0.6",
         InstallRefusal::Version, "this camera runs 1.0.6 and installs only from >= 1.0.10",
         ">= 1.0.10"},
        {"from a version above the range, even without a header", RestartMode::NewVersion, "abc",
         "1.0.6", InstallRefusal::Version, "this camera runs 1.0.6 and installs only from < 1.0.6",
         "<1.0.6"},
        {"another product, whatever the range", RestartMode::Off,
         testsupport::PackageBytes("SC-200", "2.0.0", 10), "1.0.6", InstallRefusal::Product,
         "the package is for SC-200, this camera is SC-100", "< 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Config config = SiteCamera();
        config.RequiresVersion = c.range;
        config.Restart = c.restart;
        config.NewVersion = "9.9.9";
        SimCamera cam(config);
        ASSERT_TRUE(cam.Start());
        const uint16_t port = cam.HttpPort();
        // The upload itself is taken either way, as a camera takes any image first.
        EXPECT_EQ(SendPackage(port, c.package), Ok("OK\r\n"));
        if (c.refusal == InstallRefusal::None) {
            FinishInstall(cam, c.restart == RestartMode::Off ? 0 : 1);
        } else {
            // Failed at once, and it stays failed: nothing restarts.
            for (int k = 0; k < 2; ++k) {
                EXPECT_EQ(Exchange(port, FinishHead()).bytes,
                          Ok("finish=3\r\nerror=" + c.error + "\r\n"));
            }
        }
        const Stats s = cam.GetStats();
        EXPECT_EQ(s.Restarts, c.refusal == InstallRefusal::None && c.restart != RestartMode::Off);
        EXPECT_EQ(s.Refusal, c.refusal);
        EXPECT_EQ(s.RefusalReason, c.error);
        EXPECT_EQ(s.PackageHashes, std::vector<std::string>{s.UploadSha256});
        EXPECT_EQ(s.Installed, c.version == "1.0.6" ? std::vector<std::string>{}
                                                    : std::vector<std::string>{c.version});
        EXPECT_EQ(Exchange(port, GeneralHead()).bytes, General("SC-100", c.version));
    }
}

TEST(SimCameraMixedSite, FollowsAVersionPathOverTwoUploads) {
    SimCamera cam([] {
        Config c = SiteCamera();
        c.Restart = RestartMode::NewVersion;
        return c;
    }());
    ASSERT_TRUE(cam.Start());
    const std::vector<std::string> path = {"1.5.0", "2.0.0"};
    for (size_t k = 0; k < path.size(); ++k) {
        SCOPED_TRACE(path[k]);
        ASSERT_EQ(SendPackage(cam.HttpPort(), testsupport::PackageBytes("SC-100", path[k], 5000)),
                  Ok("OK\r\n"));
        FinishInstall(cam, static_cast<int>(k) + 1);
        EXPECT_EQ(Exchange(cam.HttpPort(), GeneralHead()).bytes, General("SC-100", path[k]));
    }
    const Stats s = cam.GetStats();
    EXPECT_EQ(s.Installed, path);
    ASSERT_EQ(s.PackageHashes.size(), 2u);
    EXPECT_NE(s.PackageHashes[0], s.PackageHashes[1]);
    EXPECT_EQ(s.PackageHashes[1], s.UploadSha256);
}

TEST(SimCameraMixedSite, ReturnsToTheOldVersionAfterTheDelay) {
    constexpr int kRevertMs = 400;
    for (const RestartMode restart : {RestartMode::Off, RestartMode::NewVersion}) {
        SCOPED_TRACE(restart == RestartMode::Off ? "no restart" : "after a restart");
        Config config = SiteCamera();
        config.Restart = restart;
        config.RevertAfterMs = kRevertMs;
        SimCamera cam(config);
        ASSERT_TRUE(cam.Start());
        ASSERT_EQ(SendPackage(cam.HttpPort(), testsupport::PackageBytes("SC-100", "1.5.0", 100)),
                  Ok("OK\r\n"));
        const auto before = Clock::now();  // before the install can finish
        FinishInstall(cam, restart == RestartMode::Off ? 0 : 1);
        const std::string version = cam.Parameter("General", "ProdBuild");
        if (Clock::now() - before < std::chrono::milliseconds(kRevertMs)) {
            EXPECT_EQ(version, "1.5.0");
        }
        ASSERT_TRUE(cam.WaitFor([](const Stats& s) { return s.Reverts == 1; }, 10000));
        EXPECT_GE(Clock::now() - before, std::chrono::milliseconds(kRevertMs));
        EXPECT_EQ(Exchange(cam.HttpPort(), GeneralHead()).bytes, General("SC-100", "1.0.6"));
        EXPECT_EQ(cam.GetStats().Installed, std::vector<std::string>{"1.5.0"});
    }
}

// ---- The program ----

// tarnwick-cam in a child process, without the tool's TARNWICK_ variables, with extra ones.
std::unique_ptr<Child> CameraProgram(std::vector<std::string> options,
                                     std::vector<std::string> env) {
    options.insert(options.begin(), testsupport::SimCameraProgram());
    return std::make_unique<Child>(
        options, Child::Options{.Environment = std::move(env), .Unset = {"TARNWICK_*"}});
}

// SIGTERM, then its exit status.
int Stop(Child& program) {
    program.Signal(SIGTERM);
    return program.Wait(5000);
}

TEST(SimCameraTool, PrintsItsPortsServesAndLogsNoSecret) {
    const auto program = CameraProgram(
        {"--http-port", "0", "--discovery-port", "0", "--param", "General.Brand=Other"},
        {"TARNWICK_CAM_ADMIN_PASSWORD=pw-admin"});
    ASSERT_TRUE(program->Started()) << testsupport::SimCameraProgram();
    const std::string line = program->ReadLine(5000);
    unsigned http = 0;
    unsigned discovery = 0;
    EXPECT_EQ(
        std::sscanf(line.c_str(), "tarnwick-cam listening http=%u discovery=%u", &http, &discovery),
        2)
        << line;
    EXPECT_TRUE(http > 0 && discovery > 0) << line;
    // A single camera's line ends there.
    EXPECT_EQ(line, "tarnwick-cam listening http=" + std::to_string(http) +
                        " discovery=" + std::to_string(discovery));
    if (http > 0) {
        EXPECT_EQ(Exchange(static_cast<uint16_t>(http), ParamHead("Brand")).bytes,
                  Ok("[General]\r\nBrand=Other\r\n"));
    }
    EXPECT_EQ(Stop(*program), 0);
    const std::string& log = program->Error();
    EXPECT_NE(log.find("GET /cgi/admin/param.cgi"), std::string::npos) << log;
    EXPECT_EQ(log.find("pw-admin"), std::string::npos);
    EXPECT_EQ(log.find("YWRtaW46cHctYWRtaW4="), std::string::npos);
}

TEST(SimCameraTool, RefusesPerCameraAndLogsEachCamerasUploadCounts) {
    const auto program = CameraProgram(
        {"--count", "2", "--http-port", "0", "--no-discovery", "--camera", "2:refuse-first=1"},
        {"TARNWICK_CAM_MAKER_USER=maker", "TARNWICK_CAM_MAKER_PASSWORD=pw-maker"});
    ASSERT_TRUE(program->Started());
    std::vector<uint16_t> ports;
    for (int k = 0; k < 2; ++k) {
        const std::string line = program->ReadLine(5000);
        unsigned http = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "tarnwick-cam listening http=%u", &http), 1) << line;
        ports.push_back(static_cast<uint16_t>(http));
    }
    const std::string upload = UploadRequest({"abc"});
    // Camera 1 is sent the package twice, camera 2 once after its refusal.
    EXPECT_EQ(Exchange(ports[0], upload, 300).bytes, Ok("OK\r\n"));
    EXPECT_EQ(Exchange(ports[0], upload, 300).bytes, Ok("OK\r\n"));
    EXPECT_TRUE(ResetBy(ports[1], upload));
    EXPECT_EQ(Exchange(ports[1], upload, 300).bytes, Ok("OK\r\n"));
    EXPECT_EQ(Stop(*program), 0);

    // Each camera's upload lines, in order, with the counts they carry.
    const std::string& log = program->Error();
    std::vector<std::string> counts[2];
    int refusals[2] = {0, 0};
    size_t start = 0;
    while (start < log.size()) {
        const size_t end = std::min(log.find('\n', start), log.size());
        const std::string line = log.substr(start, end - start);
        start = end + 1;
        for (int k = 0; k < 2; ++k) {
            if (line.rfind("tarnwick-cam[" + std::to_string(k + 1) + "]: ", 0) != 0) continue;
            if (line.find("refused (reset)") != std::string::npos) ++refusals[k];
            const size_t at = line.find(": uploads=");
            if (at == std::string::npos) continue;
            counts[k].push_back(line.substr(at + 2, line.find(": ", at + 2) - at - 2));
            EXPECT_NE(line.find("POST /cgi/maker/firmwareupgrade.cgi"), std::string::npos) << line;
        }
    }
    EXPECT_EQ(counts[0], (std::vector<std::string>{"uploads=1 complete=1", "uploads=2 complete=2"}))
        << log;
    EXPECT_EQ(counts[1], (std::vector<std::string>{"uploads=1 complete=1"})) << log;
    EXPECT_EQ(refusals[0], 0) << log;
    EXPECT_EQ(refusals[1], 1) << log;
}

// A first web port with the next two free as well (checked, then released for the program).
uint16_t FreePortRun(int length) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        std::vector<int> fds;
        uint16_t first = 0;
        for (int k = 0; k < length; ++k) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a = testsupport::LoopbackAddress(first == 0 ? 0 : first + k);
            if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                close(fd);
                break;
            }
            socklen_t len = sizeof a;
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
            if (k == 0) first = ntohs(a.sin_port);
            fds.push_back(fd);
        }
        for (int fd : fds) close(fd);
        if (static_cast<int>(fds.size()) == length && first + length <= 65536) return first;
    }
    return 0;
}

TEST(SimCameraTool, RunsAFleetWithSwitchesPerCamera) {
    const std::string failed = Ok("Request failed\r\n");
    const std::string simcam = Ok("[General]\r\nBrand=SimCam\r\n");
    const uint16_t base = FreePortRun(3);
    ASSERT_NE(base, 0);
    struct Case {
        const char* what;
        std::vector<std::string> options;
        std::vector<std::string> addresses;  // of camera 1, 2, ...
        std::vector<std::string> brands;     // each camera's answer to a Brand query
        std::vector<size_t> replies;         // each camera's replies to one request
        bool sharedDiscovery;
        uint16_t firstPort;  // 0: any
    };
    const Case cases[] = {
        {"one address, consecutive web ports",
         {"--count", "3", "--http-port", std::to_string(base), "--discovery-port", "0", "--camera",
          "2:http-mode=request-failed", "--camera=3:param=General.Brand=Third"},
         {"127.0.0.1", "127.0.0.1", "127.0.0.1"},
         {simcam, failed, Ok("[General]\r\nBrand=Third\r\n")},
         {1, 1, 1},
         true,
         base},
        {"one address, any free ports; a silent camera",
         {"--count", "3", "--http-port", "0", "--discovery-port", "0", "--camera",
          "3:discovery-mode=silent"},
         {"127.0.0.1", "127.0.0.1", "127.0.0.1"},
         {simcam, simcam, simcam},
         {1, 1, 0},
         true,
         0},
        {"an address range",
         {"--count", "2", "--bind-range", "127.0.0.2", "--http-port", "0", "--discovery-port", "0",
          "--camera", "1:discovery-mode=silent", "--camera", "2:http-mode=request-failed"},
         {"127.0.0.2", "127.0.0.3"},
         {simcam, failed},
         {0, 1},
         false,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto program = CameraProgram(c.options, {"TARNWICK_CAM_ADMIN_PASSWORD=pw-admin"});
        ASSERT_TRUE(program->Started());
        const size_t count = c.addresses.size();
        std::vector<unsigned> http(count);
        std::vector<unsigned> discovery(count);
        for (size_t k = 0; k < count; ++k) {
            const std::string line = program->ReadLine(5000);
            char address[32] = "";
            ASSERT_EQ(std::sscanf(line.c_str(),
                                  "tarnwick-cam listening http=%u discovery=%u address=%31s",
                                  &http[k], &discovery[k], address),
                      3)
                << line;
            EXPECT_EQ(address, c.addresses[k]);
            ASSERT_GT(http[k], 0u);
            ASSERT_GT(discovery[k], 0u);
            if (c.firstPort != 0) {
                EXPECT_EQ(http[k], c.firstPort + k);
            }
            if (c.sharedDiscovery) {
                EXPECT_EQ(discovery[k], discovery[0]);
            }
            EXPECT_EQ(
                Exchange(static_cast<uint16_t>(http[k]), ParamHead("Brand"), 2000, c.addresses[k])
                    .bytes,
                c.brands[k]);
        }
        // Each reply names its camera's address and web port, in camera order.
        std::vector<std::pair<std::string, unsigned>> expected;
        for (size_t k = 0; k < count; ++k) {
            for (size_t n = 0; n < c.replies[k]; ++n)
                expected.emplace_back(c.addresses[k], http[k]);
        }
        std::vector<std::pair<std::string, unsigned>> seen;
        for (size_t k = 0; k < (c.sharedDiscovery ? 1 : count); ++k) {
            const size_t wanted = c.sharedDiscovery ? expected.size() : c.replies[k];
            for (const std::string& r : Discover(static_cast<uint16_t>(discovery[k]),
                                                 DiscoveryRequest(9, 0), wanted, c.addresses[k])) {
                EXPECT_EQ(r.size(), 541u);
                seen.emplace_back(ReplyAddress(r), ReplyWebPort(r));
            }
        }
        EXPECT_EQ(seen, expected);
        EXPECT_EQ(program->ReadLine(100), "");  // one line per camera
        EXPECT_EQ(Stop(*program), 0);
    }
}

}  // namespace

namespace {

// curl, another implementation, against the program's HTTPS and Digest: the right credentials
// pass with Digest only, Basic is refused, and a bad certificate or key stops the start.
// Asks until `request` is answered with `answer`, within ms.
bool AnsweredWithin(uint16_t port, const std::string& request, const std::string& answer, int ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    do {
        if (Exchange(port, request).bytes == answer) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (Clock::now() < deadline);
    return false;
}

TEST(SimCameraTool, RunsAMixedFleetAndRefusesBadFleetTexts) {
    const auto program =
        CameraProgram({"--models", "SC-100@1.0.6*2,SC-200@2.1.0", "--http-port", "0",
                       "--no-discovery", "--restart-ms", "0", "--camera", "1:revert-after=0.3",
                       "--camera", "3:requires-version=>= 3"},
                      {"TARNWICK_CAM_ADMIN_PASSWORD=pw-admin", "TARNWICK_CAM_MAKER_USER=maker",
                       "TARNWICK_CAM_MAKER_PASSWORD=pw-maker"});
    ASSERT_TRUE(program->Started());
    std::vector<uint16_t> ports;
    for (int k = 0; k < 3; ++k) {
        const std::string line = program->ReadLine(5000);
        unsigned http = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "tarnwick-cam listening http=%u", &http), 1) << line;
        ports.push_back(static_cast<uint16_t>(http));
    }
    EXPECT_EQ(Exchange(ports[0], GeneralHead()).bytes, General("SC-100", "1.0.6"));
    EXPECT_EQ(Exchange(ports[1], GeneralHead()).bytes, General("SC-100", "1.0.6"));
    EXPECT_EQ(Exchange(ports[2], GeneralHead()).bytes, General("SC-200", "2.1.0"));

    // Camera 1 installs 1.5.0 and returns to 1.0.6; camera 3 refuses to install from 2.1.0.
    EXPECT_EQ(SendPackage(ports[0], testsupport::PackageBytes("SC-100", "1.5.0", 100)),
              Ok("OK\r\n"));
    EXPECT_EQ(SendPackage(ports[2], testsupport::PackageBytes("SC-200", "3.0.0", 100)),
              Ok("OK\r\n"));
    EXPECT_EQ(Exchange(ports[2], FinishHead()).bytes,
              Ok("finish=3\r\nerror=this camera runs 2.1.0 and installs only from >= 3\r\n"));
    for (const char* value : {"1", "1", "1", "0"}) {
        EXPECT_EQ(Exchange(ports[0], FinishHead()).bytes,
                  Ok(std::string("finish=") + value + "\r\n"));
    }
    EXPECT_TRUE(AnsweredWithin(ports[0], GeneralHead(), General("SC-100", "1.0.6"), 10000));
    EXPECT_EQ(Stop(*program), 0);
    const std::string& log = program->Error();
    for (const char* line :
         {"tarnwick-cam[1]: restarted: ProdBuild=1.5.0",
          "tarnwick-cam[1]: returned to the old firmware: ProdBuild=1.0.6",
          "the install will fail: this camera runs 2.1.0 and installs only from >= 3"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }

    struct Refused {
        std::vector<std::string> options;
        std::string message;
    };
    const Refused refused[] = {
        {{"--models", "SC-100@1.0.6*x"},
         "tarnwick-cam: fleet text, entry 1 \"SC-100@1.0.6*x\": count must be"},
        {{"--models", "SC-100@1*2", "--count", "3"},
         "tarnwick-cam: --models gives 2 cameras but --count is 3"},
        {{"--count", "3", "--models", "SC-100@1*2"}, "gives 2 cameras but --count is 3"},
        {{"--models", "A@1", "--camera", "2:param=General.Brand=X"}, "--camera 2 but --count is 1"},
        {{"--camera", "1:models=A@1"}, "bad per-camera switch: 1:models=A@1"},
        {{"--revert-after", "1.2345"}, "bad option or value: --revert-after"},
        {{"--revert-after", "-1"}, "bad option or value: --revert-after"},
        {{"--requires-version", ">= 2, < 1"},
         "bad option or value: --requires-version (no version satisfies"},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.message);
        const auto bad = CameraProgram(r.options, {});
        ASSERT_TRUE(bad->Started());
        EXPECT_EQ(bad->Wait(5000), 2);
        EXPECT_NE(bad->Error().find(r.message), std::string::npos) << bad->Error();
    }
}

TEST(SimCameraTool, ServesHttpsAndDigestToCurl) {
    const testsupport::TempDir dir("simcam-tls");
    const testsupport::TestCert cert =
        testsupport::MakeTestCert(dir.Path(), "cam", "camera", {"IP:127.0.0.1"});
    ASSERT_FALSE(cert.CertFile.empty());
    const auto program = CameraProgram({"--http-port", "0", "--no-discovery", "--tls",
                                        cert.CertFile, cert.KeyFile, "--auth", "digest", "--quiet"},
                                       {"TARNWICK_CAM_ADMIN_PASSWORD=pw-admin"});
    ASSERT_TRUE(program->Started());
    unsigned http = 0;
    ASSERT_EQ(std::sscanf(program->ReadLine(5000).c_str(), "tarnwick-cam listening http=%u", &http),
              1);
    const std::string url = "https://127.0.0.1:" + std::to_string(http) +
                            "/cgi/admin/param.cgi?action=list&group=General";
    struct {
        const char* name;
        const char* scheme;
        const char* code;
    } cases[] = {{"digest", "--digest", "200"}, {"basic", "--basic", "401"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Child curl({"curl", "-s", "--noproxy", "*", "--cacert", cert.CertFile, "-o", "/dev/null",
                    "-w", "%{http_code}", c.scheme, "-u", "admin:pw-admin", url});
        if (!curl.Started()) GTEST_SKIP() << "curl cannot be run";
        EXPECT_EQ(curl.Wait(10000), 0) << curl.Error();
        EXPECT_EQ(curl.Output(), c.code);
    }
    EXPECT_EQ(Stop(*program), 0);

    const auto refused = CameraProgram(
        {"--http-port", "0", "--no-discovery", "--tls", cert.CertFile, cert.CertFile}, {});
    ASSERT_TRUE(refused->Started());
    EXPECT_EQ(refused->Wait(5000), 1);
    EXPECT_NE(refused->Error().find("cannot read the key"), std::string::npos) << refused->Error();
}

}  // namespace
