// The proxy setting taken from http_proxy / HTTP_PROXY.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/Proxy.h"

namespace {

// Checks how a proxy text is cut down to host and port, first through ReadProxySetting, which
// takes it from the environment, then through ParseProxySetting, which is handed the text. Both
// return whether a proxy is set, and store the same answer as 1 or 0 along with a terminated
// server text in the caller's buffer. The environment belongs to the whole process, so the first
// test sets or unsets both variables for each row and unsets them at the end.
TEST(ProxySettingTest, HostAndPortOfTheVariable) {
    struct Case {
        const char* lower;  // http_proxy, nullptr for unset
        const char* upper;  // HTTP_PROXY
        bool enabled;
        const char* server;
    };
    // With its terminating zero, 79 characters fill the 80-byte buffer exactly. One more and the
    // proxy is off with an empty server, not cut short.
    const std::string longest(79, 'h');
    const std::string tooLong(80, 'h');
    const std::string tooLongWithScheme = "http://" + tooLong + "/";
    // The lower-case variable wins, but an empty one counts as unset and lets the upper-case one
    // through. User information ends at the last '@', so "a@b@proxy:80" gives "proxy:80".
    const Case cases[] = {
        {"http://user:pw@10.0.0.5:3128/", nullptr, true, "10.0.0.5:3128"},
        {"10.0.0.5", nullptr, true, "10.0.0.5"},
        {"10.0.0.5:8080", nullptr, true, "10.0.0.5:8080"},
        {"https://proxy.example:3128/path?x=1", nullptr, true, "proxy.example:3128"},
        {"http://a@b@proxy:80", nullptr, true, "proxy:80"},
        {nullptr, "http://10.0.0.6:3128", true, "10.0.0.6:3128"},
        {"", "10.0.0.6:3128", true, "10.0.0.6:3128"},
        {"10.0.0.5:1", "10.0.0.6:2", true, "10.0.0.5:1"},
        {nullptr, nullptr, false, ""},
        {"", "", false, ""},
        {"http://", nullptr, false, ""},
        {"http://user@/", nullptr, false, ""},
        {longest.c_str(), nullptr, true, longest.c_str()},
        {tooLong.c_str(), nullptr, false, ""},
        {tooLongWithScheme.c_str(), nullptr, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.lower ? c.lower : "(unset)") + " / " +
                     (c.upper ? c.upper : "(unset)"));
        if (c.lower)
            setenv("http_proxy", c.lower, 1);
        else
            unsetenv("http_proxy");
        if (c.upper)
            setenv("HTTP_PROXY", c.upper, 1);
        else
            unsetenv("HTTP_PROXY");
        int32_t enable = -1;
        char server[80];
        // The fill holds no zero byte, so a call that left the buffer alone, even with the proxy
        // off, would not pass as "".
        std::memset(server, 'x', sizeof server);
        EXPECT_EQ(platform::ReadProxySetting(enable, server, sizeof server), c.enabled);
        EXPECT_EQ(enable, c.enabled ? 1 : 0);
        EXPECT_STREQ(server, c.server);
    }
    unsetenv("http_proxy");
    unsetenv("HTTP_PROXY");
}

// The text alone: a scheme counts only at the start, and host and port end at the first '/',
// '?' or '#' (a "://" in a path or query once named the proxy).
TEST(ProxySettingTest, ParsesTheText) {
    using namespace std::string_literals;
    const struct {
        // A std::string with the s suffix keeps an embedded zero byte, where a plain literal would
        // end. The host stops at that byte: "\0proxy" gives no proxy.
        std::string text;
        bool enabled;
        const char* server;
    } cases[] = {
        {"10.0.0.5:3128/?next=http://10.9.9.9:80", true, "10.0.0.5:3128"},
        {"10.0.0.5:3128?next=http://user@10.9.9.9:80", true, "10.0.0.5:3128"},
        {"http://10.0.0.5:3128/x?u=socks://10.9.9.9:1", true, "10.0.0.5:3128"},
        {"proxy#http://10.9.9.9", true, "proxy"},
        {"HTTP://proxy:8080", true, "proxy:8080"},
        {"socks5h://proxy:1080", true, "proxy:1080"},
        {"a+b.c-d://proxy", true, "proxy"},
        {"://proxy", true, "proxy"},
        {"http:/proxy", true, "http:"},
        {"proxy:80://x", true, "x"},
        {"/path", false, ""},
        {"user:pw@proxy:3128", true, "proxy:3128"},
        {"proxy:3128\0http://10.9.9.9"s, true, "proxy:3128"},
        {"\0proxy"s, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        int32_t enable = -1;
        char server[80];
        std::memset(server, 'x', sizeof server);
        EXPECT_EQ(platform::ParseProxySetting(c.text, enable, server, sizeof server), c.enabled);
        EXPECT_EQ(enable, c.enabled ? 1 : 0);
        EXPECT_STREQ(server, c.server);
    }
}

}  // namespace
