#include "camera/Address.h"

#include <sys/socket.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "camera/Exchange.h"
#include "net/WSocket.h"
#include "platform/Proxy.h"

namespace camera {

const char* SchemeName(Scheme scheme) {
    return scheme == Scheme::Https ? "https" : "http";
}

uint16_t DefaultPort(Scheme scheme) {
    return scheme == Scheme::Https ? 443 : 80;
}
namespace {

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// The leading decimal digits of text; a number too large for int stays at INT_MAX.
int32_t ReadDigits(std::string_view text) {
    int32_t value = 0;
    for (const char c : text) {
        if (!IsDigit(c)) break;
        const int digit = c - '0';
        if (value > (INT_MAX - digit) / 10) return INT_MAX;
        value = value * 10 + digit;
    }
    return value;
}

std::string_view CText(std::string_view text) {
    return text.substr(0, text.find('\0'));
}

// The host's end and the port, by the address rule.
std::size_t Split(std::string_view text, int32_t& port) {
    port = 80;
    // The rightmost ':' followed by a digit decides; a ':' in the last position never does.
    for (std::size_t i = text.size() < 2 ? 0 : text.size() - 1; i-- > 0;) {
        if (text[i] != ':' || !IsDigit(text[i + 1])) continue;
        const int32_t value = ReadDigits(text.substr(i + 1));
        if (value <= 0) break;
        port = value;
        return i;
    }
    return text.size();
}

}  // namespace

Address ParseAddress(std::string_view text) {
    text = CText(text);
    Address address;
    const std::size_t end = Split(text, address.Port);
    if (end <= MaxHostLength) address.Host = text.substr(0, end);
    return address;
}

std::size_t HostEnd(std::string_view text) {
    int32_t port = 0;
    return Split(CText(text), port);
}

std::optional<Proxy> ProxySetting() {
    int32_t enable = 0;
    char server[80] = {};
    if (!platform::ReadProxySetting(enable, server, sizeof server)) return std::nullopt;
    if (enable != 1 || server[0] == '\0') return std::nullopt;

    Proxy proxy;
    char* colon = std::strchr(server, ':');
    if (colon != nullptr) {
        *colon = '\0';
        // Signed decimal with leading white space; out-of-range values are clamped, not UB.
        long port = std::strtol(colon + 1, nullptr, 10);
        if (port > INT_MAX) port = INT_MAX;
        if (port < INT_MIN) port = INT_MIN;
        proxy.Port = static_cast<int32_t>(port);
    }
    proxy.Host = server;
    return proxy;
}

bool ProxyAnswers(const Proxy& proxy, StopToken stop) {
    TWSocket probe(stop);
    if (!probe.Connect(proxy.Port, proxy.Host.c_str(), ConnectWaitUs, AF_INET, SOCK_STREAM)) {
        return false;
    }
    probe.Close();
    return true;
}

std::optional<Proxy> DetectProxy(StopToken stop) {
    std::optional<Proxy> proxy = ProxySetting();
    if (proxy && !ProxyAnswers(*proxy, stop)) proxy.reset();
    return proxy;
}

}  // namespace camera
