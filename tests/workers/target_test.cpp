// Cameras as the command line names them: "host[:port]" by the window's address rule, and the
// hosts of a hosts file.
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
        {"host:0", true, "host:0", 80},  // port 0 is no port: the whole text names the host
        {"h:65536", false, "", 0},
        {":8080", false, "", 0},
        {"", false, "", 0},
        {std::string(259, 'h'), true, std::string(259, 'h'), 80},
        {std::string(260, 'h') + ":80", false, "", 0},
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
