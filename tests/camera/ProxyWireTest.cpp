// Request heads as a camera receives them, proxy selection from the user's setting, and the
// camera commands through real HTTP proxies (tinyproxy, and squid, which keeps the client's
// connection open) to the simulated camera.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "camera/HttpCGI.h"
#include "support/Child.h"
#include "support/FakePeer.h"
#include "support/SquidProxy.h"
#include "support/TempDir.h"
#include "support/TestSupport.h"
#include "tools/simcam/SimCamera.h"

namespace {

// Sets http_proxy (nullptr: unset) and clears HTTP_PROXY for its lifetime.
class ScopedProxyEnv {
  public:
    // Saves and clears both spellings before setting the lower-case one, so a value in the user's
    // environment cannot reach the test.
    explicit ScopedProxyEnv(const char* value) {
        for (const char* name : {"http_proxy", "HTTP_PROXY"}) {
            const char* old = getenv(name);
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            unsetenv(name);
        }
        Set(value);
    }
    ~ScopedProxyEnv() {
        // An empty value and an unset variable are told apart, so each name gets back exactly the
        // state it had.
        for (const auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }
    // May be called again during the object's life; saved_ is not touched, so the destructor still
    // restores the user's values.
    void Set(const char* value) {
        if (value)
            setenv("http_proxy", value, 1);
        else
            unsetenv("http_proxy");
    }

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Returns null if the camera cannot start, which callers assert on. Port 0 leaves the choice to
// the system, so the port actually taken has to be asked from HttpPort().
std::unique_ptr<simcam::SimCamera> StartCamera() {
    simcam::Config config;
    config.DiscoveryEnabled = false;
    config.HttpPort = 0;
    auto camera = std::make_unique<simcam::SimCamera>(config);
    if (!camera->Start()) return nullptr;
    return camera;
}

std::string ProxyUrl(int port) {
    return "http://127.0.0.1:" + std::to_string(port);
}

struct WireCase {
    const char* name;
    bool proxy;
    std::string user, password;
    bool reset;  // FactoryDefault, else ReadParam General/Brand
    // The call's return value: 1 for the one read whose credentials are accepted, -1 for the other
    // cases here, whose heads are still checked in full.
    int result;
    std::string head;
};

TEST(CameraWire, HeadsAsTheCameraReceivesThem) {
    const std::string brand = "/cgi/admin/param.cgi?action=list&group=General&name=Brand";
    // A user name with an empty password still sends the Authorization field; with both empty
    // there is none. In the case that is too long, 100 + 1 + 89 = 190 bytes would become 64 groups
    // of 4, or 256 Base64 characters, and the request goes out without the field instead of with a
    // shortened one.
    const WireCase cases[] = {
        {"direct read", false, "admin", "", false, 1,
         "GET " + brand + " HTTP/1.1\r\nAuthorization: Basic YWRtaW46\r\n\r\n"},
        {"direct reset without credentials", false, "", "", true, -1,
         "GET /cgi/admin/hardfactorydefault.cgi HTTP/1.1\r\n\r\n"},
        {"credentials too long to encode are not sent", false, std::string(100, 'u'),
         std::string(89, 'p'), false, -1, "GET " + brand + " HTTP/1.1\r\n\r\n"},
        // The camera itself plays the proxy here; the camera address is only text in the head.
        {"proxy reset", true, "admin", "secret", true, -1,
         "GET HTTP://192.168.0.30:80/cgi/admin/hardfactorydefault.cgi HTTP/1.1\r\n"
         "Proxy-Connection: Keep-Alive\r\nHost: 192.168.0.30\r\n"
         "Authorization: Basic YWRtaW46c2VjcmV0\r\n\r\n"},
        {"proxy read without credentials", true, "", "", false, -1,
         "GET HTTP://192.168.0.30:80" + brand +
             " HTTP/1.1\r\nProxy-Connection: Keep-Alive\r\nHost: 192.168.0.30\r\n\r\n"},
    };
    auto camera = StartCamera();
    ASSERT_NE(camera, nullptr);
    // The camera keeps its heads across the cases, so this remembers how many belong to earlier
    // ones.
    size_t seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        THttpCGI cgi;
        std::string target;
        if (c.proxy) {
            // The proxy fields are filled in by hand before SetTarget, with no ScopedProxyEnv:
            // these cases are about the bytes sent and not about how a proxy is found.
            cgi.ProxyMode = 1;
            strcpy(cgi.ProxyHost, "127.0.0.1");
            cgi.ProxyPort = camera->HttpPort();
            target = "192.168.0.30";
        } else {
            cgi.ProxyMode = 0;
            target = testsupport::Loopback(camera->HttpPort());
        }
        // SetTarget takes a writable char pointer, hence data() on a local string and not a
        // literal.
        cgi.SetTarget(target.data());
        THttpCGI::CopyText(cgi.UserName, sizeof cgi.UserName, c.user.c_str());
        THttpCGI::CopyText(cgi.Password, sizeof cgi.Password, c.password.c_str());
        char value[64];
        int result = c.reset ? cgi.FactoryDefault() : cgi.ReadParam("General", "Brand", value);
        EXPECT_EQ(result, c.result);
        simcam::Stats stats = camera->GetStats();
        // Exactly one new head per case, so a repeated request would fail too. It is an ASSERT
        // because the next line indexes the new entry.
        ASSERT_EQ(stats.Heads.size(), seen + 1);
        EXPECT_EQ(stats.Heads[seen], c.head);
        seen = stats.Heads.size();
    }
}

// The completion poll's request as it leaves the tool, to the camera and to a proxy: the maker
// directory and the maker credentials; and the answer's "finish" value is found.
TEST(CameraWire, CompletionPollOnTheWire) {
    const std::string auth = "Authorization: Basic bWFrZXI6czNjcmV0\r\n";
    // Through the proxy, the camera's port 8080 appears in the request line, while the Host field
    // carries the bare address.
    const struct {
        const char* name;
        bool proxy;
        std::string request;
    } cases[] = {
        {"direct", false, "GET /cgi/maker/finish.cgi HTTP/1.1\r\n" + auth + "\r\n"},
        {"through a proxy", true,
         "GET HTTP://192.168.0.30:8080/cgi/maker/finish.cgi HTTP/1.1\r\n"
         "Proxy-Connection: Keep-Alive\r\nHost: 192.168.0.30\r\n" +
             auth + "\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Content-Length 10 counts "finish=1" and its line end, 8 + 2 bytes, so the answer is
        // complete as it stands.
        testsupport::FakePeer peer(
            {{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nfinish=1\r\n", true}});
        THttpCGI cgi;
        std::string target;
        if (c.proxy) {
            cgi.ProxyMode = 1;
            strcpy(cgi.ProxyHost, "127.0.0.1");
            cgi.ProxyPort = peer.Port();
            target = "192.168.0.30:8080";
        } else {
            cgi.ProxyMode = 0;
            target = testsupport::Loopback(peer.Port());
        }
        cgi.SetTarget(target.data());
        strcpy(cgi.UserName, "maker");
        strcpy(cgi.Password, "s3cret");
        // Has to come before FindParam, which searches the answer that this call left in cgi.
        EXPECT_EQ(cgi.Query("/cgi/maker/finish.cgi"), qrOk);
        // Compares the whole list, so any further connection to the peer would fail as well.
        EXPECT_EQ(peer.Requests(), std::vector<std::string>{c.request});
        char value[64] = "";
        EXPECT_TRUE(cgi.FindParam("finish", value));
        EXPECT_STREQ(value, "1");
    }
}

// The setting is read and probed at the first SetTarget only: later changes of the setting,
// and later targets, neither read it nor probe again.
TEST(CameraProxy, DetectedOncePerObject) {
    // Two entries although one probe is expected: a second probe would find a peer too and show up
    // in the count at the end.
    testsupport::FakePeer probe({{""}, {""}});
    std::string url = ProxyUrl(probe.Port());
    ScopedProxyEnv env(url.c_str());
    THttpCGI cgi;
    char first[] = "192.168.0.30:8080";
    cgi.SetTarget(first);
    // With a proxy, the Connect fields hold where the socket goes and the Camera fields hold the
    // target the user named. Without one, as the next test shows, the Connect fields hold the
    // camera's own address.
    EXPECT_EQ(cgi.ProxyMode, 1);
    EXPECT_STREQ(cgi.ConnectHost, "127.0.0.1");
    EXPECT_EQ(cgi.ConnectPort, probe.Port());
    EXPECT_STREQ(cgi.CameraHost, "192.168.0.30");
    EXPECT_EQ(cgi.CameraPort, 8080);

    // From here on the environment names no proxy, so the mode and port checked below can only
    // come from what the object remembered.
    env.Set(nullptr);
    char second[] = "192.168.0.31";
    cgi.SetTarget(second);
    EXPECT_EQ(cgi.ProxyMode, 1);
    EXPECT_EQ(cgi.ConnectPort, probe.Port());
    EXPECT_STREQ(cgi.CameraHost, "192.168.0.31");
    // The second target names no port, so it gets 80 and does not inherit 8080 from the first.
    EXPECT_EQ(cgi.CameraPort, 80);
    // Gives a second probe, if there were one, time to arrive before the connections are counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(probe.Requests().size(), 1u);  // one probe connection
}

TEST(CameraProxy, SettingWithoutAnsweringProxyMeansDirect) {
    // Free when asked for and not listened on by this test, so a connection to it is refused.
    const int refusing = testsupport::FreePort();
    // The proxy's host and port are kept as read from the setting even when the probe fails; it is
    // ProxyMode and the Connect fields that fall back to direct.
    const struct {
        const char* name;
        std::optional<std::string> url;
        std::string proxyHost;
        int proxyPort;
    } cases[] = {
        {"no setting", std::nullopt, "", 0},
        {"proxy refuses", ProxyUrl(refusing), "127.0.0.1", refusing},
        {"no port means 80", std::string("http://127.0.0.1"), "127.0.0.1", 80},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedProxyEnv env(c.url ? c.url->c_str() : nullptr);
        // A new object for each case, because the setting is read just once per object.
        THttpCGI cgi;
        char text[] = "127.0.0.2:8080";
        cgi.SetTarget(text);
        EXPECT_STREQ(cgi.ProxyHost, c.proxyHost.c_str());
        EXPECT_EQ(cgi.ProxyPort, c.proxyPort);
        if (c.proxyPort != 80) {  // something might listen on port 80 of this machine
            EXPECT_EQ(cgi.ProxyMode, 0);
            EXPECT_STREQ(cgi.ConnectHost, "127.0.0.2");
            EXPECT_EQ(cgi.ConnectPort, 8080);
        }
    }
}

// tinyproxy on a loopback port, in the foreground, stopped at the end.
class TinyProxy {
  public:
    TinyProxy() : port_(testsupport::FreePort()) {  // released for tinyproxy to take
        // Leaves proxy_ null. Started() is then false, WaitReady gives up without waiting, and the
        // destructor has nothing to stop.
        if (!dir_.Valid()) return;
        const std::string conf =
            dir_.Write("tinyproxy.conf", "Port " + std::to_string(port_) +
                                             "\nListen 127.0.0.1\nAllow 127.0.0.1\n"
                                             "Timeout 30\nMaxClients 10\nLogLevel Info\n"
                                             "LogFile \"" +
                                             dir_.File("log") + "\"\n");
        testsupport::Child::Options options;
        options.OutputFile = dir_.File("output");
        // With -d tinyproxy does not detach, so the child started here is the proxy itself, and
        // the destructor's signal and wait reach it.
        proxy_ = std::make_unique<testsupport::Child>(
            std::vector<std::string>{"tinyproxy", "-d", "-c", conf}, options);
    }
    ~TinyProxy() {
        if (Started()) {
            // Asks it to finish and waits up to 5 s, while the folder with its log and
            // configuration still exists.
            proxy_->Signal(SIGTERM);
            proxy_->Wait(5000);
        }
    }
    // Waits until the proxy accepts connections.
    bool WaitReady() {
        // Up to 100 tries with 50 ms between them, so about 5 s; a proxy that could not be started
        // ends the loop at once.
        for (int i = 0; i < 100 && Started(); ++i) {
            if (testsupport::AcceptsConnections(port_)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    int Port() const { return port_; }
    // Why it did not start: whether it could be run, what it printed and its log.
    std::string Failure() const {
        if (!Started()) return "tinyproxy could not be run";
        std::string text =
            "tinyproxy did not accept connections on port " + std::to_string(port_) + "\n";
        for (const char* name : {"output", "log"}) {
            std::ifstream in(dir_.File(name));
            // A file that was never written reads as empty text, so this works however early the
            // start failed.
            text += std::string(name) + ": " + std::string(std::istreambuf_iterator<char>(in), {}) +
                    "\n";
        }
        return text;
    }

  private:
    bool Started() const { return proxy_ != nullptr && proxy_->Started(); }

    testsupport::TempDir dir_{"tw-tinyproxy"};
    uint16_t port_;
    std::unique_ptr<testsupport::Child> proxy_;  // goes before its folder
};

TEST(CameraProxy, CameraInfoThroughTinyproxy) {
    if (testsupport::FindProgram("tinyproxy").empty()) {
        GTEST_SKIP() << "no tinyproxy program on PATH (apt-get install tinyproxy-bin)";
    }
    TinyProxy proxy;
    ASSERT_TRUE(proxy.WaitReady()) << proxy.Failure();
    auto camera = StartCamera();
    ASSERT_NE(camera, nullptr);

    std::string url = ProxyUrl(proxy.Port());
    // Must be set before the first SetTarget below, the one call at which this object reads the
    // setting.
    ScopedProxyEnv env(url.c_str());
    THttpCGI cgi;
    std::string target = testsupport::Loopback(camera->HttpPort());
    cgi.SetTarget(target.data());
    ASSERT_EQ(cgi.ProxyMode, 1);
    EXPECT_EQ(cgi.ConnectPort, proxy.Port());
    strcpy(cgi.UserName, "admin");

    const struct {
        const char* name;
        const char* value;
    } params[] = {{"Brand", "SimCam"}, {"ProdNbr", "SC-100"}, {"ProdBuild", "1.0.6"}};
    for (const auto& p : params) {
        SCOPED_TRACE(p.name);
        char value[64];
        EXPECT_EQ(cgi.ReadParam("General", p.name, value), 1);
        EXPECT_STREQ(value, p.value);
    }
    // What the proxy forwarded: origin form, its own connection handling, our credentials.
    simcam::Stats stats = camera->GetStats();
    // One head for each of the three reads: the probe made by SetTarget ended at the proxy and did
    // not reach the camera as a request.
    ASSERT_EQ(stats.Heads.size(), 3u);
    const std::string& head = stats.Heads[0];
    // rfind with position 0 can match only at the start, so this tests for a prefix. It stops
    // after "HTTP/1." because the proxy chooses the minor version it forwards with.
    EXPECT_EQ(
        head.rfind("GET /cgi/admin/param.cgi?action=list&group=General&name=Brand HTTP/1.", 0), 0u);
    EXPECT_NE(head.find("Authorization: Basic YWRtaW46\r\n"), std::string::npos);
}

// squid keeps the client's connection open after each answer: each read is complete once its
// head and body are in, so the three Camera Info reads come back at once, not after 8 s each.
TEST(CameraProxy, CameraInfoThroughSquid) {
    testsupport::SquidProxy proxy;
    // A squid that is absent or does not run skips the test with its reason instead of failing it.
    if (!proxy.Running()) GTEST_SKIP() << "squid: " << proxy.Problem();
    auto camera = StartCamera();
    ASSERT_NE(camera, nullptr);

    const std::string url = proxy.Url();
    ScopedProxyEnv env(url.c_str());
    THttpCGI cgi;
    std::string target = testsupport::Loopback(camera->HttpPort());
    cgi.SetTarget(target.data());
    ASSERT_EQ(cgi.ProxyMode, 1);
    EXPECT_EQ(cgi.ConnectPort, proxy.Port());
    strcpy(cgi.UserName, "admin");

    const struct {
        const char* name;
        const char* value;
    } params[] = {{"Brand", "SimCam"}, {"ProdNbr", "SC-100"}, {"ProdBuild", "1.0.6"}};
    for (const auto& p : params) {
        SCOPED_TRACE(p.name);
        char value[64] = "";
        // The steady clock is not moved by changes to the system time, so the measured span is
        // real.
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(cgi.ReadParam("General", p.name, value), 1);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
        EXPECT_STREQ(value, p.value);
        // Far enough below 8 s to tell a read that ends with its body from one that waits for the
        // connection to close, with room for a slow machine.
        EXPECT_LT(ms, 2000);
        ::testing::Test::RecordProperty(std::string("ms_") + p.name, static_cast<int>(ms));
    }
    // Each read went through squid, with our credentials.
    simcam::Stats stats = camera->GetStats();
    ASSERT_EQ(stats.Heads.size(), 3u);
    for (const std::string& head : stats.Heads) {
        // Ends before the parameter's name, the part in which the three requests differ.
        EXPECT_EQ(head.rfind("GET /cgi/admin/param.cgi?action=list&group=General&name=", 0), 0u);
        EXPECT_NE(head.find("squid"), std::string::npos);  // its Via field
        EXPECT_NE(head.find("Authorization: Basic YWRtaW46\r\n"), std::string::npos);
    }
}

}  // namespace
