// Cameras as the fleet's front ends name them: exactly host, host:port or a scheme and an
// authority, and the hosts of a hosts file.
#include "workers/Target.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Hosts = std::vector<std::string>;

TEST(FleetTarget, ParseTarget) {
    const struct {
        std::string text;
        bool ok;
        std::string host;
        uint16_t port;
    } cases[] = {
        {"10.0.0.21", true, "10.0.0.21", 80},
        {"10.0.0.22:8080", true, "10.0.0.22", 8080},
        {"camera.local:65535", true, "camera.local", 65535},
        {"host:0", false, "", 0},
        {"h:65536", false, "", 0},
        {":8080", false, "", 0},
        {"", false, "", 0},
        {std::string(259, 'h'), false, "", 0},
        {std::string(260, 'h') + ":80", false, "", 0},
        {std::string(63, 'h') + "." + std::string(63, 'h') + "." + std::string(63, 'h') + "." +
             std::string(61, 'h'),
         true,
         std::string(63, 'h') + "." + std::string(63, 'h') + "." + std::string(63, 'h') + "." +
             std::string(61, 'h'),
         80},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        fleet::Target target{"unchanged", 1, ""};
        EXPECT_EQ(fleet::ParseTarget(c.text, target), c.ok);
        if (c.ok) {
            EXPECT_EQ(target.Host, c.host);
            EXPECT_EQ(target.Port, c.port);
            EXPECT_EQ(fleet::TargetText(target), c.port == 80 ? c.host : c.text);
        } else {
            EXPECT_EQ(target.Host, "unchanged");
        }
    }
}

