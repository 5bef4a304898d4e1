// Camera target parsing, request heads and the Basic credentials, without any network.
#include <gtest/gtest.h>

#include <QByteArray>
#include <climits>
#include <cstring>
#include <optional>
#include <string>

#include "camera/HttpCGI.h"

namespace {

// Independent encoder for the expectations.
std::string Base64(const std::string& text) {
    return QByteArray(text.data(), static_cast<qsizetype>(text.size())).toBase64().toStdString();
}

struct TargetCase {
    std::string text;
    std::string host;  // CameraHost, and the text after the call
    int port;
};

TEST(CameraSetTarget, ParsesPortSuffixDirect) {
    const std::string longHost(259, 'h');
    const TargetCase cases[] = {
        {"192.168.0.30:8080", "192.168.0.30", 8080},
        {"192.168.0.30", "192.168.0.30", 80},
        {"192.168.0.30:", "192.168.0.30:", 80},  // trailing colon is never taken
        {"10.0.0.1:8a", "10.0.0.1", 8},
        {"a:1:b", "a", 1},
        {"host:0", "host:0", 80},  // port 0: the whole text is the host
        {"h:00080", "h", 80},
        {":5", "", 5},
        {"", "", 80},
        {"h", "h", 80},
        {"h:99999", "h", 99999},  // above 65535, stored unchanged
        {"h:99999999999999999999", "h", INT_MAX},
        {longHost, longHost, 80},
        {longHost + ":8080", longHost, 8080},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("text \"" + c.text + "\"");
        THttpCGI cgi;
        cgi.ProxyMode = 0;
        std::string text = c.text;
        cgi.SetTarget(text.data());
        EXPECT_STREQ(cgi.CameraHost, c.host.c_str());
        EXPECT_STREQ(cgi.ConnectHost, c.host.c_str());
        EXPECT_EQ(cgi.CameraPort, c.port);
        EXPECT_EQ(cgi.ConnectPort, c.port);
        EXPECT_STREQ(text.c_str(), c.host.c_str());  // cut in place at the suffix
        EXPECT_EQ(cgi.ProxyMode, 0);
    }
}

TEST(CameraSetTarget, ProxyModeConnectsToProxy) {
    THttpCGI cgi;
    cgi.ProxyMode = 1;
    strcpy(cgi.ProxyHost, "10.0.0.5");
    cgi.ProxyPort = 3128;
    char text[] = "192.168.0.30:8080";
    cgi.SetTarget(text);
    EXPECT_STREQ(cgi.ConnectHost, "10.0.0.5");
    EXPECT_EQ(cgi.ConnectPort, 3128);
    EXPECT_STREQ(cgi.CameraHost, "192.168.0.30");
    EXPECT_EQ(cgi.CameraPort, 8080);
    EXPECT_EQ(cgi.ProxyMode, 1);
}

// A host that does not fit the 259-character fields is refused in either mode: nothing is left
// to connect to, so the command fails instead of reaching a cut (other) host.
TEST(CameraSetTarget, RefusesOverlongHost) {
    for (int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        THttpCGI cgi;
        cgi.ProxyMode = mode;
        strcpy(cgi.ProxyHost, "10.0.0.5");
        cgi.ProxyPort = 3128;
        strcpy(cgi.ConnectHost, "old");
        std::string text = std::string(260, 'h') + ":8080";
        cgi.SetTarget(text.data());
        EXPECT_STREQ(cgi.CameraHost, "");
        EXPECT_STREQ(cgi.ConnectHost, "");
        EXPECT_EQ(cgi.CameraPort, 8080);
    }
}

// The address rule as a value: the same host and port as the window's SetTarget, with a host
// too long for its fields refused (empty); text ends at a zero byte, as the window's does.
TEST(CameraAddress, ParseAddressIsTheWindowsRule) {
    using namespace std::string_literals;
    const std::string longHost(259, 'h');
    const TargetCase cases[] = {
        {"192.168.0.30:8080", "192.168.0.30", 8080},
        {"192.168.0.30", "192.168.0.30", 80},
        {"192.168.0.30:", "192.168.0.30:", 80},
        {"10.0.0.1:8a", "10.0.0.1", 8},
        {"a:1:b", "a", 1},
        {"host:0", "host:0", 80},
        {"a:5:0", "a:5:0", 80},  // the rightmost ':' with a digit decides, even for port 0
        {"h:99999999999999999999", "h", INT_MAX},
        {":5", "", 5},
        {"", "", 80},
        {"h:80\0:8080"s, "h", 80},
        {longHost + ":8080", longHost, 8080},
        {longHost + "h:8080", "", 8080},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("text \"" + c.text + "\"");
        const camera::Address address = camera::ParseAddress(c.text);
        EXPECT_EQ(address.Host, c.host);
        EXPECT_EQ(address.Port, c.port);

        THttpCGI window;
        window.ProxyMode = 0;
        std::string text = c.text;
        window.SetTarget(text.data());
        EXPECT_STREQ(window.CameraHost, address.Host.c_str());
        EXPECT_EQ(window.CameraPort, address.Port);
    }
}

// A target given as a value: straight to the camera or through the proxy; an empty host is
// refused, so nothing is connected to.
TEST(CameraAddress, SetTargetFromAValue) {
    const struct {
        const char* name;
        std::optional<camera::Proxy> proxy;
        camera::Address address;
        const char* connectHost;
        int connectPort;
    } cases[] = {
        {"direct", std::nullopt, {"192.168.0.30", 8080}, "192.168.0.30", 8080},
        {"through the proxy",
         camera::Proxy{"10.0.0.5", 3128},
         {"192.168.0.30", 8080},
         "10.0.0.5",
         3128},
        {"empty host", std::nullopt, {"", 80}, "", 80},
        {"empty host, proxy", camera::Proxy{"10.0.0.5", 3128}, {"", 80}, "", 80},
        // Looked up once before: the connection goes to that address, the name stays the
        // camera's.
        {"resolved",
         std::nullopt,
         {"cam.test", 8080, camera::Scheme::Http, "10.1.2.3"},
         "10.1.2.3",
         8080},
        {"resolved, proxy",
         camera::Proxy{"10.0.0.5", 3128},
         {"cam.test", 8080, camera::Scheme::Http, "10.1.2.3"},
         "10.0.0.5",
         3128},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        THttpCGI cgi;
        strcpy(cgi.ConnectHost, "old");
        cgi.SetProxy(c.proxy);
        cgi.SetTarget(c.address);
        EXPECT_EQ(cgi.ProxyMode, c.proxy ? 1 : 0);
        EXPECT_STREQ(cgi.CameraHost, c.address.Host.c_str());
        EXPECT_EQ(cgi.CameraPort, c.address.Port);
        EXPECT_STREQ(cgi.ConnectHost, c.connectHost);
        EXPECT_EQ(cgi.ConnectPort, c.connectPort);
    }
}

struct HeadCase {
    const char* name;
    int proxyMode;
    bool post;
    int port;
    std::string user, password;
    const char* path;
    std::string expected;
};

TEST(CameraHeads, ByteForByte) {
    const std::string user189(100, 'u'), password189(88, 'p');  // 100 + ":" + 88 = 189
    const HeadCase cases[] = {
        {"direct get", 0, false, 80, "", "", "cgi/admin/hardfactorydefault.cgi",
         "GET /cgi/admin/hardfactorydefault.cgi HTTP/1.1\r\n"},
        {"undecided is direct", -1, false, 8080, "", "", "cgi/x", "GET /cgi/x HTTP/1.1\r\n"},
        {"direct post", 0, true, 80, "", "", "cgi/x", "POST /cgi/x HTTP/1.1\r\n"},
        {"proxy get, port 80 written", 1, false, 80, "", "", "cgi/admin/hardfactorydefault.cgi",
         "GET HTTP://192.168.0.30:80/cgi/admin/hardfactorydefault.cgi HTTP/1.1\r\n"
         "Proxy-Connection: Keep-Alive\r\nHost: 192.168.0.30\r\n"},
        {"proxy post", 1, true, 8080, "", "", "cgi/x",
         "POST HTTP://192.168.0.30:8080/cgi/x HTTP/1.1\r\n"
         "Proxy-Connection: Keep-Alive\r\nHost: 192.168.0.30\r\n"},
        {"credentials", 0, false, 80, "admin", "pass", "cgi/x",
         "GET /cgi/x HTTP/1.1\r\nAuthorization: Basic YWRtaW46cGFzcw==\r\n"},
        {"proxy with credentials", 1, true, 80, "admin", "pass", "cgi/x",
         "POST HTTP://192.168.0.30:80/cgi/x HTTP/1.1\r\nProxy-Connection: Keep-Alive\r\n"
         "Host: 192.168.0.30\r\nAuthorization: Basic YWRtaW46cGFzcw==\r\n"},
        {"empty password keeps the colon", 0, false, 80, "admin", "", "cgi/x",
         "GET /cgi/x HTTP/1.1\r\nAuthorization: Basic YWRtaW46\r\n"},
        {"empty user sends none", 0, false, 80, "", "secret", "cgi/x", "GET /cgi/x HTTP/1.1\r\n"},
        {"189 characters", 0, false, 80, user189, password189, "p",
         "GET /p HTTP/1.1\r\nAuthorization: Basic " + Base64(user189 + ":" + password189) + "\r\n"},
        {"190 characters send none", 0, false, 80, user189, password189 + "p", "p",
         "GET /p HTTP/1.1\r\n"},
        {"259 + 259 characters send none", 0, false, 80, std::string(259, 'u'),
         std::string(259, 'p'), "p", "GET /p HTTP/1.1\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        THttpCGI cgi;
        cgi.ProxyMode = c.proxyMode;
        strcpy(cgi.CameraHost, "192.168.0.30");
        cgi.CameraPort = c.port;
        ASSERT_TRUE(THttpCGI::CopyText(cgi.UserName, sizeof cgi.UserName, c.user.c_str()));
        ASSERT_TRUE(THttpCGI::CopyText(cgi.Password, sizeof cgi.Password, c.password.c_str()));
        char buffer[1024];
        memset(buffer, 'x', sizeof buffer);
        ASSERT_TRUE(c.post ? cgi.BuildPostHead(buffer, sizeof buffer, c.path)
                           : cgi.BuildGetHead(buffer, sizeof buffer, c.path));
        ASSERT_TRUE(cgi.AppendAuthorization(buffer, sizeof buffer));
        EXPECT_EQ(std::string(buffer), c.expected);
    }
}

// The fleet's switch: a Host field in origin form, the port written unless the scheme's own; the
// proxy's absolute form stays the window's.
TEST(CameraHeads, HostFieldWhenSwitchedOn) {
    const camera::TlsTrust trust;
    const struct {
        const char* name;
        int proxyMode;
        bool tls;
        int port;
        const char* host;
        const char* expected;  // null: no head
    } cases[] = {
        {"port 80", 0, false, 80, "192.168.0.30", "GET /p HTTP/1.1\r\nHost: 192.168.0.30\r\n"},
        {"another port", 0, false, 8080, "cam", "GET /p HTTP/1.1\r\nHost: cam:8080\r\n"},
        {"tls on 443", 0, true, 443, "cam", "GET /p HTTP/1.1\r\nHost: cam\r\n"},
        {"tls on 80", 0, true, 80, "cam", "GET /p HTTP/1.1\r\nHost: cam:80\r\n"},
        {"tls through a tunnel", 1, true, 443, "cam", "GET /p HTTP/1.1\r\nHost: cam\r\n"},
        {"plain through a proxy", 1, false, 8080, "cam",
         "GET HTTP://cam:8080/p HTTP/1.1\r\nProxy-Connection: Keep-Alive\r\nHost: cam\r\n"},
        {"a line break in the host", 0, false, 80, "cam\r\nX: y", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        THttpCGI cgi;
        cgi.Configure({.Tls = c.tls ? &trust : nullptr, .HostHeader = true});
        cgi.ProxyMode = c.proxyMode;
        strcpy(cgi.CameraHost, c.host);
        cgi.CameraPort = c.port;
        char buffer[256];
        EXPECT_EQ(c.expected != nullptr, cgi.BuildGetHead(buffer, sizeof buffer, "p"));
        EXPECT_EQ(std::string(buffer), c.expected != nullptr ? c.expected : "");
    }
    // Copied with the rest of the target; off as the window has it.
    THttpCGI fleet;
    fleet.Configure({.HostHeader = true});
    THttpCGI copy;
    copy.CopyTarget(fleet);
    EXPECT_TRUE(copy.Settings().HostHeader);
    EXPECT_FALSE(THttpCGI().Settings().HostHeader);
}

TEST(CameraHeads, NeverOverrunTheBuffer) {
    THttpCGI cgi;
    cgi.ProxyMode = 0;
    strcpy(cgi.UserName, "admin");
    char buffer[32];
    // The head needs 32 bytes with its terminator; one byte less is refused, leaving it empty.
    EXPECT_FALSE(cgi.BuildGetHead(buffer, 31, "cgi/abcdefghijk"));
    EXPECT_STREQ(buffer, "");
    ASSERT_TRUE(cgi.BuildGetHead(buffer, 32, "cgi/abcdefghijk"));
    EXPECT_STREQ(buffer, "GET /cgi/abcdefghijk HTTP/1.1\r\n");
    // No room for the Authorization line: nothing is appended.
    EXPECT_FALSE(cgi.AppendAuthorization(buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "GET /cgi/abcdefghijk HTTP/1.1\r\n");
}

TEST(CameraEncodeBase64, Vectors) {
    const struct {
        std::string in;
        int limit;
        std::string out;
    } cases[] = {
        {"", 256, ""},
        {"f", 256, "Zg=="},
        {"fo", 256, "Zm8="},
        {"foo", 256, "Zm9v"},
        {"foob", 256, "Zm9vYg=="},
        {"fooba", 256, "Zm9vYmE="},
        {"foobar", 256, "Zm9vYmFy"},
        {"\x80\xff\xfe", 256, "gP/+"},
        {"\xc3\xa9t\xc3\xa9", 256, "w6l0w6k="},
        {std::string(189, '\xfb'), 256, Base64(std::string(189, '\xfb'))},  // 252 characters
        {"foo", 5, "Zm9v"},  // 4 characters and the terminator fit
        {"foo", 4, "foo"},   // exactly limit characters: unchanged
        {"", 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        char text[256] = {};
        memcpy(text, c.in.data(), c.in.size());
        THttpCGI::EncodeBase64(text, c.limit);
        EXPECT_EQ(std::string(text), c.out);
    }
}

TEST(CameraCopyText, CutsAndTerminates) {
    char dest[4];
    EXPECT_TRUE(THttpCGI::CopyText(dest, sizeof dest, "abc"));
    EXPECT_STREQ(dest, "abc");
    EXPECT_FALSE(THttpCGI::CopyText(dest, sizeof dest, "abcd"));
    EXPECT_STREQ(dest, "abc");
}

}  // namespace