// With a scheme the rest is an authority alone; its port defaults by the scheme.
TEST(FleetTarget, ParseTargetWithScheme) {
    const struct {
        std::string text;
        std::string host;  // empty: refused
        uint16_t port;
        fleet::Scheme scheme;
        std::string shown;  // TargetText; or the start of the error
    } cases[] = {
        {"https://10.0.0.21", "10.0.0.21", 443, fleet::Scheme::Https, "https://10.0.0.21"},
        {"https://cam.local:8443", "cam.local", 8443, fleet::Scheme::Https,
         "https://cam.local:8443"},
        {"HTTPS://cam:80/", "cam", 80, fleet::Scheme::Https, "https://cam:80"},
        {"http://cam", "cam", 80, fleet::Scheme::Http, "cam"},
        {"Http://cam:8080", "cam", 8080, fleet::Scheme::Http, "cam:8080"},
        {"ftp://cam", "", 0, fleet::Scheme::Http, "only http:// and https://"},
        {"https://cam/cgi", "", 0, fleet::Scheme::Http, "a camera address takes no path"},
        {"https://cam//", "", 0, fleet::Scheme::Http, "a camera address takes no path"},
        {"https://cam?x", "", 0, fleet::Scheme::Http, "a camera address takes no path"},
        {"https://user:pw@cam", "", 0, fleet::Scheme::Http, "no user or password"},
        {"https://[::1]:443", "", 0, fleet::Scheme::Http, "IPv6"},
        {"https://", "", 0, fleet::Scheme::Http, "no host"},
        {"https://:443", "", 0, fleet::Scheme::Http, "no host"},
        {"https://cam:", "", 0, fleet::Scheme::Http, "the port"},
        {"https://cam:0", "", 0, fleet::Scheme::Http, "the port"},
        {"https://cam:65536", "", 0, fleet::Scheme::Http, "the port"},
        {"https://cam:99999999999", "", 0, fleet::Scheme::Http, "the port"},
        {"https://cam:8x", "", 0, fleet::Scheme::Http, "the port"},
        {"https://" + std::string(260, 'h'), "", 0, fleet::Scheme::Http, "the host name"},
        {std::string("https://ca\0m", 12), "", 0, fleet::Scheme::Http, "control characters"},
        {"https://cam\r", "", 0, fleet::Scheme::Http, "control characters"},
        {"https://ca\xc2\x9bm", "", 0, fleet::Scheme::Http, "control characters"},
        {"https://ca\x9bm", "", 0, fleet::Scheme::Http, "control characters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        fleet::Target target{"unchanged", 1, "", fleet::Scheme::Http};
        std::string error;
        EXPECT_EQ(fleet::ParseTarget(c.text, target, error), !c.host.empty());
        if (!c.host.empty()) {
            EXPECT_EQ(target.Host, c.host);
            EXPECT_EQ(target.Port, c.port);
            EXPECT_EQ(target.Scheme, c.scheme);
            EXPECT_EQ(fleet::TargetText(target), c.shown);
            EXPECT_EQ(error, "");
        } else {
            EXPECT_EQ(target.Host, "unchanged");
            EXPECT_EQ(0u, error.find(c.shown)) << error;
        }
    }
}

// Without a scheme as well: exactly host[:port], nothing cut, nothing guessed.
TEST(FleetTarget, RefusedForms) {
    const struct {
        std::string text;
        const char* why;  // the start of the error
    } cases[] = {
        {"127.0.0.1:8080/cgi/x", "a camera address takes no path"},
        {"127.0.0.1?x=1", "a camera address takes no path"},
        {"cam#1", "a camera address takes no path"},
        {"127.0.0.1 x:8080", "blanks"},
        {std::string("127.0.0.1:8080\0:9090", 20), "control characters"},
        {std::string("127.0.0.1\0:8080", 15), "control characters"},
        {"cam\x7f", "control characters"},
        {"cam\x1b[2J", "control characters"},
        {"ca\xc2\x85m", "control characters"},
        {"ca\x90m", "control characters"},
        {"caf\xc3\xa9", "a host is an IPv4 address or a DNS name"},
        {"ca\xff\xfem", "a host is an IPv4 address or a DNS name"},
        {"cam_1", "a host is an IPv4 address or a DNS name"},
        {"admin:secret@10.0.0.1:8080", "no user or password"},
        {"admin@cam", "no user or password"},
        {"https://admin:secret@cam", "no user or password"},
        {"127.0.0.1:21101x", "the port"},
        {"cam:", "the port"},
        {"cam:0", "the port"},
        {"cam:-1", "the port"},
        {"cam:65536", "the port"},
        {"cam:80:81", "the port"},
        {"10.0.0.256", "an IPv4 address is four numbers"},
        {"10.0.1", "an IPv4 address is four numbers"},
        {"010.0.0.1", "an IPv4 address is four numbers"},
        {"0x7f.1", "an IPv4 address is four numbers"},
        {"-cam", "each part of a host name"},
        {"cam-", "each part of a host name"},
        {"a..b", "each part of a host name"},
        {std::string(64, 'h'), "each part of a host name"},
        {std::string(127, 'h') + "." + std::string(127, 'h'), "the host name is too long"},
        {"ftp://cam", "only http:// and https://"},
        {"ftp://admin:pw@cam", "only http:// and https://"},
        {"cam/", "a camera address takes no path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        fleet::Target target{"unchanged", 1, ""};
        std::string error;
        EXPECT_FALSE(fleet::ParseTarget(c.text, target, error));
        EXPECT_EQ(0u, error.find(c.why)) << error;
        EXPECT_EQ(target.Host, "unchanged");
    }
}

TEST(FleetTarget, MaskedEntry) {
    const struct {
        const char* text;
        const char* shown;
    } cases[] = {
        {"admin:secret@cam:8080", "admin:****@cam:8080"},
        {"https://admin:secret@cam", "https://admin:****@cam"},
        {"https://admin:p@ss:w/rd@cam/x", "https://admin:****@cam/x"},
        {"admin@cam", "admin@cam"},
        {"cam:8080", "cam:8080"},
    };
    for (const auto& c : cases) EXPECT_EQ(fleet::MaskedEntry(c.text), c.shown);
}

// Each line numbered as the file counts them; one that names no camera says why, a long one is
// never kept whole.
TEST(FleetTarget, HostsLines) {
    const std::string text = "# site\n\ncam:8080\r\nbad cam\n" + std::string(2000, 'a') + "\n" +
                             std::string("10.0.0.1\0:80\n", 13);
    const std::vector<fleet::HostsLine> lines = fleet::ReadHostsText(text);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].Number, 3u);
    EXPECT_EQ(lines[0].Error, "");
    EXPECT_EQ(lines[0].Camera.Port, 8080);
    EXPECT_EQ(lines[1].Number, 4u);
    EXPECT_EQ(lines[1].Error, "blanks in a camera address");
    EXPECT_EQ(lines[2].Number, 5u);
    EXPECT_TRUE(lines[2].TooLong);
    EXPECT_EQ(lines[2].Text.size(), fleet::MaxHostsLine);
    EXPECT_EQ(lines[3].Number, 6u);
    EXPECT_EQ(lines[3].Text.size(), 12u);
    EXPECT_EQ(lines[3].Error, "control characters in a camera address");
}

TEST(FleetTarget, HostsText) {
    const struct {
        const char* name;
        std::string text;
        Hosts hosts;
    } cases[] = {
        {"one a line", "10.0.0.1\n10.0.0.2:8080\n", {"10.0.0.1", "10.0.0.2:8080"}},
        {"no line end at the end", "a\nb", {"a", "b"}},
        {"comments and blank lines", "# site A\n\n  \t\na\n#b\n", {"a"}},
        {"a '#' later in the line is the host's", "a#1\n", {"a#1"}},
        {"blanks, tabs and CR trimmed", " \ta \r\n\tb\t\r\n", {"a", "b"}},
        {"CR LF line ends", "a\r\nb\r\n", {"a", "b"}},
        {"an indented comment", "   # note\nc\n", {"c"}},
        {"blanks inside stay", "a b\n", {"a b"}},
        {"nothing", "", {}},
        {"only line ends", "\n\r\n\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fleet::ParseHostsText(c.text), c.hosts);
    }
}

}  // namespace
